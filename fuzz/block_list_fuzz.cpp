// libFuzzer target for the block-list reader.
#include <cstdlib>

#include "fuzz/fuzz_input.h"
#include "util/config/side_files.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const auto& rule : config::ParseBlockList(fuzz::AsText(data, size))) {
    if (rule.empty() || rule.size() > config::kBlockListLinePiece || rule.find('#') != std::string::npos) std::abort();
    if (rule.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
