// Matchers behind DetectRule::Test: one detector per rule, and the geosite list matchers.
//
// Thread safety: every Match is const and may run on any number of threads at once. The only state that changes
// after construction is RegexDetector's lazily compiled expression, published through std::call_once.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rules/rule.h"

namespace re2 {
class RE2;
}

namespace tarv::rules {

class Detector {
 public:
  virtual ~Detector() = default;
  virtual bool Match(std::string_view host) const = 0;
};

// Never matches (an empty rule).
class EmptyDetector final : public Detector {
 public:
  bool Match(std::string_view) const override { return false; }
};

// Always matches (the DNS resolver's catch-all entry).
class AnyDetector final : public Detector {
 public:
  bool Match(std::string_view) const override { return true; }
};

// The host contains the text anywhere.
class SubstringDetector final : public Detector {
 public:
  explicit SubstringDetector(std::string text) : text_(std::move(text)) {}
  bool Match(std::string_view host) const override { return host.find(text_) != std::string_view::npos; }

 private:
  std::string text_;
};

// The host equals the domain or ends with "." and the domain.
class SubDomainDetector final : public Detector {
 public:
  explicit SubDomainDetector(std::string domain) : domain_(std::move(domain)) {}
  bool Match(std::string_view host) const override;

 private:
  std::string domain_;
};

// The host equals the domain.
class FullDetector final : public Detector {
 public:
  explicit FullDetector(std::string domain) : domain_(std::move(domain)) {}
  bool Match(std::string_view host) const override { return host == domain_; }

 private:
  std::string domain_;
};

// RE2 search anywhere in the host. The expression is compiled on the first Match; a failed compilation is logged
// once and the rule never matches afterwards.
class RegexDetector final : public Detector {
 public:
  explicit RegexDetector(std::string expression);
  ~RegexDetector() override;
  bool Match(std::string_view host) const override;

 private:
  void compile() const;

  std::string expression_;
  mutable std::once_flag once_;
  mutable std::unique_ptr<re2::RE2> re_;  // null until compiled, and for good when compilation failed
};

// One list of the geosite file, split by entry type.
class GeoSiteMatcher {
 public:
  // One matcher per domain type (plain, regex, domain, full).
  class Matcher {
   public:
    virtual ~Matcher() = default;
    virtual void AddValue(const std::string& value) = 0;
    virtual bool Match(std::string_view host) const = 0;
  };

  GeoSiteMatcher();
  GeoSiteMatcher(GeoSiteMatcher&&) noexcept;
  GeoSiteMatcher& operator=(GeoSiteMatcher&&) noexcept;
  ~GeoSiteMatcher();

  // Adds value to the matcher of the given Domain.Type; false for an unknown type (nothing added).
  bool Add(int type, const std::string& value);
  bool Match(std::string_view host) const;
  size_t MatcherCount() const { return matchers_.size(); }

 private:
  std::vector<std::unique_ptr<Matcher>> matchers_;
  std::vector<int> types_;  // the Domain.Type of matchers_[i]
};

class GeoSiteDetector final : public Detector {
 public:
  explicit GeoSiteDetector(GeoSiteMatcher matcher) : matcher_(std::move(matcher)) {}
  bool Match(std::string_view host) const override { return matcher_.Match(host); }

 private:
  GeoSiteMatcher matcher_;
};

// The geosite file: /usr/local/tarv/bin/geosite.dat, or the path in TARV_GEOSITE_PATH when that is set (tests).
std::string GeoSitePath();

// Reads the geosite file anew and builds the matcher of the list named name (compared upper-cased). A missing or
// undecodable file, or no such list, gives a matcher that never matches.
GeoSiteMatcher CreateGeoSiteMatcher(const std::string& name);

// The detector InitDetect builds for a rule text (exposed for the DNS resolver and tests).
std::shared_ptr<Detector> MakeDetector(const std::string& rule, bool isConfig);

}  // namespace tarv::rules
