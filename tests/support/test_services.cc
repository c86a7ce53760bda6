/*
 * Gives a test its own database on a shared server found through environment variables. The
 * database gets a new name, is created over a connection that selects no database, and is filled
 * from schema.sql one statement at a time. The connection that ran the script is then kept by
 * TestDatabase for run() and for the final DROP.
 */
#include "tests/support/test_services.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace murvo::testing {
namespace {

db::ConnectParams server_params(std::string database) {
  db::ConnectParams p;
  p.host = test_env("MURVO_TEST_MYSQL_HOST");
  p.port = std::stoll(test_env("MURVO_TEST_MYSQL_PORT"));
  p.user = test_env("MURVO_TEST_MYSQL_USER");
  p.password = test_env("MURVO_TEST_MYSQL_PASSWORD");
  p.database = std::move(database);
  return p;
}

std::string unique_database_name() {
  // The process id separates test programs running at once, the counter the databases within one:
  // process 4711 makes t_4711_0, then t_4711_1.
  static std::atomic<int> counter{0};
  return "t_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
}

db::Connection open_fresh_database(const db::ConnectParams& params) {
  db::ConnectParams server = params;
  // The database does not exist yet, so the first login must not select it.
  server.database.clear();
  db::Connection admin = db::Connection::open(server);
  // An earlier process with the same id may have left a database of this name behind.
  admin.run("DROP DATABASE IF EXISTS `" + params.database + "`");
  admin.run("CREATE DATABASE `" + params.database + "` CHARACTER SET utf8mb4 COLLATE utf8mb4_unicode_ci");
  db::Connection connection = db::Connection::open(params);
  std::ifstream in(schema_path());
  if (!in) throw std::runtime_error("cannot read " + schema_path());
  std::stringstream script;
  script << in.rdbuf();
  for (const std::string& statement : split_sql_script(script.str())) connection.run(statement);
  return connection;
}

}  // namespace

std::string test_env(const char* name) {
  const char* value = std::getenv(name);
  // An empty value counts as unset.
  if (value == nullptr || *value == '\0') {
    std::fprintf(stderr, "%s is not set: run the tests through scripts/test (or scripts/with-test-services)\n", name);
    std::abort();
  }
  return value;
}

std::string schema_path() { return std::string(MURVO_SOURCE_DIR) + "/schema.sql"; }

// Works on whole lines: only a ";" that ends a line, trailing blanks aside, ends a statement.
// "SELECT 1; \n" gives "SELECT 1", while "a; b;" on one line stays one statement, "a; b". Text
// after the last ";" becomes a statement of its own unless it is blank.
std::vector<std::string> split_sql_script(std::string_view script) {
  std::vector<std::string> statements;
  std::string current;
  std::istringstream lines{std::string(script)};
  for (std::string line; std::getline(lines, line);) {
    const auto first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line.compare(first, 2, "--") == 0) continue;
    current += line + "\n";
    const auto last = line.find_last_not_of(" \t\r");
    if (line[last] == ';') {
      current.erase(current.find_last_of(';'));
      statements.push_back(current);
      current.clear();
    }
  }
  if (current.find_first_not_of(" \t\r\n") != std::string::npos) statements.push_back(current);
  return statements;
}

TestDatabase::TestDatabase()
    : params_(server_params(unique_database_name())), connection_(open_fresh_database(params_)) {}

TestDatabase::~TestDatabase() {
  try {
    connection_.run("DROP DATABASE `" + params_.database + "`");
  } catch (const db::DbError&) {
    // A test that stopped the server leaves the database for the server's own clean-up.
  }
}

db::Result TestDatabase::run(std::string_view sql, std::vector<db::Value> values) {
  return connection_.run(sql, values);
}

std::string TestDatabase::mysql_section() const {
  return "[mysql]\nhost = " + params_.host + "\nport = " + std::to_string(params_.port) + "\nuser = " + params_.user +
         "\npasswd = " + params_.password + "\ndbname = " + params_.database + "\n";
}

}  // namespace murvo::testing
