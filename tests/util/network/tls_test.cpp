// Session tickets of the TLS listeners, seen on the wire: a client that can resume gets one ticket per handshake
// and resumes with it; a client that cannot (Debian's `v2ray`, whose Go TLS offers no resumption mode) gets none
// and is served as before.
#include "util/network/tls.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include "loopback_helpers.h"
#include "support/mailbox.h"
#include "support/process.h"
#include "support/socks5_client.h"
#include "support/temp_dir.h"
#include "support/tls_cert.h"

namespace tarv::util::network {
namespace {

using namespace std::chrono_literals;
using test::LoopbackServer;

// Counts the NewSessionTicket messages the server writes, through OpenSSL's message callback.
std::atomic<int> g_ticketsSent{0};

void CountTickets(int write, int, int contentType, const void* buf, size_t len, SSL*, void*) {
  if (write && contentType == SSL3_RT_HANDSHAKE && len > 0 &&
      static_cast<const uint8_t*>(buf)[0] == SSL3_MT_NEWSESSION_TICKET) {
    ++g_ticketsSent;
  }
}

std::shared_ptr<const TlsContext> CountingTls(const test::TempDir& dir) {
  auto cert = test::MakeSelfSignedCert(dir.path());
  auto tls = TlsContext::Create(cert.certFile, cert.keyFile, {});
  if (!tls) throw std::runtime_error(tls.error());
  SSL_CTX_set_msg_callback((*tls)->native(), &CountTickets);
  return *tls;
}

// An echo of the first bytes a client sends; each connection reports what it read.
LoopbackServer::Body Echo(test::Mailbox<std::string>& got) {
  return [&got](std::shared_ptr<TCPBuffer> buf) -> net::awaitable<void> {
    uint8_t b[64];
    auto r = co_await buf->Read(b);
    got.Put(std::string(b, b + r.n));
    if (r.n > 0) co_await buf->Write(std::span<const uint8_t>(b, r.n));
  };
}

// One blocking OpenSSL client connection: handshake (offering `session` when given), "ping" echoed, clean close.
// Returns whether the session was resumed; tickets received go to *latest, the key exchange's group to *group.
bool PingOverTls(SSL_CTX* ctx, uint16_t port, SSL_SESSION* session, SSL_SESSION** latest, int* group = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  SSL_set_app_data(ssl, latest);
  if (session) SSL_set_session(ssl, session);
  EXPECT_EQ(SSL_connect(ssl), 1);
  if (group) *group = SSL_get_negotiated_group(ssl);
  char back[4] = {};
  EXPECT_EQ(SSL_write(ssl, "ping", 4), 4);
  EXPECT_EQ(SSL_read(ssl, back, sizeof back), 4);  // the tickets come before the echo
  EXPECT_EQ(std::string(back, 4), "ping");
  const bool reused = SSL_session_reused(ssl) == 1;
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(fd);
  return reused;
}

TEST(TlsContext, OneTicketForAClientThatResumes) {
  test::TempDir dir;
  test::Mailbox<std::string> got;
  LoopbackServer server(Echo(got), false, CountingTls(dir));

  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(ctx.get(), SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_sess_set_new_cb(ctx.get(), [](SSL* ssl, SSL_SESSION* s) {
    auto* latest = static_cast<SSL_SESSION**>(SSL_get_app_data(ssl));
    if (*latest) SSL_SESSION_free(*latest);
    *latest = s;
    return 1;  // keeps the reference
  });

  SSL_SESSION* latest = nullptr;
  g_ticketsSent = 0;
  EXPECT_FALSE(PingOverTls(ctx.get(), server.port(), nullptr, &latest));
  EXPECT_EQ(g_ticketsSent, 1);
  ASSERT_NE(latest, nullptr);
  ASSERT_EQ(SSL_SESSION_is_resumable(latest), 1);

  SSL_SESSION* first = latest;
  SSL_SESSION_up_ref(first);
  EXPECT_TRUE(PingOverTls(ctx.get(), server.port(), first, &latest));
  EXPECT_EQ(g_ticketsSent, 2);  // and a fresh one with the resumption
  EXPECT_NE(latest, first);
  SSL_SESSION_free(first);
  SSL_SESSION_free(latest);
  EXPECT_EQ(got.Take(), "ping");
  EXPECT_EQ(got.Take(), "ping");
}

TEST(TlsContext, NoTicketForAClientThatCannotResume) {
  test::TempDir dir;
  test::Mailbox<std::string> got;
  LoopbackServer server(Echo(got), false, CountingTls(dir));

  // v2ray's VLESS outbound over TLS: the server side only needs to see its first bytes arrive.
  const uint16_t socks = test::FreeTcpPort();
  const std::string config =
      dir.Write("v2ray.json",
                R"({"log":{"loglevel":"warning"},"inbounds":[{"listen":"127.0.0.1","port":)" + std::to_string(socks) +
                    R"(,"protocol":"socks","settings":{"auth":"noauth"}}],"outbounds":[{"protocol":"vless","settings":)"
                    R"({"vnext":[{"address":"127.0.0.1","port":)" +
                    std::to_string(server.port()) +
                    R"(,"users":[{"id":"b831381d-6324-4d53-ad4f-8cda48b30811","encryption":"none"}]}]},)"
                    R"("streamSettings":{"network":"tcp","security":"tls","tlsSettings":{"allowInsecure":true,)"
                    R"("serverName":"localhost"}}}]})");
  auto v2ray = test::Process::Start({.path = "/usr/bin/v2ray", .args = {"-config", config}});
  ASSERT_TRUE(test::WaitForTcpPort(socks)) << v2ray->Stdout() << v2ray->Stderr();

  g_ticketsSent = 0;
  test::Socks5Stream s(socks, "127.0.0.2", 9);
  ASSERT_TRUE(s.Write("hello"));
  auto first = got.Take(10s);
  ASSERT_TRUE(first) << v2ray->Stdout() << v2ray->Stderr();
  EXPECT_FALSE(first->empty());  // the handshake went through
  EXPECT_EQ(g_ticketsSent, 0);
}

// The key exchange, as OpenSSL clients with different group lists get it: X25519 or P-256 whenever the client
// lists one, at once when it sent a share for one, after one HelloRetryRequest (a second ServerHello) when its
// share was for a slow group; a client listing only slow groups is still served with what it offers.
std::atomic<int> g_serverHellos{0};

void CountServerHellos(int write, int, int contentType, const void* buf, size_t len, SSL*, void*) {
  if (write && contentType == SSL3_RT_HANDSHAKE && len > 0 && static_cast<const uint8_t*>(buf)[0] == SSL3_MT_SERVER_HELLO)
    ++g_serverHellos;
}

TEST(TlsContext, KeyExchangeTakesAFastGroupTheClientLists) {
  test::TempDir dir;
  test::Mailbox<std::string> got;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  auto tls = TlsContext::Create(cert.certFile, cert.keyFile, {});
  ASSERT_TRUE(tls) << tls.error();
  SSL_CTX_set_msg_callback((*tls)->native(), &CountServerHellos);
  LoopbackServer server(Echo(got), false, *tls);

  struct Case {
    const char* groups;  // the client's, most preferred first; its key share is for the first
    int maxVersion;
    int negotiated;
    int serverHellos;
  };
  const Case cases[] = {
      {"P-384:P-521:P-256:X25519", TLS1_3_VERSION, NID_X25519, 2},
      {"P-384:P-256", TLS1_3_VERSION, NID_X9_62_prime256v1, 2},
      {"P-256:X25519", TLS1_3_VERSION, NID_X9_62_prime256v1, 1},
      {"X25519:P-384", TLS1_3_VERSION, NID_X25519, 1},
      {"P-384", TLS1_3_VERSION, NID_secp384r1, 1},
      {"P-384:P-256", TLS1_2_VERSION, NID_X9_62_prime256v1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.groups) + (c.maxVersion == TLS1_2_VERSION ? " TLS 1.2" : " TLS 1.3"));
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), c.groups), 1);
    SSL_CTX_set_max_proto_version(ctx.get(), c.maxVersion);
    g_serverHellos = 0;
    int negotiated = NID_undef;
    SSL_SESSION* latest = nullptr;
    EXPECT_FALSE(PingOverTls(ctx.get(), server.port(), nullptr, &latest, &negotiated));
    if (latest) SSL_SESSION_free(latest);
    EXPECT_EQ(negotiated, c.negotiated) << OBJ_nid2sn(negotiated);
    EXPECT_EQ(g_serverHellos, c.serverHellos);
    EXPECT_EQ(got.Take(), "ping");
  }
}

