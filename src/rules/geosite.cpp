// The geosite list file and the matchers built from one of its lists.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>
#include <unordered_set>

#include <re2/re2.h>

#include "geosite.pb.h"
#include "rules/detector.h"
#include "util/logger/logger.h"

namespace tarv::rules {
namespace {

constexpr const char* kGeoSitePath = "/usr/local/tarv/bin/geosite.dat";

// Lets the hash sets answer a string_view lookup without building a std::string.
struct StringHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using StringSet = std::unordered_set<std::string, StringHash, std::equal_to<>>;

class PlainMatcher final : public GeoSiteMatcher::Matcher {
 public:
  void AddValue(const std::string& value) override { texts_.push_back(value); }
  bool Match(std::string_view host) const override {
    for (const auto& t : texts_)
      if (host.find(t) != std::string_view::npos) return true;
    return false;
  }

 private:
  std::vector<std::string> texts_;
};

class RegexMatcher final : public GeoSiteMatcher::Matcher {
 public:
  void AddValue(const std::string& value) override {
    RE2::Options options;
    options.set_log_errors(false);
    auto re = std::make_unique<RE2>(value, options);
    if (!re->ok()) {
      log::Println("regex error:", value);
      return;
    }
    expressions_.push_back(std::move(re));
  }
  // An expression counts only when its leftmost match is not empty (so "a*" alone matches nothing useful).
  bool Match(std::string_view host) const override {
    for (const auto& re : expressions_) {
      re2::StringPiece found;
      if (re->Match(host, 0, host.size(), RE2::UNANCHORED, &found, 1) && !found.empty()) return true;
    }
    return false;
  }

 private:
  std::vector<std::unique_ptr<RE2>> expressions_;
};

// A domain list holds tens of thousands of entries in real files, so instead of comparing the host with each
// entry it looks up the host and each of its suffixes that follow a "." in a hash set: the same answer as
// "equals an entry or ends with '.' + entry", in as many lookups as the host has dots.
class DomainMatcher final : public GeoSiteMatcher::Matcher {
 public:
  void AddValue(const std::string& value) override { domains_.insert(value); }
  bool Match(std::string_view host) const override {
    if (domains_.empty()) return false;
    if (domains_.find(host) != domains_.end()) return true;
    for (size_t dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1))
      if (domains_.find(host.substr(dot + 1)) != domains_.end()) return true;
    return false;
  }

 private:
  StringSet domains_;
};

class FullMatcher final : public GeoSiteMatcher::Matcher {
 public:
  void AddValue(const std::string& value) override { domains_.insert(value); }
  bool Match(std::string_view host) const override { return domains_.find(host) != domains_.end(); }

 private:
  StringSet domains_;
};

std::unique_ptr<GeoSiteMatcher::Matcher> NewMatcher(int type) {
  switch (type) {
    case protos::Domain::Plain:
      return std::make_unique<PlainMatcher>();
    case protos::Domain::Regex:
      return std::make_unique<RegexMatcher>();
    case protos::Domain::RootDomain:
      return std::make_unique<DomainMatcher>();
    case protos::Domain::Full:
      return std::make_unique<FullMatcher>();
    default:
      return nullptr;
  }
}

// The whole file, or an error text in the form "open <path>: <reason>".
bool ReadFile(const std::string& path, std::string* out, std::string* error) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    *error = "open " + path + ": " + std::generic_category().message(errno);
    return false;
  }
  char buf[1 << 16];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  bool failed = std::ferror(f);
  int err = errno;
  std::fclose(f);
  if (failed) {
    *error = "read " + path + ": " + std::generic_category().message(err);
    return false;
  }
  return true;
}

protos::GeoSiteList ReadGeoSiteList() {
  protos::GeoSiteList list;
  std::string data, error;
  const std::string path = GeoSitePath();
  if (!ReadFile(path, &data, &error)) {
    log::Println("read geosite.dat failed:", error);
    return list;
  }
  if (!list.ParseFromString(data)) {
    log::Println("decode geosite.dat failed:", "invalid wire-format data in " + path);
    list.Clear();
  }
  return list;
}

}  // namespace

GeoSiteMatcher::GeoSiteMatcher() = default;
GeoSiteMatcher::GeoSiteMatcher(GeoSiteMatcher&&) noexcept = default;
GeoSiteMatcher& GeoSiteMatcher::operator=(GeoSiteMatcher&&) noexcept = default;
GeoSiteMatcher::~GeoSiteMatcher() = default;

bool GeoSiteMatcher::Add(int type, const std::string& value) {
  for (size_t i = 0; i < types_.size(); ++i) {
    if (types_[i] == type) {
      matchers_[i]->AddValue(value);
      return true;
    }
  }
  auto matcher = NewMatcher(type);
  if (!matcher) return false;
  matcher->AddValue(value);
  matchers_.push_back(std::move(matcher));
  types_.push_back(type);
  return true;
}

bool GeoSiteMatcher::Match(std::string_view host) const {
  for (const auto& m : matchers_)
    if (m->Match(host)) return true;
  return false;
}

std::string GeoSitePath() {
  const char* env = std::getenv("TARV_GEOSITE_PATH");
  return env && *env ? std::string(env) : std::string(kGeoSitePath);
}

GeoSiteMatcher CreateGeoSiteMatcher(const std::string& name) {
  std::string upper = name;
  for (char& c : upper)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');

  GeoSiteMatcher matcher;
  const protos::GeoSiteList list = ReadGeoSiteList();
  for (const auto& site : list.entry()) {
    if (site.country_code() != upper) continue;
    for (const auto& domain : site.domain()) {
      const int type = domain.type();
      if (!matcher.Add(type, domain.value())) log::Println("Unknown domain type:", type);
    }
    break;  // the first list of that name only
  }
  return matcher;
}

}  // namespace tarv::rules
