#include "util/config/networks.h"

#include "util/config/config.h"

namespace tarv::config {

util::TextResult<DestinationBlocks> ReadDestinationBlocks() {
  DestinationBlocks blocks;
  for (auto [key, list] : {std::pair{"refused_networks", &blocks.refused}, {"allowed_networks", &blocks.allowed}}) {
    auto parsed = util::network::IpBlockList::Parse(GetString(key));
    if (!parsed)
      return util::TextResult<DestinationBlocks>(boost::system::in_place_error,
                                                 std::string(key) + ": " + parsed.error());
    *list = std::move(*parsed);
  }
  return blocks;
}

}  // namespace tarv::config
