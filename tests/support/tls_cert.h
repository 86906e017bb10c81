// A self-signed certificate and key (PEM files) for TLS tests, made with OpenSSL: an EC key (P-256 unless asked
// otherwise) and a certificate for the given name with subject alternative names DNS:<name>, IP:127.0.0.1 and IP:::1.
#pragma once

#include <string>

namespace tarv::test {

struct TestCert {
  std::string certFile;
  std::string keyFile;
};

// Writes <dir>/<stem>.crt and <dir>/<stem>.key; throws on failure.
TestCert MakeSelfSignedCert(const std::string& dir, const std::string& name = "localhost",
                            const std::string& stem = "test", long validSeconds = 3600L * 24 * 30,
                            const std::string& curve = "P-256");

// Writes the key of `keyFile` to `path` encrypted with `passphrase` (PKCS#8, AES-256-CBC); returns `path`.
std::string WritePassphraseProtectedKey(const std::string& keyFile, const std::string& path,
                                        const std::string& passphrase);

}  // namespace tarv::test
