#include "util/network/dns_message.h"

namespace tarv::util::network::dns {
namespace {

uint16_t Get16(std::span<const uint8_t> m, size_t at) { return static_cast<uint16_t>(m[at] << 8 | m[at + 1]); }

void Put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v >> 8));
  out->push_back(static_cast<uint8_t>(v & 0xff));
}

bool Fail(std::string* error, const char* text) {
  if (error) *error = text;
  return false;
}

}  // namespace

bool BuildQuery(uint16_t id, std::string_view host, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  out->reserve(kHeaderSize + host.size() + 6);
  Put16(out, id);
  Put16(out, 0x0100);  // standard query, RD
  Put16(out, 1);       // QDCOUNT
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);

  // Fully qualified: a "." is appended unless the host ends in one; the root itself is the single ".".
  if (host.ends_with('.')) host.remove_suffix(1);
  size_t nameLength = 1;  // the root
  while (!host.empty()) {
    size_t dot = host.find('.');
    std::string_view label = host.substr(0, dot);
    if (label.empty()) return Fail(error, "dns: bad domain name: empty label");
    if (label.size() > 63) return Fail(error, "dns: bad domain name: label longer than 63 bytes");
    nameLength += label.size() + 1;
    if (nameLength > kMaxNameLength) return Fail(error, "dns: bad domain name: longer than 255 bytes");
    out->push_back(static_cast<uint8_t>(label.size()));
    out->insert(out->end(), label.begin(), label.end());
    host = dot == std::string_view::npos ? std::string_view() : host.substr(dot + 1);
  }
  out->push_back(0);
  Put16(out, kTypeA);
  Put16(out, kClassIN);
  return true;
}

bool PeekId(std::span<const uint8_t> message, uint16_t* id) {
  if (message.size() < 2) return false;
  *id = Get16(message, 0);
  return true;
}

bool ReadName(std::span<const uint8_t> message, size_t* offset, std::string* name, std::string* error) {
  size_t at = *offset;
  size_t end = 0;  // where the name ends in place (after its first pointer, or after the root)
  bool jumped = false;
  size_t length = 1;  // wire length of the expanded name, root included
  // Every pointer must go strictly backwards from the label run that holds it: a loop can then never close,
  // and the walk visits each byte at most once.
  size_t limit = at;
  for (;;) {
    if (at >= message.size()) return Fail(error, "dns: name runs past the end of the message");
    uint8_t len = message[at];
    if ((len & 0xc0) == 0xc0) {
      if (at + 1 >= message.size()) return Fail(error, "dns: truncated compression pointer");
      size_t target = static_cast<size_t>(len & 0x3f) << 8 | message[at + 1];
      if (!jumped) end = at + 2;
      if (target >= limit) return Fail(error, "dns: compression pointer does not point backwards");
      jumped = true;
      at = target;
      limit = target;
      continue;
    }
    if ((len & 0xc0) != 0) return Fail(error, "dns: unknown label type");
    if (len == 0) {
      if (!jumped) end = at + 1;
      break;
    }
    length += len + 1;
    if (length > kMaxNameLength) return Fail(error, "dns: name longer than 255 bytes");
    if (at + 1 + len > message.size()) return Fail(error, "dns: label runs past the end of the message");
    if (name) {
      name->append(reinterpret_cast<const char*>(message.data()) + at + 1, len);
      name->push_back('.');
    }
    at += 1 + len;
  }
  if (name && length == 1) name->push_back('.');
  *offset = end;
  return true;
}

bool ParseAnswer(std::span<const uint8_t> message, Answer* answer, std::string* error) {
  *answer = Answer{};
  if (message.size() < kHeaderSize) return Fail(error, "dns: message shorter than its header");
  answer->id = Get16(message, 0);
  const uint16_t flags = Get16(message, 2);
  answer->response = flags & 0x8000;
  answer->truncated = flags & 0x0200;
  answer->rcode = flags & 0x000f;
  const uint16_t qdcount = Get16(message, 4);
  const uint16_t ancount = Get16(message, 6);

  size_t at = kHeaderSize;
  for (uint16_t i = 0; i < qdcount; ++i) {
    if (!ReadName(message, &at, nullptr, error)) return false;
    if (at + 4 > message.size()) return Fail(error, "dns: truncated question");
    at += 4;
  }
  for (uint16_t i = 0; i < ancount; ++i) {
    if (!ReadName(message, &at, nullptr, error)) return false;
    if (at + 10 > message.size()) return Fail(error, "dns: truncated resource record");
    const uint16_t type = Get16(message, at);
    const uint16_t rdlength = Get16(message, at + 8);
    at += 10;
    if (at + rdlength > message.size()) return Fail(error, "dns: resource record data runs past the end");
    const size_t rdataEnd = at + rdlength;
    if (type == kTypeA) {
      if (rdlength != 4) return Fail(error, "dns: A record data is not 4 bytes");
      std::array<uint8_t, 4> a;
      for (size_t k = 0; k < 4; ++k) a[k] = message[at + k];
      if (!answer->firstA) answer->firstA = a;
      answer->a.push_back(a);
    } else if (type == kTypeCNAME) {
      size_t nameAt = at;
      if (!ReadName(message.first(rdataEnd), &nameAt, nullptr, error)) return false;
      if (nameAt != rdataEnd) return Fail(error, "dns: CNAME data length does not match its name");
    }
    at = rdataEnd;
  }
  return true;
}

std::string RcodeToString(int rcode) {
  static constexpr const char* kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE", "DSOTYPENI"};
  if (rcode >= 0 && rcode < static_cast<int>(std::size(kNames))) return kNames[rcode];
  return "RCODE" + std::to_string(rcode);
}

}  // namespace tarv::util::network::dns
