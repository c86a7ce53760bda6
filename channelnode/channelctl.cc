#include "channelnode/channelctl.h"

#include <functional>
#include <mutex>
#include <optional>

#include <log4cplus/appender.h>
#include <log4cplus/logger.h>
#include <log4cplus/loggingmacros.h>
#include <log4cplus/spi/loggingevent.h>
#include <nlohmann/json.hpp>

#include "channelnode/audit_trail.h"
#include "channelnode/channel_node.h"
#include "channelnode/route_layout.h"
#include "common/inventory.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"

namespace channelnode {
namespace {

constexpr const char* kUsageLine =
    "usage: channelctl {provision [CHANNEL_ID] [--dry-run] | publish [CHANNEL_ID] [--dry-run] | "
    "swap NODE_ADDRESS [--dry-run] | history [--node ADDR] [--channel ID] [--limit N] | "
    "info [--id N] [--name NAME] [--project P] | key [--baolu 0|1] | --help}";

constexpr const char* kHelp = R"(channelctl: administer channels, nodes and route hashes of the inventory.
Reads ./config.conf and ./logging.conf, as murvonode and channelnode do.

  channelctl provision [CHANNEL_ID]
      Give every active channel without nodes (or the one active channel CHANNEL_ID, even if it
      has nodes) up to node_num spare nodes on random ports 12000-13000 and a new channel key,
      then publish its route hashes.
  channelctl publish [CHANNEL_ID]
      Rewrite the route hashes (by channel id and by domain) of every active channel, or of one.
  channelctl swap NODE_ADDRESS
      Replace the node NODE_ADDRESS by a spare node in every channel it serves, retire it, and
      republish those channels.
  channelctl provision|publish|swap ... --dry-run
      Read what the operation would read and print what it would do, one "dry run: would ..."
      line each, writing nothing to the inventory or to Redis; exit as the real run would.
  channelctl history [--node ADDR] [--channel ID] [--limit N]
      Print the audit trail, newest first, one JSON object per line (at most N, default 50):
      every event, or those of the node ADDR, or those whose channels include ID.
  channelctl info [--id N] [--name NAME] [--project P]
      Print channels, one JSON object per line. The first selector given wins (id, then name,
      then project); with none, every channel, active or not.
  channelctl key [--baolu 0|1]
      Print a new random channel key: 211 characters with --baolu 1 (the default), 220 with 0.
  channelctl --help
      This text.

The mass-swap guard (max_swap_share in [main], default 50%) holds a watchdog cycle, or caps a
check run, when too many nodes fail at once; channelctl swap is never held by it. A dry run
reads as the operation would and writes nothing. The audit trail, table node_event, records each
change to the fleet by murvonode, channelnode and channelctl: who, when, which nodes and why.

Exit status: 0 on success, 1 on a failure (including any statement that failed; see the log),
2 when the inventory database has no table node_event (apply schema.sql), 64 on a usage error.
)";

constexpr std::string_view kDryRunPrefix = "dry run: ";
constexpr std::int64_t kDefaultHistoryLimit = 50;

// Not derived from std::exception, so only the handler around parse catches it. Throw it while
// parsing, not from inside an operation, where none of the handlers would match.
struct UsageError {
  std::string message;
};

// `what` is the argument as the user knows it, and goes into the message beside the text that was
// refused.
std::int64_t parse_id(const std::string& text, const char* what) {
  const auto id = murvo::parse_whole_number(text);
  if (!id) throw UsageError{std::string(what) + " must be a whole number, not '" + text + "'"};
  return *id;
}

// `json_columns` hold JSON documents as text and are written as the documents they hold.
nlohmann::ordered_json to_json(const Row& row, std::initializer_list<std::string_view> json_columns = {}) {
  // The ordered kind of object keeps its keys in the order of insertion, so the output follows the
  // order in which the row is walked.
  nlohmann::ordered_json object = nlohmann::ordered_json::object();
  for (const auto& [name, value] : row) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
      object[name] = *n;
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      const bool json = std::find(json_columns.begin(), json_columns.end(), name) != json_columns.end();
      nlohmann::ordered_json document;
      // The false turns exceptions off: text that is no JSON comes back as a discarded value and
      // is then written as a plain string. So [12,15] becomes an array, while a truncated [12,
      // stays the string it was.
      if (json) document = nlohmann::ordered_json::parse(*s, nullptr, false);
      object[name] = json && !document.is_discarded() ? document : nlohmann::ordered_json(*s);
    } else {
      object[name] = nullptr;
    }
  }
  return object;
}

