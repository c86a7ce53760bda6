#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/mysql_client.h"

namespace murvo::testing {

// The throwaway servers that scripts/with-test-services started, as its environment describes
// them. Aborts the test with a clear message when the suite is run without that script.
std::string test_env(const char* name);

// A fresh inventory database, made from schema.sql for one test and dropped afterwards, so tests
// running in parallel never see each other's rows.
class TestDatabase {
 public:
  TestDatabase();
  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  const std::string& name() const { return params_.database; }
  const db::ConnectParams& params() const { return params_; }

  // Runs one statement on the fixture's own connection; throws db::DbError.
  db::Result run(std::string_view sql, std::vector<db::Value> values = {});

  // The [mysql] section of a config.conf that points at this database.
  std::string mysql_section() const;

 private:
  db::ConnectParams params_;
  db::Connection connection_;
};

// The path of schema.sql in the source tree.
std::string schema_path();

// Splits a file of statements separated by ";" at line ends, dropping "--" comment lines.
std::vector<std::string> split_sql_script(std::string_view script);

}  // namespace murvo::testing
