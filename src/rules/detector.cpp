#include "rules/detector.h"

#include <re2/re2.h>

#include "util/config/config.h"
#include "util/logger/logger.h"

namespace tarv::rules {
namespace {

// Options shared by every rule expression: RE2 syntax, leftmost-first; errors are reported by us, not by RE2.
RE2::Options RuleRegexOptions() {
  RE2::Options options;
  options.set_log_errors(false);
  return options;
}

bool HasPrefix(const std::string& rule, std::string_view prefix, std::string* rest) {
  if (!std::string_view(rule).starts_with(prefix)) return false;
  *rest = rule.substr(prefix.size());
  return true;
}

}  // namespace

bool SubDomainDetector::Match(std::string_view host) const {
  if (host.size() == domain_.size()) return host == domain_;
  return host.size() > domain_.size() && host.ends_with(domain_) && host[host.size() - domain_.size() - 1] == '.';
}

RegexDetector::RegexDetector(std::string expression) : expression_(std::move(expression)) {}
RegexDetector::~RegexDetector() = default;

void RegexDetector::compile() const {
  auto re = std::make_unique<RE2>(expression_, RuleRegexOptions());
  if (!re->ok()) {
    log::Printf("regex {} compile error: {}", expression_, re->error());
    return;  // re_ stays null: the rule never matches and is never compiled again
  }
  re_ = std::move(re);
}

bool RegexDetector::Match(std::string_view host) const {
  std::call_once(once_, [this] { compile(); });
  return re_ && RE2::PartialMatch(host, *re_);
}

std::shared_ptr<Detector> MakeDetector(const std::string& rule, bool isConfig) {
  std::string rest;
  if (HasPrefix(rule, "regexp:", &rest)) return std::make_shared<RegexDetector>(std::move(rest));
  if (HasPrefix(rule, "domain:", &rest)) return std::make_shared<SubDomainDetector>(std::move(rest));
  if (HasPrefix(rule, "full:", &rest)) return std::make_shared<FullDetector>(std::move(rest));
  if (HasPrefix(rule, "geosite:", &rest)) return std::make_shared<GeoSiteDetector>(CreateGeoSiteMatcher(rest));
  if (HasPrefix(rule, "keyword:", &rest)) return std::make_shared<SubstringDetector>(std::move(rest));
  if (rule.empty()) return std::make_shared<EmptyDetector>();
  // A bare pattern is a regular expression only for the panels whose rule lists are written that way.
  if (!isConfig && (config::IsSSPanel || config::IsVNetPanel)) return std::make_shared<RegexDetector>(rule);
  return std::make_shared<SubstringDetector>(rule);
}

void DetectRule::InitDetect() {
  if (detector) return;
  detector = MakeDetector(Rule, IsConfig);
}

bool DetectRule::Test(std::string_view host) const { return detector && detector->Match(host); }

}  // namespace tarv::rules