void print_json_lines(const Rows& rows, std::ostream& out, std::initializer_list<std::string_view> json_columns = {}) {
  for (const Row& row : rows) {
    out << to_json(row, json_columns).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
  }
}

// What a subcommand asks of the node manager, once its arguments have been checked.
using Operation = std::function<void(ChannelNode&, std::ostream& out)>;

// dry_run is kept beside the closure because run_channelctl needs it before the operation runs,
// for the node's options and for the capture of the plan.
struct Command {
  Operation operation;
  bool dry_run = false;
};

// Filters that are set must all match; with neither, every event qualifies, up to the limit.
struct HistoryFilter {
  std::optional<std::string> node;
  std::optional<std::int64_t> channel;
  std::int64_t limit = kDefaultHistoryLimit;
};

// Newest first; `at` ties (the same millisecond) are broken by the order of insertion.
void print_history(ChannelNode& node, const HistoryFilter& filter, std::ostream& out) {
  std::string sql = "SELECT id, at, actor, host, event, node_ip, spare_ip, channels, reason FROM node_event";
  std::vector<Value> values;
  const char* joint = " WHERE ";
  if (filter.node) {
    sql += joint + std::string("node_ip = ?");
    values.emplace_back(*filter.node);
    joint = " AND ";
  }
  if (filter.channel) {
    sql += joint + std::string("JSON_CONTAINS(channels, ?)");
    values.emplace_back(std::to_string(*filter.channel));
  }
  sql += " ORDER BY at DESC, id DESC LIMIT ?";
  values.emplace_back(filter.limit);
  ScopedBlock block(node);
  const auto rows = node.mysql_select(sql, values);
  if (rows) print_json_lines(*rows, out, {"channels"});  // a failed read is counted and reported
}

// Publication writes as it goes, so its dry run is a read of the channels it would write.
void plan_publication(ChannelNode& node, std::optional<std::int64_t> id) {
  const auto logger = murvo::main_logger();
  const auto channels = node.get_channel_info(id);
  if (!channels) return;  // counted and reported
  bool any = false;
  for (const Row& channel : *channels) {
    const auto* channel_id = std::get_if<std::int64_t>(&channel.at("channel_id"));
    const auto* status = std::get_if<std::int64_t>(&channel.at("status"));
    if (channel_id == nullptr || status == nullptr || *status != murvo::inventory::kActiveChannel) continue;
    any = true;
    std::string hashes;
    for (const std::string& name : route_hash_names(*channel_id, column_text(channel, "domain"))) {
      hashes += (hashes.empty() ? "" : ",") + name;
    }
    LOG4CPLUS_INFO(logger, kDryRunPrefix << "would publish channel " << *channel_id << " to hashes " << hashes);
  }
  if (!any) LOG4CPLUS_INFO(logger, kDryRunPrefix << "would publish no channel (none active)");
}

// Refuses 0 and negative numbers as well as text that is no number, so the LIMIT of the query gets
// at least 1.
std::int64_t parse_limit(const std::string& text) {
  const auto n = murvo::parse_whole_number(text);
  if (!n || *n < 1) throw UsageError{"--limit must be a whole number of at least 1, not '" + text + "'"};
  return *n;
}

