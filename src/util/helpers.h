// Small helpers shared by start-up and the protocols: address encoding, file checks, IP texts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::util {

// head followed by data. When data's capacity holds both, its storage is reused (data moved towards the end
// in place); otherwise a new array of exactly the combined size is made.
std::vector<uint8_t> InsertHead(std::vector<uint8_t> data, std::span<const uint8_t> head);

// Encodes "host:port" ("[v6]:port" for IPv6) as a target address block: 1 + 4 bytes + port for IPv4
// (an IPv4-mapped IPv6 host counts as IPv4), 4 + 16 bytes + port for IPv6, 3 + length + name + port otherwise.
// None when the text does not split into host and port, the name is longer than 255 bytes, or the port is
// not a decimal number from 0 to 65535.
std::optional<std::vector<uint8_t>> ParseAddr(std::string_view text);

// A port written as 1 to 5 decimal digits with a value up to 65535 (no sign, no blanks).
std::optional<uint16_t> ParsePort(std::string_view text);

// host + ":" + port, the host in square brackets when it holds a colon (an IPv6 address).
std::string JoinHostPort(std::string_view host, uint16_t port);

// True when the path's status can be read.
bool FileExist(const std::string& path);

// True when the PEM file holds a private key encrypted with a pass phrase (PKCS#8 or the older OpenSSL form).
bool IsPassphraseProtected(const std::string& keyPath);

// "Cert File %s Not Exist!!!\n" or "Key File %s Not Exist!!!\n" (certificate checked first).
util::TextResult<void> CheckCertKeyFile(const std::string& certPath, const std::string& keyPath);

// The path up to and including its last "/" after one trailing "/" was dropped; empty without "/".
std::string GetParentPath(std::string_view path);

// Dotted-decimal text of 4 bytes.
std::string IPv4Text(std::span<const uint8_t, 4> b);
// Canonical text of 16 bytes: zero runs compressed with "::" (longest run of two or more fields, the first
// of equal runs), lower-case hex; an IPv4-mapped address comes back as dotted IPv4 text.
std::string IPv6Text(std::span<const uint8_t, 16> b);

// A byte count as text with 1024-based units: "1023B", "1.50KB", "1.00MB", "%.2fGB", "%.2fTB".
std::string ByteNumToStr(uint64_t count);

}  // namespace tarv::util
