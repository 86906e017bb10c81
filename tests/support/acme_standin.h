// What the stand-in acme.sh of the tests (tests/certs/acme_standin.sh) recorded: per run, its argument vector and
// its environment, NUL-separated in <dir>/<n>.args and <n>.env.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace tarv::test {

inline const std::string kAcmeStandIn = std::string(TARV_SOURCE_DIR) + "/tests/certs/acme_standin.sh";

inline std::vector<std::string> ReadNulSeparated(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  const std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = data.find('\0', start)) != std::string::npos; start = end + 1)
    out.push_back(data.substr(start, end - start));
  return out;
}

// The argument vectors of the runs recorded in `dir`, in order.
inline std::vector<std::vector<std::string>> StandInRuns(const std::string& dir) {
  std::vector<std::vector<std::string>> out;
  for (int n = 1; std::filesystem::exists(dir + "/" + std::to_string(n) + ".args"); ++n)
    out.push_back(ReadNulSeparated(dir + "/" + std::to_string(n) + ".args"));
  return out;
}

// The environment of run n (from 1).
inline std::vector<std::string> StandInEnv(const std::string& dir, int n) {
  return ReadNulSeparated(dir + "/" + std::to_string(n) + ".env");
}

}  // namespace tarv::test