Command parse(const std::vector<std::string>& args) {
  const std::string& command = args.front();
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const bool dry_run = std::find(rest.begin(), rest.end(), "--dry-run") != rest.end();
  if (dry_run) {
    if (command != "provision" && command != "publish" && command != "swap") {
      throw UsageError{"--dry-run is only for provision, publish and swap"};
    }
    rest.erase(std::remove(rest.begin(), rest.end(), "--dry-run"), rest.end());
  }

  if (command == "provision" || command == "publish") {
    if (rest.size() > 1) throw UsageError{command + " takes at most one CHANNEL_ID"};
    std::optional<std::int64_t> id;
    if (!rest.empty()) id = parse_id(rest[0], "CHANNEL_ID");
    if (command == "provision") return {[id](ChannelNode& node, std::ostream&) { node.InitNode(id); }, dry_run};
    if (dry_run) return {[id](ChannelNode& node, std::ostream&) { plan_publication(node, id); }, true};
    return {[id](ChannelNode& node, std::ostream&) { node.RsyncChannel(id); }};
  }
  if (command == "swap") {
    if (rest.size() != 1 || rest[0].empty()) throw UsageError{"swap takes exactly one NODE_ADDRESS"};
    if (rest[0].rfind("http", 0) == 0) throw UsageError{"swap takes a node address, not a URL"};
    return {[address = rest[0]](ChannelNode& node, std::ostream&) { node.UpdateUrl(address, "channelctl " + effective_user()); },
            dry_run};
  }
  if (command == "history") {
    HistoryFilter filter;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (i + 1 >= rest.size()) throw UsageError{rest[i] + " needs a value"};
      if (rest[i] == "--node") {
        if (rest[i + 1].empty()) throw UsageError{"--node needs a node address"};
        filter.node = rest[i + 1];
      } else if (rest[i] == "--channel") {
        filter.channel = parse_id(rest[i + 1], "--channel");
      } else if (rest[i] == "--limit") {
        filter.limit = parse_limit(rest[i + 1]);
      } else {
        throw UsageError{"unknown option " + rest[i]};
      }
    }
    return {[filter](ChannelNode& node, std::ostream& out) { print_history(node, filter, out); }};
  }
  if (command == "info") {
    std::optional<std::int64_t> id;
    std::optional<std::string> name, project;
    for (std::size_t i = 0; i < rest.size(); i += 2) {
      if (i + 1 >= rest.size()) throw UsageError{rest[i] + " needs a value"};
      if (rest[i] == "--id") {
        id = parse_id(rest[i + 1], "--id");
      } else if (rest[i] == "--name") {
        name = rest[i + 1];
      } else if (rest[i] == "--project") {
        project = rest[i + 1];
      } else {
        throw UsageError{"unknown option " + rest[i]};
      }
    }
    return {[id, name, project](ChannelNode& node, std::ostream& out) {
      const auto rows = node.get_channel_info(id, name, project);
      if (rows) print_json_lines(*rows, out);  // a failed statement is counted and reported
    }};
  }
  if (command == "key") {
    std::int64_t baolu = 1;
    if (rest.size() == 2 && rest[0] == "--baolu" && (rest[1] == "0" || rest[1] == "1")) {
      baolu = rest[1] == "1";
    } else if (!rest.empty()) {
      throw UsageError{"key takes only --baolu 0 or --baolu 1"};
    }
    return {[baolu](ChannelNode& node, std::ostream& out) { out << node.channel_key(baolu) << '\n'; }};
  }
  throw UsageError{"unknown command '" + command + "'"};
}

// Collects the "dry run: " records of logger "main", in the order made, whatever levels
// logging.conf sets: when the file leaves info records out, the logger lets them through while
// the capture lives and each appender they would reach is held at the file's level, so the log
// itself stays as configured.
class DryRunCapture {
 public:
  // Saves the logger's own level, not the one in force: if the level was inherited, putting the
  // own value back restores the inheritance.
  DryRunCapture() : logger_(murvo::main_logger()), saved_level_(logger_.getLogLevel()) {
    const log4cplus::LogLevel configured = logger_.getChainedLogLevel();
    // Levels grow with severity. If info already passes, nothing but the recorder is added. With
    // WARN configured, the logger is lowered to INFO and its appenders are raised to WARN, so an
    // info record reaches the recorder and not the log.
    if (configured > log4cplus::INFO_LOG_LEVEL) {
      for (log4cplus::Logger at = logger_;; at = at.getParent()) {
        for (const auto& appender : at.getAllAppenders()) {
          // Recorded whether or not the threshold is then changed, so the destructor can put every
          // one back without asking. The change only ever raises: an appender already at ERROR
          // stays there.
          held_.emplace_back(appender, appender->getThreshold());
          if (appender->getThreshold() < configured) appender->setThreshold(configured);
        }
        // Follows the path a record takes: up through the parents until a logger that does not
        // pass records on, or the root, above which there is nothing to visit.
        if (!at.getAdditivity() || at.getName() == "root") break;
      }
      // Lowered only once the appenders are held; the other way round, info records could slip
      // into the log in between.
      logger_.setLogLevel(log4cplus::INFO_LOG_LEVEL);
    }
    // Added after the walk, so that the recorder is not itself held at the file's level, which
    // would shut out the very records it is there for.
    logger_.addAppender(recorder_);
  }
  ~DryRunCapture() {
    logger_.removeAppender(recorder_);
    // Comes before the thresholds are put back: while the logger still lets info through, the
    // appenders have to stay held.
    logger_.setLogLevel(saved_level_);
    // Backwards: an appender of both the logger and the root is listed twice, first with the
    // threshold it had.
    for (auto held = held_.rbegin(); held != held_.rend(); ++held) held->first->setThreshold(held->second);
  }
  // A copy would undo the same changes to the shared logger a second time, so copying is ruled
  // out.
  DryRunCapture(const DryRunCapture&) = delete;
  DryRunCapture& operator=(const DryRunCapture&) = delete;

