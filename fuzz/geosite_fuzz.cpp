// libFuzzer target for the geosite file reader and its matchers: the input is the file, written where the reader
// looks for it; the lists "cn" and "test" are built and tested against a few hosts.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "rules/detector.h"

using namespace tarv;

namespace {

const std::string& FilePath() {
  static const std::string path = [] {
    const char* dir = std::getenv("TMPDIR");
    std::string p = std::string(dir && *dir ? dir : "/tmp") + "/geosite_fuzz." + std::to_string(getpid()) + ".dat";
    setenv("TARV_GEOSITE_PATH", p.c_str(), 1);
    return p;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& path = FilePath();
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  for (const char* list : {"cn", "test"}) {
    auto matcher = rules::CreateGeoSiteMatcher(list);
    for (const char* host : {"example.com", "www.google.cn", "", "a.b.c.d.e.f.g", "xn--fiqs8s"}) {
      (void)matcher.Match(host);
    }
  }
  std::remove(path.c_str());
  return 0;
}
