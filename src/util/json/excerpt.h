// A short excerpt of a reply body that is safe to log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarv::util::json {

// At most about `max` characters from the start of `text`, for a log line about a reply that did not
// decode. Panel replies carry credentials (passwords, UUIDs, SHA-224 keys) as JSON string values, so every
// quoted text that is not an object key is shown as "***", whatever it holds; keys, numbers and the structure
// stay, so the line still says what kind of reply it was. Outside quotes, a run of more than 15 letters and
// digits (not a number) is masked too: a reply that is not JSON, or whose quotes are off, may carry keys there.
// Control and non-ASCII bytes are shown as '.', and a cut is marked with "...".
std::string SafeExcerpt(std::string_view text, size_t max = 120);

}  // namespace tarv::util::json
