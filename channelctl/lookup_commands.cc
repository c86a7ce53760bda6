#include "channelctl/lookup_commands.h"

#include "channelctl/channelctl.h"
#include "channelctl/command_output.h"

namespace channelnode::ctl {

int info(ChannelNode& node, std::optional<std::int64_t> id, const std::optional<std::string>& name,
         const std::optional<std::string>& project, std::ostream& out) {
  const auto rows = node.get_channel_info(id, name, project);
  if (rows) print_json_lines(*rows, out);  // a failed statement is counted and reported
  return kCtlOk;
}

int key(ChannelNode& node, std::int64_t baolu, std::ostream& out) {
  out << node.channel_key(baolu) << '\n';
  return kCtlOk;
}

}  // namespace channelnode::ctl
