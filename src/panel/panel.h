// Panel dispatch: fetch from the panel chosen by `type` and convert the reply into panel records.
// A client error comes back unchanged. Blocking; the four may run at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"
#include "util/text_result.h"

namespace tarv::panel {

util::TextResult<std::shared_ptr<paneldata::Node>> GetNode();
util::TextResult<std::vector<paneldata::User>> GetUsers();
util::TextResult<std::vector<rules::DetectRule>> GetDetectRules();
util::TextResult<std::vector<std::string>> GetBlockIps();

}  // namespace tarv::panel
