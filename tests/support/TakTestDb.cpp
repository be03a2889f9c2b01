/*
 * Wraps a MariaDB C client handle for tests, taking the port from TAK_TEST_DB_PORT and the host,
 * user and password from the daemon's defaults. The constructor initialises the embedded MYSQL
 * struct, sets utf8mb4 and a 5 s connect timeout, and connects. m_initialised decides whether the
 * destructor closes the handle, and m_connected gates every query. rows reads the whole result,
 * each column as text or nullopt, and scalar and number are built on it.
 */
#include "support/TakTestDb.h"

#include <cstdlib>
#include <string>

bool TakTestDb::available() { return testPort() != 0; }

unsigned int TakTestDb::testPort() {
    const char* port = std::getenv("TAK_TEST_DB_PORT");
    if (port == nullptr || *port == '\0') return 0;
    // strtoul stops at the first non-digit, so "3306x" gives 3306 and "x" gives 0, which
    // available() treats as absent.
    return static_cast<unsigned int>(std::strtoul(port, nullptr, 10));
}

STDbSettings TakTestDb::settings(unsigned int port) {
    return STDbSettings{kTakDbDefaultHost, port, kTakDbDefaultUser, kTakDbDefaultPassword, {}};
}

TakTestDb::TakTestDb(const std::string& database, unsigned int port) {
    // If initialisation fails, nothing else is set up and error() reports "mysql_init failed".
    if (mysql_init(&m_mysql) == nullptr) return;
    m_initialised = true;
    mysql_options(&m_mysql, MYSQL_SET_CHARSET_NAME, "utf8mb4");
    unsigned int timeout = 5;
    mysql_options(&m_mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
    STDbSettings const s = settings(port);
    // A failed connect leaves the handle initialised, so error() can still read the client's error
    // text.
    m_connected = mysql_real_connect(&m_mysql, s.host.c_str(), s.user.c_str(), s.password.c_str(),
                                     database.c_str(), s.port, nullptr, 0) != nullptr;
}

TakTestDb::~TakTestDb() {
    if (m_initialised) mysql_close(&m_mysql);
}

std::string TakTestDb::error() {
    if (!m_initialised) return "mysql_init failed";
    const char* text = mysql_error(&m_mysql);
    return text ? text : "";
}

bool TakTestDb::exec(const std::string& sql) {
    if (!m_connected) return false;
    if (mysql_real_query(&m_mysql, sql.data(), sql.size()) != 0) return false;
    // A statement that returns columns has its result stored and freed, which leaves the
    // connection ready for the next query.
    if (mysql_field_count(&m_mysql) != 0) mysql_free_result(mysql_store_result(&m_mysql));
    return true;
}

std::vector<TakTestDb::Row> TakTestDb::rows(const std::string& sql) {
    std::vector<Row> out;
    if (!m_connected || mysql_real_query(&m_mysql, sql.data(), sql.size()) != 0) return out;
    MYSQL_RES* res = mysql_store_result(&m_mysql);
    if (res == nullptr) return out;
    unsigned int const fields = mysql_num_fields(res);
    while (MYSQL_ROW row = mysql_fetch_row(res)) {
        // The lengths are used instead of C strings, so values that hold zero bytes are kept
        // whole.
        unsigned long* lengths = mysql_fetch_lengths(res);
        Row r;
        for (unsigned int i = 0; i < fields; ++i) {
            if (row[i] == nullptr) {
                r.emplace_back(std::nullopt);
            } else {
                r.emplace_back(std::string(row[i], lengths[i]));
            }
        }
        out.push_back(std::move(r));
    }
    mysql_free_result(res);
    return out;
}

std::optional<std::string> TakTestDb::scalar(const std::string& sql) {
    auto const all = rows(sql);
    if (all.empty() || all.front().empty()) return std::nullopt;
    return all.front().front();
}

long long TakTestDb::number(const std::string& sql) {
    auto const value = scalar(sql);
    if (!value) return -1;
    // A value that is not a number gives 0 from strtoll, so -1 comes only from no row, NULL or
    // failure.
    return std::strtoll(value->c_str(), nullptr, 10);
}

bool TakTestDb::truncate(std::initializer_list<std::string> tables) {
    bool ok = true;
    // exec runs before && ok, so every table is tried even after one has failed.
    for (const auto& table : tables) ok = exec("TRUNCATE TABLE " + table) && ok;
    return ok;
}

std::string TakTestDb::escape(const std::string& value) {
    // The output gets twice the input length plus one byte, the most that escaping can need.
    std::string out(value.size() * 2 + 1, '\0');
    unsigned long const n =
        m_initialised ? mysql_real_escape_string(&m_mysql, out.data(), value.data(), value.size())
                      : mysql_escape_string(out.data(), value.data(), value.size());
    out.resize(n);
    return out;
}
