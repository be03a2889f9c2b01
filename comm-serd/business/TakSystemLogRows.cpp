/*
 * Parses the upload once and takes the first line's item count as the width of every row; the
 * placeholder text is built from that width. decide then judges each line against it and leaves
 * the parsed first item in m_first for bindLine.
 */
#include "comm-serd/business/TakSystemLogRows.h"

#include <charconv>
#include <system_error>

TakSystemLogRows::TakSystemLogRows(const std::string& logdata) {
    m_content.ParsePartialFromString(logdata);
    // With no line parsed, m_items stays 0, and decide then returns TooShort for every line.
    if (m_content.logcontent_size() != 0) m_items = m_content.logcontent(0).stritem_size();
}

std::string TakSystemLogRows::insertSql(const std::string& table) const {
    return insertHead(table) + rowSql();
}

std::string TakSystemLogRows::insertHead(const std::string& table) {
    return "insert into " + table + " values";
}

std::string TakSystemLogRows::rowSql() const {
    std::string sql = "(null, ?, ";
    for (int i = 0; i < m_items; ++i) sql += "?,";
    // Drops the trailing comma. Example: m_items 3 gives "(null, ?, ?,?,? )", which has four
    // placeholders: the MAC and three items.
    sql.pop_back();
    sql += " )";
    return sql;
}

TakSystemLogRows::Verdict TakSystemLogRows::decide(int i) {
    const Tak::SystemLog::LineLogContent& line = m_content.logcontent(i);
    // Without items in the first line nothing can be stored (bindLine is not meant for it).
    if (m_items == 0 || line.stritem_size() < m_items) {
        ++m_counts.tooShort;
        return Verdict::TooShort;
    }
    if (!parseDecimal64(line.stritem(0), &m_first)) {
        ++m_counts.badFirstItem;
        return Verdict::BadFirstItem;
    }
    if (line.stritem_size() > m_items) ++m_counts.surplus;
    return Verdict::Store;
}

bool TakSystemLogRows::parseDecimal64(const std::string& text, long long* value) {
    const char* first = text.data();
    const char* const last = text.data() + text.size();
    // from_chars takes a leading '-' but not '+', so a '+' is stepped over by hand. "+" alone and
    // "+-5" are refused. end == last refuses trailing text such as "12a", and a value out of range
    // gives a non-zero ec.
    if (first != last && *first == '+') {
        ++first;
        if (first == last || *first == '-') return false;
    }
    auto const [end, ec] = std::from_chars(first, last, *value, 10);
    return ec == std::errc() && end == last;
}
