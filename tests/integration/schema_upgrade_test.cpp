// sql/upgrade.sql against older installations, on a private MariaDB of the test's own (the
// shared server is not touched): an installation from before a step, made from a server loaded
// from schema.sql by taking that step's tables away, is brought to exactly what schema.sql makes
// (tables, columns, keys, and the rows of schema_version), keeps its rows, and a second upgrade
// changes nothing, not even the times the steps were recorded. The upgrade is run as the
// daemon's account, as docs/operating.md allows.
#include <gtest/gtest.h>

#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/TakTestDb.h"
#include "support/TakTestMariaDb.h"
#include "support/TakTestShell.h"

using Shell = TakTestShell;

namespace {

constexpr const char* kDatabases = "('security_dev', 'auditEvent_dev')";

TakTestMariaDb& server() {
    static TakTestMariaDb s(TakTestMariaDb::defaultBase("schema-upgrade"));
    return s;
}

// The rows as text, a line each, NULL as NULL.
std::string text(const std::vector<TakTestDb::Row>& rows) {
    std::string out;
    for (const auto& row : rows) {
        for (size_t i = 0; i < row.size(); ++i) {
            out += (i ? "|" : "") + (row[i] ? *row[i] : std::string("NULL"));
        }
        out += '\n';
    }
    return out;
}

class SchemaUpgradeTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!server().running()) {
            ASSERT_TRUE(server().start()) << server().output();
        }
    }

    // Statements run as root on the server's socket; the exit status of the client.
    static int asRoot(const std::string& redirect, std::string& out) {
        return Shell::run(Shell::quote(std::string(TAK_SOURCE_DIR) + "/scripts/mariadb.sh") +
                              " sql " + Shell::quote(server().base()) + " " + redirect,
                          out, true);
    }
    static bool sql(const std::string& statements) {
        std::string out;
        bool const ok = statements.empty() || asRoot("-e " + Shell::quote(statements), out) == 0;
        EXPECT_TRUE(ok) << statements << "\n" << out;
        return ok;
    }
    // Both databases made afresh from schema.sql: the current installation.
    static bool freshInstallation() {
        std::string out;
        bool const ok =
            sql("DROP DATABASE IF EXISTS security_dev; DROP DATABASE IF EXISTS auditEvent_dev;") &&
            asRoot("< " + Shell::quote(std::string(TAK_SOURCE_DIR) + "/sql/schema.sql"), out) == 0;
        EXPECT_TRUE(ok) << out;
        return ok;
    }
    // upgrade.sql as the daemon's account over TCP; the client's exit status.
    static int upgrade(std::string& out) {
        STDbSettings const s = TakTestDb::settings(server().port());
        return Shell::run("mariadb --no-defaults --protocol=tcp -h " + Shell::quote(s.host) +
                              " -P " + std::to_string(s.port) + " -u " + Shell::quote(s.user) +
                              " -p" + Shell::quote(s.password) + " < " +
                              Shell::quote(std::string(TAK_SOURCE_DIR) + "/sql/upgrade.sql"),
                          out, true);
    }

    static TakTestDb connect() { return TakTestDb("information_schema", server().port()); }

    // The tables, their columns and their keys in both databases.
    static std::string structure() {
        TakTestDb db = connect();
        EXPECT_TRUE(db.connected()) << db.error();
        std::string const where = " where table_schema in " + std::string(kDatabases);
        return text(db.rows("select table_schema, table_name, table_type, engine, table_collation "
                            "from tables" +
                            where + " order by 1, 2")) +
               text(db.rows("select table_schema, table_name, column_name, ordinal_position, "
                            "column_type, is_nullable, column_default, extra, collation_name "
                            "from columns" +
                            where + " order by 1, 2, 4")) +
               text(db.rows("select table_schema, table_name, index_name, seq_in_index, "
                            "column_name, non_unique from statistics" +
                            where + " order by 1, 2, 3, 4"));
    }
    // The steps each database records; with the times they were recorded when withTimes.
    static std::string versions(bool withTimes) {
        TakTestDb db = connect();
        std::string const columns = withTimes ? "version, description, appliedAt"
                                              : "version, "
                                                "description";
        return text(db.rows("select 'security_dev', " + columns +
                            " from security_dev.schema_version union all "
                            "select 'auditEvent_dev', " +
                            columns + " from auditEvent_dev.schema_version order by 1, 2"));
    }
    // A line per table: its name and the checksum of its rows.
    static std::vector<std::string> contents() {
        TakTestDb db = connect();
        std::vector<std::string> out;
        for (const auto& table :
             db.rows("select table_schema, table_name from tables where table_schema in " +
                     std::string(kDatabases) + " order by 1, 2")) {
            auto const sum = db.rows("checksum table `" + *table[0] + "`.`" + *table[1] + "`");
            out.push_back(text(sum));
        }
        return out;
    }
};

struct Installation {
    const char* name;
    // What takes a server loaded from schema.sql back to that installation.
    const char* back;
};

void PrintTo(const Installation& installation, std::ostream* out) { *out << installation.name; }

