// The schema that sql/schema.sql loads is fit for a MariaDB Galera cluster: Galera replicates
// only InnoDB tables, and a table without a primary key cannot be applied row by row on the
// other nodes (its deletes and updates go wrong or stall). Checked on the server the tests run
// against, for both of the daemon's databases.
#include <gtest/gtest.h>

#include <string>

#include "support/TakTestDb.h"

namespace {

std::string text(const TakTestDb::Row& row, size_t column) {
    return column < row.size() && row[column] ? *row[column] : std::string("NULL");
}

TEST(SchemaTest, EveryTableIsInnoDbWithAPrimaryKey) {
    TakTestDb db("information_schema");
    ASSERT_TRUE(db.connected()) << db.error();

    auto const tables = db.rows(
        "select table_schema, table_name, engine from tables "
        "where table_schema in ('security_dev', 'auditEvent_dev') and table_type = 'BASE TABLE'");
    // The device registry and the policy rows, the security log and the system-log tables.
    EXPECT_GE(tables.size(), 20u);
    for (const auto& row : tables) {
        EXPECT_EQ(text(row, 2), "InnoDB") << text(row, 0) << "." << text(row, 1);
    }

    auto const withoutKey = db.rows(
        "select t.table_schema, t.table_name from tables t "
        "left join table_constraints c on c.table_schema = t.table_schema "
        "and c.table_name = t.table_name and c.constraint_type = 'PRIMARY KEY' "
        "where t.table_schema in ('security_dev', 'auditEvent_dev') "
        "and t.table_type = 'BASE TABLE' and c.constraint_name is null");
    for (const auto& row : withoutKey) {
        ADD_FAILURE() << "no primary key: " << text(row, 0) << "." << text(row, 1);
    }
}

}  // namespace
