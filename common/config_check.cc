/*
 * Checks a daemon's settings and outside services one after another, and holds the test of tables
 * and rights that a start can share through require_tables_and_rights. check_config makes one
 * Report and hands it to a probe per service; the probes write their verdicts there, and its flag
 * decides the exit status. A probe catches its service's errors itself, so a dead database does
 * not keep Redis or Telegram from being asked. Only unusable settings end the run early, since
 * they say where the services are. For rights, the lines of SHOW GRANTS become Grant values, which
 * covers() compares with what the program needs.
 */
#include "common/config_check.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "common/known_settings.h"
#include "common/logging_setup.h"
#include "common/program_start.h"
#include "common/server_names.h"

namespace murvo {
namespace {

// A read of a key that names no channel and no domain: it proves that the server answers this
// user's commands (the programs read with HKEYS too), and it changes nothing.
constexpr const char* kRedisProbeKey = "murvo:check-config";

// Prints each verdict as it comes and remembers whether one failed. Nothing sets passed_ back to
// true, and line() does not touch it, so warnings and "not checked" lines leave the exit status
// alone.
class Report {
 public:
  explicit Report(std::ostream& out) : out_(out) {}

  void ok(const std::string& check) { out_ << check << ": ok\n"; }
  void failed(const std::string& check, const std::string& reason) {
    out_ << check << ": FAILED: " << reason << '\n';
    passed_ = false;
  }
  void line(std::string_view text) { out_ << text << '\n'; }
  bool passed() const { return passed_; }

