#include "util/network/tls.h"

#include <algorithm>

#include <fmt/format.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>

#include "util/config/config.h"
#include "util/helpers.h"
#include "util/text_result.h"

namespace tarv::util::network {

namespace {
constexpr unsigned char kPskDheKe = 1;  // psk_dhe_ke in psk_key_exchange_modes
// The key-exchange groups OpenSSL computes with code of their own (IANA codes). X25519 costs the least (no check
// of the client's key beyond the exchange itself), P-256 about twice as much; P-384 and P-521 go through
// OpenSSL's generic arithmetic, about 2 ms of CPU for the key share and the check of the client's key, twenty
// times the rest of the handshake.
constexpr uint16_t kX25519 = 0x001d;
constexpr uint16_t kP256 = 0x0017;

int FastGroupNid(uint16_t group) {
  return group == kX25519 ? NID_X25519 : group == kP256 ? NID_X9_62_prime256v1 : NID_undef;
}

// A client that lists X25519 or P-256 among its groups gets one of them, even when it prefers a slower group (a
// system-wide OpenSSL setting can put P-384 first): this connection's groups are narrowed to the fast ones it
// lists. A TLS 1.3 client that sent a key share for one of them is served with it at once; one whose shares
// are all for other groups is asked for X25519 (else P-256) by a HelloRetryRequest, one round trip more. A
// client that lists neither keeps what it offered.
void PreferFastGroups(SSL* ssl) {
  const unsigned char* ext = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &ext, &len) != 1 || len < 2) return;
  const size_t listed = std::min<size_t>(size_t(ext[0]) << 8 | ext[1], len - 2) / 2;
  int fast[2];
  size_t count = 0;
  bool other = false;
  for (size_t i = 0; i < listed; ++i) {
    const int nid = FastGroupNid(uint16_t(ext[2 + 2 * i] << 8 | ext[3 + 2 * i]));
    if (nid == NID_undef) {
      other = true;
    } else if (std::find(fast, fast + count, nid) == fast + count) {
      fast[count++] = nid;
    }
  }
  if (count == 0 || !other) return;
  // The key shares: a list of (group, key length, key).
  bool fastShare = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_key_share, &ext, &len) == 1 && len >= 2) {
    const size_t end = std::min<size_t>(2 + (size_t(ext[0]) << 8 | ext[1]), len);
    for (size_t at = 2; at + 4 <= end; at += 4 + (size_t(ext[at + 2]) << 8 | ext[at + 3])) {
      fastShare |= FastGroupNid(uint16_t(ext[at] << 8 | ext[at + 1])) != NID_undef;
    }
  }
  if (!fastShare && count == 2 && fast[1] == NID_X25519) std::swap(fast[0], fast[1]);
  SSL_set1_groups(ssl, fast, long(fastShare ? count : 1));
}
}  // namespace

TlsContext::TlsContext() : ctx_(boost::asio::ssl::context::tls_server) {}