const Installation kInstallations[] = {
    {"Current", ""},
    {"BeforeTheVersionTable",
     "DROP TABLE security_dev.schema_version; DROP TABLE auditEvent_dev.schema_version;"},
    {"BeforeTheSpool",
     "DROP TABLE security_dev.schema_version; DROP TABLE auditEvent_dev.schema_version; "
     "DROP TABLE auditEvent_dev.spool_applied;"},
    {"BeforeTheClusterTables",
     "DROP TABLE security_dev.comm_serd_node; DROP TABLE security_dev.comm_serd_session; "
     "DROP TABLE security_dev.comm_serd_policy_node; DROP TABLE security_dev.comm_serd_quota; "
     "DELETE FROM security_dev.schema_version WHERE version >= 4; "
     "DELETE FROM auditEvent_dev.schema_version WHERE version >= 4;"},
    {"WithTheFirstClusterTables",
     "ALTER TABLE security_dev.comm_serd_session DROP PRIMARY KEY, "
     "ADD PRIMARY KEY (macAddr, registrationId); "
     "ALTER TABLE security_dev.comm_serd_node DROP COLUMN policyAsks; "
     "DROP TABLE security_dev.comm_serd_policy_node; DROP TABLE security_dev.comm_serd_quota; "
     "DELETE FROM security_dev.schema_version WHERE version = 5; "
     "DELETE FROM auditEvent_dev.schema_version WHERE version = 5;"},
};

class SchemaUpgradeFromTest : public SchemaUpgradeTest,
                              public ::testing::WithParamInterface<Installation> {};

TEST_P(SchemaUpgradeFromTest, ReachesTheCurrentSchemaKeepingItsRowsAndAgainChangesNothing) {
    ASSERT_TRUE(freshInstallation());
    std::string const current = structure();
    std::string const currentVersions = versions(false);
    ASSERT_NE(currentVersions, "");

    ASSERT_TRUE(sql(GetParam().back));
    // Rows of the installation, which the upgrade must keep.
    ASSERT_TRUE(
        sql("INSERT INTO security_dev.asset_auth_record (id, macAddr, onlineState, authState) "
            "VALUES ('upgrade-1', 'aa:bb:cc:00:00:01', 1, 1); "
            "INSERT INTO auditEvent_dev.systemLog_kernelInfo (macAddr, item1, item2) "
            "VALUES ('aa:bb:cc:00:00:01', 7, 'kept');"));
    std::vector<std::string> const before = contents();

    std::string out;
    ASSERT_EQ(upgrade(out), 0) << out;
    EXPECT_EQ(structure(), current);
    EXPECT_EQ(versions(false), currentVersions);
    std::vector<std::string> const after = contents();
    std::set<std::string> const kept(after.begin(), after.end());
    for (const std::string& table : before) {
        // The steps the upgrade records are compared above.
        if (table.find(".schema_version|") != std::string::npos) continue;
        EXPECT_TRUE(kept.count(table)) << "the upgrade changed the rows of " << table;
    }

    // Recorded long ago: a second upgrade keeps the time a step was first recorded.
    ASSERT_TRUE(
        sql("UPDATE security_dev.schema_version SET appliedAt = '2020-01-02 03:04:05'; "
            "UPDATE auditEvent_dev.schema_version SET appliedAt = '2020-01-02 03:04:05';"));
    std::string const once = structure() + versions(true);
    std::vector<std::string> const onceContents = contents();
    ASSERT_EQ(upgrade(out), 0) << out;
    EXPECT_EQ(structure() + versions(true), once);
    EXPECT_EQ(contents(), onceContents);
}

INSTANTIATE_TEST_SUITE_P(Installations, SchemaUpgradeFromTest, ::testing::ValuesIn(kInstallations),
                         [](const ::testing::TestParamInfo<Installation>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(SchemaUpgradeTest, AServerWithoutTheConsolesTablesIsLeftAlone) {
    // Not an installation: the upgrade stops at its first statement and creates nothing.
    ASSERT_TRUE(
        sql("DROP DATABASE IF EXISTS security_dev; DROP DATABASE IF EXISTS auditEvent_dev; "
            "CREATE DATABASE security_dev; CREATE DATABASE auditEvent_dev;"));
    std::string out;
    EXPECT_NE(upgrade(out), 0) << out;
    EXPECT_NE(out.find("asset_auth_record' doesn't exist"), std::string::npos) << out;
    TakTestDb db = connect();
    EXPECT_EQ(
        db.number("select count(*) from tables where table_schema in " + std::string(kDatabases)),
        0);
}

TEST_F(SchemaUpgradeTest, BothDatabasesRecordEveryStepAndTheOperatorsGuideListsThem) {
    ASSERT_TRUE(freshInstallation());
    TakTestDb db = connect();
    std::string const guide = Shell::readFile(std::string(TAK_SOURCE_DIR) + "/docs/operating.md");
    auto const steps = [&](const std::string& database) {
        return db.rows("select version, description from " + database +
                       ".schema_version order by 1");
    };
    auto const security = steps("security_dev");
    EXPECT_EQ(text(steps("auditEvent_dev")), text(security));
    ASSERT_FALSE(security.empty());
    for (size_t i = 0; i < security.size(); ++i) {
        std::string const version = *security[i][0];
        EXPECT_EQ(version, std::to_string(i + 1)) << "the steps are numbered 1, 2, ...";
        EXPECT_NE(guide.find("\n| " + version + " |"), std::string::npos)
            << "docs/operating.md lists no schema version " << version;
    }
}

}  // namespace
