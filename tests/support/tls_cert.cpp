#include "support/tls_cert.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace tarv::test {

namespace {
template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("MakeSelfSignedCert: ") + what);
}

void AddExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}
}  // namespace

TestCert MakeSelfSignedCert(const std::string& dir, const std::string& name, const std::string& stem, long validSeconds,
                            const std::string& curve) {
  KeyPtr key(EVP_EC_gen(curve.c_str()));
  Check(key != nullptr, "key");
  CertPtr cert(X509_new());
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), validSeconds);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* subject = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), subject);
  AddExt(cert.get(), NID_subject_alt_name, "DNS:" + name + ",IP:127.0.0.1,IP:::1");
  AddExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE");
  Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "sign");

  TestCert out{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  FILE* f = std::fopen(out.certFile.c_str(), "w");
  Check(f != nullptr, "open cert file");
  bool ok = PEM_write_X509(f, cert.get()) == 1;
  std::fclose(f);
  Check(ok, "write cert");
  f = std::fopen(out.keyFile.c_str(), "w");
  Check(f != nullptr, "open key file");
  ok = PEM_write_PrivateKey(f, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
  std::fclose(f);
  Check(ok, "write key");
  return out;
}

std::string WritePassphraseProtectedKey(const std::string& keyFile, const std::string& path,
                                        const std::string& passphrase) {
  FILE* in = std::fopen(keyFile.c_str(), "r");
  if (!in) throw std::runtime_error("cannot read " + keyFile);
  EVP_PKEY* key = PEM_read_PrivateKey(in, nullptr, nullptr, nullptr);
  std::fclose(in);
  if (!key) throw std::runtime_error("no key in " + keyFile);
  FILE* out = std::fopen(path.c_str(), "w");
  const bool written =
      out && PEM_write_PKCS8PrivateKey(out, key, EVP_aes_256_cbc(), passphrase.data(), static_cast<int>(passphrase.size()),
                                       nullptr, nullptr) == 1;
  if (out) std::fclose(out);
  EVP_PKEY_free(key);
  if (!written) throw std::runtime_error("cannot write " + path);
  return path;
}

}  // namespace tarv::test
