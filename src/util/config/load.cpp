// Placeholder until the properties reader lands: defaults only.
#include "util/config/config.h"

namespace tarv::config {

boost::system::result<void, std::string> LoadConfig() { return {}; }

const std::vector<std::string>& GetDnsNames() {
  static const std::vector<std::string> names;
  return names;
}

}  // namespace tarv::config