util::TextResult<std::shared_ptr<TlsContext>> TlsContext::Create(const std::string& certFile,
                                                                 const std::string& keyFile,
                                                                 std::vector<std::string> alpn) {
  std::shared_ptr<TlsContext> t(new TlsContext());
  boost::system::error_code ec;
  t->ctx_.use_certificate_chain_file(certFile, ec);
  if (ec) return fmt::format("load certificate {}: {}", certFile, ec.message());
  // A pass phrase is never asked for: OpenSSL's default would wait for one on the terminal, and a service has
  // nobody there. A protected key fails to load instead.
  SSL_CTX_set_default_passwd_cb(t->ctx_.native_handle(), [](char*, int, int, void*) { return -1; });
  t->ctx_.use_private_key_file(keyFile, boost::asio::ssl::context::pem, ec);
  if (ec) {
    return fmt::format("load key {}: {}", keyFile,
                       IsPassphraseProtected(keyFile) ? std::string("the key is protected by a pass phrase") : ec.message());
  }
  SSL_CTX* ctx = t->ctx_.native_handle();
  if (SSL_CTX_check_private_key(ctx) != 1)
    return fmt::format("key {} does not match certificate {}", keyFile, certFile);

  // Release idle record buffers (an idle connection then holds no 16 KiB buffers); partial writes let a
  // relay write what fits; a peer that drops the TCP connection without close_notify reads as end of stream.
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS | SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // Read as much as the socket holds: one system call for several records instead of two (header, then body)
  // for each. OpenSSL's read-ahead serves the handshake; after it a connection reads ahead through a buffer
  // of its own (Conn::ReadTlsAhead), which this setting asks for. Every read tries the buffer before waiting
  // on the socket, so nothing received is left waiting.
  SSL_CTX_set_read_ahead(ctx, 1);
  // TLS 1.3 session tickets: one per full handshake instead of OpenSSL's two, and none for a client that could
  // never use one (OnClientHello). Each ticket costs a session encoding, an encryption, a MAC and a record of its
  // own; a client that resumes gets a fresh ticket with every resumption.
  SSL_CTX_set_num_tickets(ctx, 1);
  SSL_CTX_set_client_hello_cb(ctx, &TlsContext::OnClientHello, nullptr);

  for (auto& p : alpn) {
    if (p.empty() || p.size() > 255) continue;  // not expressible on the wire
    t->alpnWire_.push_back(char(p.size()));
    t->alpnWire_ += p;
  }
  t->alpn_ = std::move(alpn);
  if (!t->alpnWire_.empty()) SSL_CTX_set_alpn_select_cb(ctx, &TlsContext::SelectAlpn, t.get());
  return t;
}

int TlsContext::SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                           unsigned int inlen, void* arg) {
  auto* self = static_cast<TlsContext*>(arg);
  unsigned char* chosen = nullptr;
  unsigned char chosenLen = 0;
  // Server preference: the first protocol of our list that the client offers.
  int r = SSL_select_next_proto(&chosen, &chosenLen, reinterpret_cast<const unsigned char*>(self->alpnWire_.data()),
                                unsigned(self->alpnWire_.size()), in, inlen);
  if (r != OPENSSL_NPN_NEGOTIATED) return SSL_TLSEXT_ERR_NOACK;
  *out = chosen;
  *outlen = chosenLen;
  return SSL_TLSEXT_ERR_OK;
}

int TlsContext::OnClientHello(SSL* ssl, int*, void*) {
  // A TLS 1.3 client can only resume with a mode it lists in psk_key_exchange_modes, and we accept only
  // psk_dhe_ke; a client that lists none (Go's, with no session cache) would discard every ticket (RFC 8446,
  // 4.2.9). TLS 1.2 tickets are not counted by this setting and stay as they are.
  const unsigned char* ext = nullptr;
  size_t len = 0;
  bool canResume = false;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_psk_kex_modes, &ext, &len) == 1 && len > 0) {
    const size_t count = std::min<size_t>(ext[0], len - 1);
    for (size_t i = 1; i <= count; ++i) canResume |= ext[i] == kPskDheKe;
  }
  if (!canResume) SSL_set_num_tickets(ssl, 0);
  PreferFastGroups(ssl);
  return SSL_CLIENT_HELLO_SUCCESS;
}

util::TextResult<std::shared_ptr<TlsContext>> LoadServerTls() {
  std::string cert = config::GetString("cert_file");
  std::string key = config::GetString("key_file");
  if (auto r = CheckCertKeyFile(cert, key); !r) {
    // An empty setting leaves a blank where the file name goes: say which key to set.
    std::string text = r.error();
    const bool certFailed = text.starts_with("Cert");
    const char* unset = certFailed ? (cert.empty() ? "cert_file" : nullptr) : (key.empty() ? "key_file" : nullptr);
    if (unset && text.ends_with("\n")) text.insert(text.size() - 1, fmt::format(" ({} is empty)", unset));
    return text;
  }
  return TlsContext::Create(cert, key, config::GetTlsAlpn());
}

}  // namespace tarv::util::network