 private:
  // Held by reference: the stream must outlive the report.
  std::ostream& out_;
  bool passed_ = true;
};

// One line of SHOW GRANTS that gives rights on tables.
struct Grant {
  // Says which names below count: neither for kGlobal, `database` alone for kDatabase, both for
  // kTable.
  enum class Scope { kGlobal, kDatabase, kTable };
  Scope scope = Scope::kGlobal;
  std::string database;  // a LIKE pattern for kDatabase, a name for kTable
  std::string table;
  // When set, covers() accepts whatever privilege is asked for without searching the list.
  bool all = false;
  std::vector<std::string> privileges;  // upper case; rights on single columns left out
};

// Cuts spaces only, no tabs; the result still points into the caller's text.
std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

// A `quoted` identifier at the front of `text`, a doubled backquote standing for one; consumed.
std::optional<std::string> take_quoted(std::string_view& text) {
  if (text.empty() || text.front() != '`') return std::nullopt;
  std::string name;
  for (std::size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '`') {
      name.push_back(text[i]);
    } else if (i + 1 < text.size() && text[i + 1] == '`') {
      // The first backquote of a pair is kept and the second stepped over, so `a``b` reads as a`b.
      name.push_back('`');
      ++i;
    } else {
      // A lone backquote closes the name. Dropping i + 1 characters takes both quotes along:
      // `shop`.* leaves .* for the caller.
      text.remove_prefix(i + 1);
      return name;
    }
  }
  // No closing quote was found; `text` has not been moved.
  return std::nullopt;
}

// "GRANT privileges ON object TO user ...". Nothing for a role granted to the user, for rights on
// routines, and for anything this reader does not know.
std::optional<Grant> parse_grant(std::string_view line) {
  constexpr std::string_view kGrant = "GRANT ";
  if (!line.starts_with(kGrant)) return std::nullopt;
  line.remove_prefix(kGrant.size());
  // Column lists in parentheses hold names, which may hold anything, " ON " included.
  std::size_t on = std::string_view::npos;
  int depth = 0;
  for (std::size_t i = 0; i < line.size() && on == std::string_view::npos; ++i) {
    if (line[i] == '(') ++depth;
    if (line[i] == ')') --depth;
    // The first " ON " outside parentheses ends the search, through the loop's condition.
    if (depth == 0 && line.substr(i, 4) == " ON ") on = i;
  }
  // A granted role ends here, as its line has no ON.
  if (on == std::string_view::npos) return std::nullopt;
  // In "SELECT, INSERT ON `shop`.*" `on` is 14: the privileges are the first 14 characters, and
  // the object starts at 18, behind the four of " ON ".
  const std::string_view privileges = line.substr(0, on);
  std::string_view object = line.substr(on + 4);

  Grant grant;
  if (object.starts_with("*.*")) {
    grant.scope = Grant::Scope::kGlobal;
  } else {
    const auto database = take_quoted(object);
    // Rights on a routine end here: their object starts with a word such as PROCEDURE, not with a
    // backquote.
    if (!database || !object.starts_with(".")) return std::nullopt;
    object.remove_prefix(1);
    grant.database = *database;
    if (object.starts_with("*")) {
      grant.scope = Grant::Scope::kDatabase;
    } else if (const auto table = take_quoted(object)) {
      grant.scope = Grant::Scope::kTable;
      grant.table = *table;
    } else {
      return std::nullopt;
    }
  }

  std::size_t start = 0;
  depth = 0;
  // Runs one step past the last character, so that the last item, which no comma follows, is
  // closed like the others.
  for (std::size_t i = 0; i <= privileges.size(); ++i) {
    if (i < privileges.size() && privileges[i] == '(') ++depth;
    if (i < privileges.size() && privileges[i] == ')') --depth;
    // A comma inside parentheses separates columns, not privileges: "SELECT (`a`, `b`), INSERT"
    // makes two items, of which the first is then skipped and INSERT kept.
    if (i < privileges.size() && (privileges[i] != ',' || depth != 0)) continue;
    const std::string_view item = trim_blanks(privileges.substr(start, i - start));
    start = i + 1;
    if (item.find('(') != std::string_view::npos) continue;  // on some columns only
    std::string name(item);
    // Upper case because covers() compares exactly. The parameter is unsigned char since
    // std::toupper is undefined for negative values other than EOF.
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    if (name == "ALL PRIVILEGES" || name == "ALL") grant.all = true;
    grant.privileges.push_back(std::move(name));
  }
  return grant;
}

// SQL LIKE, as a database-level grant names its databases: % any run, _ any one character, a
// backslash takes the next character as written. Case-sensitive, as database names are here.
bool like(std::string_view pattern, std::string_view name) {
  // The whole name has to be matched: a pattern used up while characters of the name remain is no
  // match.
  if (pattern.empty()) return name.empty();
  if (pattern.front() == '%') {
    // Tries each length for the run, from nothing to the whole rest. For shop% and shop_1 the % is
    // left facing "_1" and matches at skip 2, when both sides are empty.
    for (std::size_t skip = 0; skip <= name.size(); ++skip) {
      if (like(pattern.substr(1), name.substr(skip))) return true;
    }
    return false;
  }
  if (name.empty()) return false;
  // A backslash at the very end has nothing to escape and stands for itself.
  const bool escaped = pattern.front() == '\\' && pattern.size() > 1;
  const char wanted = escaped ? pattern[1] : pattern.front();
  // Only an unescaped _ skips the comparison: murvo_1 also matches murvoX1, while murvo\_1 matches
  // murvo_1 alone.
  if (!(wanted == '_' && !escaped) && wanted != name.front()) return false;
  return like(pattern.substr(escaped ? 2 : 1), name.substr(1));
}

// True when this one grant both reaches the table and gives the privilege. Only a database-level
// name is a pattern; a table-level grant is compared letter by letter, so an _ in it is just an
// underscore.
bool covers(const Grant& grant, std::string_view database, std::string_view table, std::string_view privilege) {
  const bool on_table = grant.scope == Grant::Scope::kGlobal ||
                        (grant.scope == Grant::Scope::kDatabase && like(grant.database, database)) ||
                        (grant.scope == Grant::Scope::kTable && grant.database == database && grant.table == table);
  return on_table && (grant.all || std::find(grant.privileges.begin(), grant.privileges.end(), privilege) !=
                                       grant.privileges.end());
}

// Looks for lines such as "GRANT `reader`@`%` TO ...", where a backquoted name takes the place of
// the privileges. parse_grant drops these, so this is the one place that notices them.
bool holds_roles(const std::vector<std::string>& grants) {
  return std::any_of(grants.begin(), grants.end(), [](const std::string& line) {
    return line.starts_with("GRANT `") && line.find(" ON ") == std::string::npos;
  });
}

// Takes the first column of each row. A row that is empty or starts with something other than a
// string is left out, so there may be fewer texts than rows.
std::vector<std::string> texts_of(const db::Result& result) {
  std::vector<std::string> texts;
  for (const auto& row : result.rows) {
    if (const auto* text = row.empty() ? nullptr : std::get_if<std::string>(&row.front())) texts.push_back(*text);
  }
  return texts;
}

// The separator goes in only once there is text before it; no items give an empty text.
std::string joined(const std::vector<std::string>& items, std::string_view separator) {
  std::string text;
  for (const std::string& item : items) text.append(text.empty() ? "" : separator).append(item);
  return text;
}

// Makes up to two checks, the connection and then the tables and rights. Without a connection the
// second cannot run, and a plain line says so.
void check_inventory(const ServiceSettings& services, const ConfigUse& use, const CheckOptions& options,
                     Report& report) {
  db::ConnectParams params = services.inventory;
  params.connect_timeout = options.db_connect_timeout;
  // With the default of 5 s to connect, reads and writes get 10 s.
  params.io_timeout = options.db_connect_timeout * 2;
  const std::string name = inventory_database_name(params.host, params.port);
  // Optional so that it can be filled inside the first try block and still be there for the
  // second.
  std::optional<db::Connection> connection;
  try {
    connection.emplace(db::Connection::open(params));
    report.ok(name);
  } catch (const db::DbError& e) {
    report.failed(name, e.describe());
    report.line("tables and rights: not checked (no inventory database)");
    return;
  }

  const std::string check = "tables and rights";
  try {
    if (const auto problem = tables_and_rights_problem(*connection, params.database,
                                                       with_lease_table(use.tables, services.takes_lease))) {
      report.failed(check, *problem);
      return;
    }
    // Calling an empty std::function would throw std::bad_function_call, hence the test.
    if (use.check_tables) use.check_tables(*connection, services);
    report.ok(check);
  } catch (const db::DbError& e) {
    report.failed(check, e.describe());
  } catch (const std::exception& e) {
    // check_tables may throw types of its own; catching them here lets the remaining services
    // still be checked.
    report.failed(check, e.what());
  }
}

// Bound and let go, as the start binds it; the start's own line when that fails.
void check_metrics_listener(const ListenAddress& address, TimeSource& time, Report& report) {
  const std::string name = "metrics listener " + address.host + ":" + std::to_string(address.port);
  try {
    // The server takes both by constructor, but it lives for one statement only: the discarded
    // unique_ptr destroys it before the ok is printed.
    Metrics metrics;
    LoopHealth health(time);
    (void)std::make_unique<MetricsServer>(metrics, health, address);
    report.ok(name);
  } catch (const SettingsError& e) {
    const std::string reason = e.what();
    // The cause is known only from the message, so this depends on the system's text for
    // EADDRINUSE being part of it; otherwise the error counts as a failure.
    if (reason.find(std::strerror(EADDRINUSE)) != std::string::npos) {
      report.line("warning: " + name + ": in use (by the running daemon?): " + reason);
    } else {
      report.failed(name, reason);
    }
  }
}

void check_redis(const ServiceSettings::Redis& redis, const CheckOptions& options, Report& report) {
  const std::string name = redis_server_name(redis.host, redis.port);
  try {
    // The keys that come back are ignored: an empty answer passes too, and only a RedisError fails
    // the check.
    RedisClient client(redis.host, redis.port, redis.options, options.redis_timeout);
    (void)client.hkeys(kRedisProbeKey);
    report.ok(name);
  } catch (const RedisError& e) {
    // The client's own text names the server too.
    std::string_view reason = e.what();
    // failed() prints the name itself, so it would appear twice. The 2 stands for the colon and
    // the blank.
    if (reason.starts_with(name + ": ")) reason.remove_prefix(name.size() + 2);
    report.failed(name, std::string(reason));
  }
}

void ask_telegram(const TelegramTarget& target, const std::string& method, const std::string& check,
                  const CheckOptions& options, TimeSource& time, Report& report) {
  try {
    HttpClient client(time);
    const HttpResponse answer =
        client.get(target.api_base + "/bot" + target.bot_token + "/" + method, options.telegram_timeouts);
    // kSent is the outcome of success here too, although getMe and getChat send no message.
    const TelegramResult result = judge_telegram_answer(answer.status, answer.body, target.bot_token);
    if (result.outcome == TelegramOutcome::kSent) {
      report.ok(check);
    } else {
      report.failed(check, result.failure);
    }
  } catch (const HttpError& e) {
    // The token is part of the request's URL, which an error text may quote, so the text goes
    // through redact before it is printed.
    report.failed(check, redact(e.what(), target.bot_token));
  }
}

}  // namespace

