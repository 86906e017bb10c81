// libFuzzer target for the command-line option parser, with the options tarv registers. The input is the
// argument list, arguments separated by NUL bytes.
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_input.h"
#include "util/config/config.h"
#include "util/flags/flags.h"

using namespace tarv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = fuzz::Split(fuzz::AsText(data, size), '\0');
  util::flags::FlagSet options("tarv");
  for (const auto& key : config::KeyTable()) {
    options.String(std::string(key.name), std::string(key.defaultValue), std::string(key.meaning));
  }
  options.String("DNS_CF_Key", "", "DNS_CF_Key", /*hidden=*/true);
  options.Bool("test", "check");
  options.Bool("v", "Show version");
  options.Bool("version", "Show version", "v");
  options.String("c", "/etc/tarv/tarv.conf", "Set config file");
  switch (options.Parse(args)) {
    case util::flags::ParseStatus::kOk:
      if (options.Args().size() > args.size()) std::abort();
      for (const auto& [name, value] : options.Given()) (void)options.GetString(name);
      (void)options.GetBool("v");
      break;
    case util::flags::ParseStatus::kError:
      if (options.Error().empty()) std::abort();
      break;
    case util::flags::ParseStatus::kHelp:
      break;
  }
  (void)options.Usage();
  return 0;
}
