// The destination blocks of the configuration: refused_networks and allowed_networks as parsed block lists.
#pragma once

#include "util/network/ip_block.h"
#include "util/text_result.h"

namespace tarv::config {

struct DestinationBlocks {
  util::network::IpBlockList refused;
  util::network::IpBlockList allowed;
};

// Both keys from the store; the error names the key and the block that does not parse.
util::TextResult<DestinationBlocks> ReadDestinationBlocks();

}  // namespace tarv::config