std::vector<TableRights> with_lease_table(std::vector<TableRights> tables, bool takes_lease) {
  // The lease is read, taken (a row of its own the first time) and renewed.
  if (takes_lease) tables.push_back({"lease", {"SELECT", "INSERT", "UPDATE"}});
  return tables;
}

// `database` must be the one the connection has selected: the table list comes from DATABASE(),
// while the rights are matched against this argument.
std::optional<std::string> tables_and_rights_problem(db::Connection& connection, const std::string& database,
                                                     const std::vector<TableRights>& needed) {
  // information_schema lists only the tables this user holds some right on, so a table is called
  // missing only when the rights on it are there.
  const std::vector<std::string> present =
      texts_of(connection.run("SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE()"));
  // The lines carry the password's hash: they are read here and never shown.
  const std::vector<std::string> grants = texts_of(connection.run("SHOW GRANTS FOR CURRENT_USER()"));
  std::vector<std::string> problems;
  for (const TableRights& table : needed) {
    // Asked for one table at a time, so there is at most one text, and front() below is all of it.
    const std::vector<std::string> missing = missing_rights(grants, database, {table});
    if (!missing.empty()) {
      problems.push_back("no " + missing.front());
    } else if (std::find(present.begin(), present.end(), table.table) == present.end()) {
      problems.push_back("the inventory database has no table " + std::string(table.table) +
                         ": apply schema.sql (CREATE TABLE IF NOT EXISTS is safe to re-run)");
    }
  }
  if (problems.empty()) return std::nullopt;
  std::string reason = joined(problems, "; ");
  // Added only beside a problem, because a right reported as missing may in truth be held through
  // a role.
  if (holds_roles(grants)) reason += " (rights held through a role are not counted)";
  return reason;
}

