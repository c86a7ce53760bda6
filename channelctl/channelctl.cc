#include "channelctl/channelctl.h"

#include <optional>
#include <sstream>

#include "channelctl/command_line.h"
#include "channelctl/command_output.h"
#include "channelctl/dry_run_capture.h"
#include "inventory/audit_trail.h"
#include "inventory/channel_node.h"
#include "common/logging_setup.h"
#include "common/mysql_client.h"
#include "common/program_start.h"
#include "common/server_names.h"
#include "common/settings.h"
#include "murvo_version.h"

namespace channelnode {

int run_channelctl(const std::vector<std::string>& args, std::ostream& out, std::ostream& err, murvo::TimeSource& time) {
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h" || args[0] == "help")) {
    out << ctl::kHelp;
    return kCtlOk;
  }
  if (args.size() == 1 && args[0] == "--version") {
    out << "channelctl " << murvo::kVersion << '\n';
    return kCtlOk;
  }
  ctl::Command command;
  try {
    if (args.empty()) throw ctl::UsageError{"no command given"};
    command = ctl::parse(args);
  } catch (const ctl::UsageError& e) {
    err << "channelctl: " << e.message << "\n" << ctl::kUsageLine << "\n";
    return kCtlUsage;
  }

  try {
    // Standard output is the command's result, for scripts: no record goes there.
    murvo::configure_logging("logging.conf", murvo::ConsoleOutput::kStandardError);
    murvo::log_settings_warnings("config.conf");
    Options options;
    options.actor = "channelctl";
    options.dry_run = command.dry_run;
    ChannelNode node(time, options);
    node.check_audit_table();
    std::optional<ctl::DryRunCapture> capture;
    if (command.dry_run) capture.emplace();
    std::ostringstream outcome, failures;  // a dry run's outcome follows its plan
    const auto print_plan = [&] {
      if (capture) {
        for (const std::string& line : capture->lines()) out << line << '\n';
        out << outcome.str();
        err << failures.str();
      }
      out.flush();
    };
    // A plan cut short by a failure is printed as far as it went.
    int status = kCtlFailed;
    try {
      status = command.dry_run ? command.operation(node, {outcome, failures}) : command.operation(node, {out, err});
    } catch (...) {
      print_plan();
      throw;
    }
    print_plan();
    // An operation that failed has said so in its outcome.
    if (status != kCtlFailed && node.failed_statements() > 0) {
      err << "channelctl: " << args[0] << ": " << ctl::statements_failed(node) << "\n";
      return kCtlFailed;
    }
    return status;
  } catch (const AuditTableMissing& e) {
    err << "channelctl: " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::SettingsError& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
    return kCtlSetup;
  } catch (const murvo::LoggingSetupError& e) {
    err << "channelctl: " << args[0] << ": " << e.what() << "\n";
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