  // The cast holds because recorder_ is created as a Recorder and not reassigned.
  std::vector<std::string> lines() const { return static_cast<Recorder&>(*recorder_).lines(); }

 private:
  class Recorder final : public log4cplus::Appender {
   public:
    // log4cplus asks this of each appender's own destructor: it leads to the virtual close(),
    // which can no longer reach the derived class once the base destructor runs.
    ~Recorder() override { destructorImpl(); }
    void close() override {}
    std::vector<std::string> lines() {
      // Records can be appended from whichever thread logs them, so the list is copied out under
      // the same lock that append takes.
      std::lock_guard<std::mutex> lock(mutex_);
      return lines_;
    }

   protected:
    void append(const log4cplus::spi::InternalLoggingEvent& event) override {
      // The level must be exactly INFO, so a warning or error is not taken for a plan line even if
      // its text has the prefix.
      if (event.getLogLevel() != log4cplus::INFO_LOG_LEVEL || event.getMessage().rfind(kDryRunPrefix, 0) != 0) return;
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(event.getMessage());
    }

   private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
  };

  // Declared before saved_level_, whose initial value is read from it; members are initialised in
  // the order of declaration.
  log4cplus::Logger logger_;
  log4cplus::LogLevel saved_level_;
  log4cplus::SharedAppenderPtr recorder_{new Recorder};
  // Each appender with its earlier threshold, in the order visited. The shared pointers keep the
  // appenders alive until they are restored.
  std::vector<std::pair<log4cplus::SharedAppenderPtr, log4cplus::LogLevel>> held_;
};

}  // namespace

int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << kHelp;
    return kCtlOk;
  }
  Command command;
  try {
    if (args.empty()) throw UsageError{"no command given"};
    command = parse(args);
  } catch (const UsageError& e) {
    err << "channelctl: " << e.message << "\n" << kUsageLine << "\n";
    return kCtlUsage;
  }

  try {
    murvo::configure_logging("logging.conf");
    murvo::log_settings_warnings("config.conf");
    Options options;
    options.actor = "channelctl";
    options.dry_run = command.dry_run;
    ChannelNode node(time, options);
    node.check_audit_table();
    std::optional<DryRunCapture> capture;
    if (command.dry_run) capture.emplace();
    const auto print_plan = [&] {
      if (capture) for (const std::string& line : capture->lines()) out << line << '\n';
      out.flush();
    };
    // A plan cut short by a failure is printed as far as it went.
    try {
      command.operation(node, out);
    } catch (...) {
      print_plan();
      throw;
    }
    print_plan();
    if (node.failed_statements() > 0) {
      err << "channelctl: " << args[0] << ": " << node.failed_statements() << " statement(s) failed; see the log\n";
      return kCtlFailed;
    }
    return kCtlOk;
  } catch (const AuditTableMissing& e) {
    err << "channelctl: " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::db::DbError& e) {
    err << "channelctl: " << args[0] << ": " << murvo::inventory_database_name("config.conf") << ": " << e.describe()
        << "\n";
  } catch (const std::exception& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
  }
  return kCtlFailed;
}

}  // namespace channelnode
