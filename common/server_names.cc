/*
 * Builds the labels that messages use for a server, from given parts or from a settings file.
 */
#include "common/server_names.h"

#include "common/settings.h"

namespace murvo {

std::string inventory_database_name(std::string_view host, std::int64_t port) {
  return "inventory database " + std::string(host) + ":" + std::to_string(port);
}

std::string redis_server_name(std::string_view host, std::string_view port) {
  return "Redis " + std::string(host) + ":" + std::string(port);
}

std::string inventory_database_name(const std::string& config_path) {
  try {
    const SettingsFile file = SettingsFile::load(config_path);
    return inventory_database_name(file.text("mysql", "host"), file.whole_number("mysql", "port"));
  } catch (const SettingsError&) {
    // Swallowed here, so that a second error does not replace the one the caller is about to
    // report.
    return "inventory database";
  }
}

}  // namespace murvo
