// libFuzzer target for the DNS answer parser and the query writer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "util/network/dns_message.h"

using namespace tarv::util::network;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> message(data, size);
  dns::Answer answer;
  std::string error;
  dns::ParseAnswer(message, &answer, &error);

  // Every name start the parser could be handed.
  for (size_t at = 0; at < size && at < 64; ++at) {
    size_t offset = at;
    std::string name;
    if (dns::ReadName(message, &offset, &name, &error)) {
      if (offset <= at || offset > size) std::abort();  // a name always moves the offset forward, inside
      if (name.size() > dns::kMaxNameLength) std::abort();
    }
  }

  // A query we build from any host text must parse back as a valid message with no answer.
  std::string host(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> query;
  if (dns::BuildQuery(0x4242, host, &query, &error)) {
    if (!dns::ParseAnswer(query, &answer, &error) || answer.id != 0x4242 || answer.firstA) std::abort();
  }
  return 0;
}
