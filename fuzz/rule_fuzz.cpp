// libFuzzer target for the audit-rule patterns: the input is a rule text (from the panel or the block list), a
// newline, then host names to test it against, one a line. Both rule kinds (panel and configuration) are built.
#include <string>

#include "fuzz/fuzz_input.h"
#include "rules/detector.h"
#include "rules/rule.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // geosite: rules read a file; they have a target of their own.
  setenv("TARV_GEOSITE_PATH", "/nonexistent/geosite.dat", 1);
  auto lines = fuzz::Split(fuzz::AsText(data, size), '\n');
  for (bool isConfig : {false, true}) {
    rules::DetectRule rule;
    rule.Rule = lines.front();
    rule.IsConfig = isConfig;
    rule.InitDetect();
    for (size_t i = 1; i < lines.size() && i < 8; ++i) (void)rule.Test(lines[i]);
    (void)rule.Test(lines.front());
  }
  return 0;
}
