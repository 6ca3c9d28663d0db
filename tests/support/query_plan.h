// tests/support/query_plan.h
//
// How SQLite plans a statement on a real database file, for the tests that hold the statements of
// hot paths to the indexes they must use: the lines of "EXPLAIN QUERY PLAN", and a check of them.

#ifndef TESTS_SUPPORT_QUERY_PLAN_H_
#define TESTS_SUPPORT_QUERY_PLAN_H_

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "Varnel/platform/sqlite/database.h"

namespace varnel::testing {

// The "detail" of every line of the statement's plan, in order, with `arguments` bound (the plan
// does not depend on their values, only their number must match). Nothing is run.
inline std::vector<std::string> queryPlan(Database& database, std::string_view sql,
                                          const Arguments& arguments) {
  return database.read([&](Transaction& tx) {
    return tx.fetchAll("EXPLAIN QUERY PLAN " + std::string(sql), arguments,
                       [](const Row& row) { return row.get<std::string>("detail"); });
  });
}

// One statement of a hot path and the plan lines it must have: each text of `required` is part of
// some line of the plan.
struct HotStatement {
  std::string name;
  std::string_view sql;
  Arguments arguments;
  std::vector<std::string> required;
};

// Checks that the plan of `statement` has its required lines and never walks a whole table of
// `tables` ("SCAN <table>", without or with an alias; the rows of a subquery or of a common
// table expression may be scanned).
inline void expectIndexedPlan(Database& database, const HotStatement& statement,
                              const std::vector<std::string>& tables) {
  SCOPED_TRACE(statement.name);
  const std::vector<std::string> plan = queryPlan(database, statement.sql, statement.arguments);
  std::string shown;
  for (const std::string& line : plan) shown += "\n  " + line;
  for (const std::string& required : statement.required) {
    bool found = false;
    for (const std::string& line : plan) found = found || line.find(required) != std::string::npos;
    EXPECT_TRUE(found) << "no plan line has \"" << required << "\"; the plan:" << shown;
  }
  for (const std::string& line : plan) {
    for (const std::string& table : tables) {
      EXPECT_FALSE(line == "SCAN " + table || line.starts_with("SCAN " + table + " "))
          << "walks the table " << table << "; the plan:" << shown;
    }
  }
}

}  // namespace varnel::testing

#endif  // TESTS_SUPPORT_QUERY_PLAN_H_