// A certificate on a curve the key exchange is narrowed away from (P-384, as many CAs issue) still serves both
// TLS 1.2 clients, whose ECDSA signature is tied to the certificate's curve, and TLS 1.3 ones.
TEST(TlsContext, P384CertificateServesClientsNarrowedToAFastGroup) {
  test::TempDir dir;
  test::Mailbox<std::string> got;
  const auto cert = test::MakeSelfSignedCert(dir.path(), "localhost", "p384", 3600L * 24, "P-384");
  auto tls = TlsContext::Create(cert.certFile, cert.keyFile, {});
  ASSERT_TRUE(tls) << tls.error();
  LoopbackServer server(Echo(got), false, *tls);
  for (const int version : {TLS1_2_VERSION, TLS1_3_VERSION}) {
    SCOPED_TRACE(version == TLS1_2_VERSION ? "TLS 1.2" : "TLS 1.3");
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    ASSERT_EQ(SSL_CTX_set1_groups_list(ctx.get(), "P-384:X25519:P-256"), 1);
    SSL_CTX_set_max_proto_version(ctx.get(), version);
    int negotiated = NID_undef;
    SSL_SESSION* latest = nullptr;
    EXPECT_FALSE(PingOverTls(ctx.get(), server.port(), nullptr, &latest, &negotiated));
    if (latest) SSL_SESSION_free(latest);
    EXPECT_EQ(negotiated, NID_X25519) << OBJ_nid2sn(negotiated);
    EXPECT_EQ(got.Take(), "ping");
  }
}

// A key protected by a pass phrase is refused at once and named: no prompt is ever opened for it (a service
// has nobody at its terminal, and one at a terminal would wait forever).
TEST(TlsContext, PassphraseProtectedKeyIsRefusedWithoutAPrompt) {
  test::TempDir dir;
  const auto cert = test::MakeSelfSignedCert(dir.path());
  const std::string locked = test::WritePassphraseProtectedKey(cert.keyFile, dir / "locked.key", "words");
  auto tls = TlsContext::Create(cert.certFile, locked, {});
  ASSERT_FALSE(tls);
  EXPECT_EQ(tls.error(), "load key " + locked + ": the key is protected by a pass phrase");
}

}  // namespace
}  // namespace tarv::util::network
