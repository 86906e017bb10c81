// What became of a report POST that did not come back as the panel's success, for the traffic carry.
#pragma once

#include "panel/paneldata/paneldata.h"
#include "util/network/http.h"

namespace tarv::panel {

// A status other than 200 is the panel's refusal (even when its body broke off), and a request that never left
// was not sent: both kNotSent, safe to send again. A request that went out without a whole answer, or a 200 whose
// body broke off, may have been applied: kUnknown.
inline paneldata::ReportOutcome FailedPostOutcome(const util::network::PostResult& r) {
  using Outcome = paneldata::ReportOutcome;
  if (r.StatusCode == 200 || (r.StatusCode == 0 && r.Reached == util::network::Delivery::kUnknown)) {
    return Outcome{Outcome::kUnknown};
  }
  return Outcome{Outcome::kNotSent};
}

}  // namespace tarv::panel
