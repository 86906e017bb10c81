// Panel dispatch: fetch from the panel chosen by `type` and convert the reply into panel records.
// A client error comes back unchanged. Blocking; the four may run at the same time.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/system/result.hpp>

#include "panel/paneldata/paneldata.h"

namespace tarv::panel {

template <class T>
using Result = boost::system::result<T, std::string>;

Result<std::shared_ptr<paneldata::Node>> GetNode();
Result<std::vector<paneldata::User>> GetUsers();
Result<std::vector<paneldata::DetectRule>> GetDetectRules();
Result<std::vector<std::string>> GetBlockIps();

}  // namespace tarv::panel