void require_tables_and_rights(db::Connection& connection, const std::string& database,
                               const std::vector<TableRights>& needed) {
  if (const auto problem = tables_and_rights_problem(connection, database, needed)) {
    throw TablesAndRightsMissing(*problem);
  }
}

std::vector<std::string> missing_rights(const std::vector<std::string>& grants, std::string_view database,
                                        const std::vector<TableRights>& needed) {
  std::vector<Grant> parsed;
  for (const std::string& line : grants) {
    // Lines that parse_grant does not know are dropped, which can make a right look missing but
    // never held.
    if (auto grant = parse_grant(line)) parsed.push_back(std::move(*grant));
  }
  std::vector<std::string> missing;
  for (const TableRights& table : needed) {
    std::vector<std::string> lacking;
    for (const std::string_view privilege : table.privileges) {
      // Each privilege is looked for on its own, so SELECT may come from a grant on *.* and INSERT
      // from one on the table.
      const bool held = std::any_of(parsed.begin(), parsed.end(), [&](const Grant& grant) {
        return covers(grant, database, table.table, privilege);
      });
      if (!held) lacking.emplace_back(privilege);
    }
    // With only SELECT granted, a need for SELECT, INSERT and UPDATE on lease gives "INSERT,
    // UPDATE on lease".
    if (!lacking.empty()) missing.push_back(joined(lacking, ", ") + " on " + std::string(table.table));
  }
  return missing;
}

int check_config(const ConfigUse& use, std::ostream& out, TimeSource& time, const CheckOptions& options) {
  Report report(out);
  try {
    configure_logging(options.logging_path);
    report.ok("logging set-up");
  } catch (const LoggingSetupError& e) {
    // The run goes on, but the failure is remembered and the exit status can no longer be 0.
    report.failed("logging set-up", e.what());
  }

  // Stays empty unless read_settings returns; that is how the code after the try block tells
  // whether to go on.
  std::optional<ServiceSettings> services;
  std::vector<std::string> warnings;
  try {
    const SettingsFile file = SettingsFile::load(options.config_path);
    // Collected before read_settings, which may throw, and declared outside the try block, so
    // these warnings survive its failure.
    warnings = settings_warnings(file);
    if (auto exposed = settings_file_exposure(options.config_path)) warnings.push_back(std::move(*exposed));
    services = use.read_settings(file);
    warnings.insert(warnings.end(), services->warnings.begin(), services->warnings.end());
    report.ok("settings");
  } catch (const std::exception& e) {
    report.failed("settings", e.what());
  }
  // A typo often explains a missing key: the warnings come with the failure too.
  for (const std::string& warning : warnings) report.line("warning: " + warning);
  if (!services) return kExitCheckFailed;

  if (services->metrics_listen) check_metrics_listener(*services->metrics_listen, time, report);
  check_inventory(*services, use, options, report);
  if (services->redis) {
    check_redis(*services->redis, options, report);
  } else {
    report.line(use.without_redis);
  }
  const TelegramTarget& telegram = services->telegram;
  ask_telegram(telegram, "getMe", "Telegram getMe", options, time, report);
  // The id is encoded for the query string, while the check's name shows it as the settings give
  // it.
  ask_telegram(telegram, "getChat?chat_id=" + percent_encode(telegram.chat_id), "Telegram getChat " + telegram.chat_id,
               options, time, report);
  if (use.uses_probe_service) report.line("probe service: not checked (each probe task costs money)");
  return report.passed() ? 0 : kExitCheckFailed;
}

}  // namespace murvo
