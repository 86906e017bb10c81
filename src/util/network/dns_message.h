// The few DNS messages the resolver speaks: an A query with recursion desired, and the parse of its answer.
// Plain functions over bytes, no I/O, so the parser can be fuzzed on its own.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarv::util::network::dns {

inline constexpr uint16_t kTypeA = 1;
inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kClassIN = 1;
inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxNameLength = 255;  // wire form, including the length bytes and the root

// Builds a query for host (made fully qualified) of type A, class IN, with the recursion-desired flag.
// Fails (false, with *error set) for a name that cannot be written: an empty label, a label over 63 bytes or a
// name over 255 bytes.
bool BuildQuery(uint16_t id, std::string_view host, std::vector<uint8_t>* out, std::string* error);

struct Answer {
  uint16_t id = 0;
  bool response = false;   // QR flag
  bool truncated = false;  // TC flag (taken as it is: no retry over TCP)
  uint8_t rcode = 0;
  std::optional<std::array<uint8_t, 4>> firstA;  // the first A record of the answer section, whatever its owner
  std::vector<std::array<uint8_t, 4>> a;         // every A record of the answer section, in order
};

// Reads the message id only; false when the message is shorter than it.
bool PeekId(std::span<const uint8_t> message, uint16_t* id);

// Parses the header, the question section and the answer section (every name, including compressed names and
// CNAME targets, is checked; compression loops and pointers outside the message are errors). The authority and
// additional sections are not read. Fails with *error set on any malformed part.
bool ParseAnswer(std::span<const uint8_t> message, Answer* answer, std::string* error);

// The standard mnemonic of a response code: NOERROR, FORMERR, SERVFAIL, NXDOMAIN, ...; "RCODE<n>" when unassigned.
std::string RcodeToString(int rcode);

// Reads the (possibly compressed) name at *offset, moving *offset past it in the message; the name's text is
// appended to *name when it is not null (labels joined by ".", ending in "."). Exposed for tests.
bool ReadName(std::span<const uint8_t> message, size_t* offset, std::string* name, std::string* error);

}  // namespace tarv::util::network::dns
