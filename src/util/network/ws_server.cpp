// HTTP serving, routing and the WebSocket upgrade; with ws_buffer.cpp the only files that instantiate Beast.
#include "util/network/ws_server.h"

#include <ctime>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "util/network/ws_stream.h"

namespace tarv::util::network {

using boost::system::error_code;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Failures come back as an error_code in the awaited tuple instead of a thrown exception, so
// ServeConn tests each result itself.
constexpr auto kTuple = net::as_tuple(net::use_awaitable);
constexpr size_t kHeaderLimit = 64 * 1024;
constexpr size_t kBodyLimit = 1024 * 1024;

bool IEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether a comma-separated header value lists `token` (case-insensitive).
bool HasToken(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade" the first piece fails, 11 characters are dropped, and " Upgrade"
  // matches once trimmed. Without a comma, substr takes the whole rest and the loop ends after
  // that piece.
  while (!value.empty()) {
    size_t comma = value.find(',');
    if (IEquals(TrimOws(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

// The host[:port] of an Origin URL such as "https://example.com:8443/x"; empty when it has none.
std::string_view OriginHost(std::string_view origin) {
  size_t scheme = origin.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = origin.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  return rest;
}

// The checks a WebSocket server makes before upgrading, with the status that refuses the request.
std::optional<http::status> CheckUpgrade(const WsRequest& req, const WsUpgradeOptions& options) {
  // The order picks the status when several checks fail: a POST without upgrade headers gets 400,
  // one with them gets 405.
  if (!HasToken(req[http::field::connection], "upgrade")) return http::status::bad_request;
  if (!HasToken(req[http::field::upgrade], "websocket")) return http::status::bad_request;
  if (req.method() != http::verb::get) return http::status::method_not_allowed;
  if (!HasToken(req[http::field::sec_websocket_version], "13")) return http::status::bad_request;
  if (options.checkSameOrigin) {
    std::string_view origin = req[http::field::origin];
    // The comparison is textual and includes the port. An Origin without "://", such as "null",
    // yields an empty host and is refused against any non-empty Host.
    if (!origin.empty() && !IEquals(OriginHost(origin), req[http::field::host])) return http::status::forbidden;
  }
  if (req[http::field::sec_websocket_key].size() != 24) return http::status::bad_request;  // base64 of 16 bytes
  return std::nullopt;
}

std::string HttpDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  // gmtime_r fills the caller's tm, whereas gmtime shares one static result between threads.
  gmtime_r(&now, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// A plain-text answer in the form the standard HTTP server gives its errors.
http::response<http::string_body> TextResponse(const WsRequest& req, http::status status, std::string body) {
  http::response<http::string_body> res(status, req.version());
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.set("X-Content-Type-Options", "nosniff");
  res.set(http::field::date, HttpDate());
  res.body() = std::move(body);
  res.keep_alive(req.keep_alive());
  // Derives Content-Length from the body, so it has to follow the body assignment; a client on a
  // kept-alive connection needs that length to find the end of the answer.
  res.prepare_payload();
  return res;
}

// Loops over requests on one connection until an error, an answer without keep-alive, or a
// successful upgrade. Both shared pointers are held by value in the coroutine frame, which keeps
// the connection and the matched route alive across every co_await.
net::awaitable<void> ServeConn(std::shared_ptr<Conn> conn, std::shared_ptr<const HttpRouter> router) {
  ConnStream stream(conn);
  // Lives outside the loop because a read may take in bytes beyond the current request; the next
  // pass parses those first.
  beast::flat_buffer buffer;
  for (;;) {
    // The standard HTTP server waits for a request without limit; an idle client is dropped after the
    // connection deadline instead, like every other wait on a client.
    conn->SetDeadline(Clock::now() + Timeouts().io.load());
    // A parser handles one message, so each pass needs a new one. Exceeding either limit surfaces
    // as ec and closes the connection without an answer.
    http::request_parser<http::string_body> parser;
    parser.header_limit(kHeaderLimit);
    parser.body_limit(kBodyLimit);
    auto [ec, n] = co_await http::async_read(stream, buffer, parser, kTuple);
    if (ec) {
      conn->Close();
      co_return;
    }
    WsRequest req = parser.release();
    std::string_view target = req.target();
    const HttpRouter::Route* route = router->Match(target.substr(0, target.find('?')));

    std::optional<http::response<http::string_body>> refusal;
    if (!route) {
      refusal = TextResponse(req, http::status::not_found, "404 page not found\n");
    } else if (auto status = CheckUpgrade(req, route->options)) {
      refusal = TextResponse(req, *status, std::string(http::obsolete_reason(*status)) + "\n");
      refusal->set(http::field::sec_websocket_version, "13");
    }
    if (refusal) {
      auto [wec, wn] = co_await http::async_write(stream, *refusal, kTuple);
      if (wec || !refusal->keep_alive()) {
        conn->Close();
        co_return;
      }
      continue;
    }

    auto limit = route->options.handshakeTimeout != Clock::duration::zero() ? route->options.handshakeTimeout
                                                                            : Timeouts().io.load();
    conn->SetDeadline(Clock::now() + limit);
    // Bytes the client sent after its request belong to the WebSocket stream.
    auto rest = buffer.data();
    // The span points into buffer, so the bytes are handed back before they are consumed. ws reads
    // from conn and would never see what stayed in buffer.
    conn->Unread(std::span<const uint8_t>(static_cast<const uint8_t*>(rest.data()), rest.size()));
    buffer.consume(buffer.size());

    WsStream ws(ConnStream{conn});
    ws.auto_fragment(false);  // one write, one frame
    ws.read_message_max(0);   // the stream is unbounded; messages are read piecewise
    ws.set_option(
        websocket::stream_base::decorator([](websocket::response_type& res) { res.erase(http::field::server); }));
    // Passing the parsed request makes Beast answer it rather than read another one from the
    // stream.
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) {
      conn->Close();
      co_return;
    }
    // Lifts the handshake limit, which would otherwise still be running while the handler uses the
    // connection.
    conn->SetDeadline(Clock::time_point::max());
    bool proxy = conn->ViaProxyProtocol();
    auto wsBuffer =
        std::make_shared<WSBuffer>(std::make_unique<WSBuffer::Impl>(std::move(ws), std::move(req), conn, proxy));
    co_await route->handler(std::move(wsBuffer));
    co_return;
  }
}

}  // namespace

// The time-out is read when the options are built, while the zero in VLESS() makes ServeConn read
// Timeouts().io anew at each upgrade.
WsUpgradeOptions WsUpgradeOptions::VMess() { return {Timeouts().wsHandshake.load(), false}; }
WsUpgradeOptions WsUpgradeOptions::VLESS() { return {Clock::duration::zero(), true}; }

void HttpRouter::Handle(std::string pattern, WsUpgradeOptions options, WsHandler handler) {
  // Replacing in place keeps patterns unique, so two different routes of equal length can't both
  // match one path in Match.
  for (auto& r : routes_) {
    if (r.pattern == pattern) {
      r.options = options;
      r.handler = std::move(handler);
      return;
    }
  }
  routes_.push_back({std::move(pattern), options, std::move(handler)});
}

// With "/" and "/ws" registered, "/ws" hits both and the longer pattern wins, while "/ws/a" hits
// only "/". The pattern "/a/" does not cover "/a". The result points into routes_, so a later
// Handle may invalidate it.
const HttpRouter::Route* HttpRouter::Match(std::string_view path) const {
  const Route* best = nullptr;
  for (auto& r : routes_) {
    bool subtree = !r.pattern.empty() && r.pattern.back() == '/';
    bool hit = subtree ? path.starts_with(r.pattern) : path == r.pattern;
    if (hit && (!best || r.pattern.size() > best->pattern.size())) best = &r;
  }
  return best;
}

Listener::Handler ServeHttp(std::shared_ptr<const HttpRouter> router) {
  return [router](std::shared_ptr<Conn> conn) { return ServeConn(std::move(conn), router); };
}

}  // namespace tarv::util::network
