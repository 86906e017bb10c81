/*
 * Converts panel values for the servers: a Mbit/s rate to bytes per second, and a password to the
 * hex digest text trojan authentication uses.
 */
#include "panel/paneldata/paneldata.h"

#include <cmath>

#include <openssl/evp.h>

namespace tarv::panel::paneldata {

int64_t MbpsToBytesPerSecond(double mbps) {
  // Written as a negation so that NaN gives 0 too.
  if (!(mbps > 0)) return 0;
  // 1024 * 1024 / 8 = 131072, so 0.5 Mbit/s gives 65536.
  double bytes = std::trunc(mbps * 131072.0);
  // Absurd rates saturate instead of overflowing; they are unlimited in practice.
  if (bytes >= 9.2e18) return INT64_MAX;
  return static_cast<int64_t>(bytes);
}

std::string PasswordToTrojanAuthStr(const std::string& password) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(password.data(), password.size(), digest, &len, EVP_sha224(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

}  // namespace tarv::panel::paneldata
