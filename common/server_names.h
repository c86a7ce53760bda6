#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace murvo {

// How messages name the servers the programs reach: by role and address, so that an operator
// who runs several sees which one failed ("inventory database 127.0.0.1:3307: connect error ...").
std::string inventory_database_name(std::string_view host, std::int64_t port);
std::string redis_server_name(std::string_view host, std::string_view port);

// The inventory database as the settings file at `config_path` names it, for a failure met after
// the settings were read; just "inventory database" when [mysql] host or port cannot be read.
std::string inventory_database_name(const std::string& config_path);

}  // namespace murvo
