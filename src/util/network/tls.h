// TLS server settings shared by the TLS listeners: one certificate chain and key from PEM files and the ALPN
// list, chosen through the select callback in the listed order (the first listed protocol the client also
// offers wins; no overlap or an empty list: no ALPN). A TLS 1.3 client gets one session ticket, or none when it
// cannot resume. The key exchange uses X25519 or P-256 whenever the client lists one of them (see tls.cpp).
// Everything else stays at OpenSSL's defaults.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>

#include "util/text_result.h"

namespace tarv::util::network {

// Immutable once made; shared by a listener and the handshakes it starts (any thread).
class TlsContext {
 public:
  // Loads the PEM chain and the key (which must match); the error text names the failing file.
  static util::TextResult<std::shared_ptr<TlsContext>> Create(const std::string& certFile, const std::string& keyFile,
                                                              std::vector<std::string> alpn);
  SSL_CTX* native() const { return const_cast<boost::asio::ssl::context&>(ctx_).native_handle(); }
  const std::vector<std::string>& Alpn() const { return alpn_; }

 private:
  TlsContext();
  static int SelectAlpn(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void* arg);
  static int OnClientHello(SSL* ssl, int* alert, void* arg);

  boost::asio::ssl::context ctx_;
  std::vector<std::string> alpn_;
  std::string alpnWire_;  // length-prefixed list, the form OpenSSL matches against
};

// What every TLS server does before listening: CheckCertKeyFile on the cert_file and key_file settings
// (its error text as it stands), then loads them with the ALPN list of tls_alpn.
util::TextResult<std::shared_ptr<TlsContext>> LoadServerTls();

}  // namespace tarv::util::network
