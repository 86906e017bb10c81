// A fresh directory under the system's temporary directory, removed with everything in it at the end of its scope.
#pragma once

#include <string>
#include <string_view>

namespace tarv::test {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // path() + "/" + name
  std::string operator/(std::string_view name) const;
  // Writes a file under the directory (creating parents) and returns its path.
  std::string Write(std::string_view name, std::string_view content) const;

 private:
  std::string path_;
};

}  // namespace tarv::test
