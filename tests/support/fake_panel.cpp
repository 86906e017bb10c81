/*
 * Runs a small HTTP/1.1 server whose replies are scripted by method and path. acceptLoop gives
 * each connection its own thread; serve reads a request there, records it, wakes WaitFor, picks a
 * reply through replyFor and sends it, looping while the connection stays usable. Scripts,
 * recorded requests and the connection lists share mu_, and cv_ signals both new requests and
 * stopping. Stop has to end the accept thread first, then unblock and join the connection threads,
 * before it closes the listening and wake descriptors.
 */
#include "support/fake_panel.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <stdexcept>

#include <boost/json.hpp>

namespace tarv::test {
namespace {

// The length test comes first because std::equal reads as many characters from b as a holds. The
// unsigned char casts keep bytes above 127 from reaching std::tolower as negative values, which is
// undefined.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return std::string(s);
}

// Decodes form text: '+' becomes a space and %XX one byte, so "x+y%2B" gives "x y+". A '%' without
// two hex digits after it is kept as it stands.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
               std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    default:
      return "Status";
  }
}

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a SIGPIPE
    // that could end the test process. send may take only part of the data, hence the loop.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads one request from fd into req, with buf holding bytes already received. False on close or junk.
bool ReadRequest(int fd, std::string& buf, RecordedRequest& req) {
  char chunk[4096];
  size_t end;
  while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > (1u << 20)) return false;
  }
  std::string_view head(buf.data(), end);
  size_t lineEnd = head.find("\r\n");
  std::string_view requestLine = head.substr(0, lineEnd);
  // The target lies between the first and last space: in "GET /a?x=1 HTTP/1.1" they are at 3 and
  // 10, so it is the 6 characters "/a?x=1", split into path "/a" and query "x=1".
  size_t sp1 = requestLine.find(' ');
  size_t sp2 = requestLine.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return false;
  req = RecordedRequest{};
  req.Method = std::string(requestLine.substr(0, sp1));
  std::string_view target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  size_t qm = target.find('?');
  req.Path = std::string(target.substr(0, qm));
  if (qm != std::string_view::npos) req.Query = std::string(target.substr(qm + 1));
  req.QueryValues = DecodeUrlValues(req.Query);

  size_t contentLength = 0;
  std::string_view rest = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    size_t e = rest.find("\r\n");
    std::string_view line = rest.substr(0, e);
    rest = e == std::string_view::npos ? std::string_view() : rest.substr(e + 2);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    req.Headers.emplace_back(std::string(line.substr(0, colon)), Trim(line.substr(colon + 1)));
    if (EqualFold(req.Headers.back().first, "Content-Length")) {
      contentLength = std::stoul(req.Headers.back().second);
    }
  }
  // head and the views cut from it point into buf, so this erase must come after the fields are
  // copied out. What stays is the start of the body, and perhaps of a later request.
  buf.erase(0, end + 4);
  // A client that sent this header may hold its body back until it gets the interim reply; none is
  // needed when the whole body is already here.
  if (EqualFold(req.Header("Expect"), "100-continue") && buf.size() < contentLength) {
    if (!SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n")) return false;
  }
  while (buf.size() < contentLength) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<size_t>(n));
  }
  // Bytes past contentLength stay in buf for the next call, so pipelined requests are kept apart.
  req.Body = buf.substr(0, contentLength);
  buf.erase(0, contentLength);
  return true;
}

}  // namespace

// Splits on '&' and '=' before unescaping, so an encoded separator such as %26 stays inside its
// value. "a=1&a=2&b" gives a -> {"1", "2"} and b -> {""}; empty pairs are skipped.
std::map<std::string, std::vector<std::string>> DecodeUrlValues(std::string_view q) {
  std::map<std::string, std::vector<std::string>> out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    out[Unescape(pair.substr(0, eq))].push_back(eq == std::string_view::npos ? "" : Unescape(pair.substr(eq + 1)));
  }
  return out;
}

std::string RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) return v;
  }
  return "";
}

std::vector<std::string> RecordedRequest::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : Headers) {
    if (EqualFold(k, name)) out.push_back(v);
  }
  return out;
}

std::string RecordedRequest::ToString() const {
  std::string out = Method + " " + Path + (Query.empty() ? "" : "?" + Query) + "\n";
  for (const auto& [k, v] : Headers) out += k + ": " + v + "\n";
  out += "\n" + Body;
  return out;
}

FakePanel::FakePanel() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listenFd_ < 0) throw std::runtime_error("fake panel: socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    ::close(listenFd_);
    throw std::runtime_error(std::string("fake panel: bind/listen failed: ") + std::strerror(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  if (::pipe2(wakeFd_, O_CLOEXEC) != 0) {
    ::close(listenFd_);
    throw std::runtime_error("fake panel: pipe failed");
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

FakePanel::~FakePanel() { Stop(); }

std::string FakePanel::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

Reply FakePanel::Json(std::string body, int status) {
  Reply r;
  r.Status = status;
  r.Body = std::move(body);
  return r;
}

Reply FakePanel::Text(std::string body, int status) {
  Reply r = Json(std::move(body), status);
  r.ContentType = "text/html; charset=utf-8";
  return r;
}

Reply FakePanel::Redirect(std::string location, int status) {
  Reply r;
  r.Status = status;
  r.ContentType = "text/html; charset=utf-8";
  r.Headers.emplace_back("Location", std::move(location));
  return r;
}

void FakePanel::On(const std::string& method, const std::string& path, Reply reply) {
  On(method, path, Handler([reply](const RecordedRequest&) { return reply; }));
}

void FakePanel::On(const std::string& method, const std::string& path, Handler handler) {
  std::lock_guard lock(mu_);
  standing_[{method, path}] = std::move(handler);
}

void FakePanel::Once(const std::string& method, const std::string& path, Reply reply) {
  std::lock_guard lock(mu_);
  once_[{method, path}].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakePanel::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakePanel::Requests(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.Method == method && r.Path == path) out.push_back(r);
  }
  return out;
}

size_t FakePanel::Count(const std::string& method, const std::string& path) const {
  return Requests(method, path).size();
}

// Works on the copies that Requests returns, so mu_ is not held while the bodies are parsed.
// Reports of (10, 20) and (5, 0) for user 1 add up to (15, 20).
std::map<int64_t, std::pair<int64_t, int64_t>> FakePanel::ReportedTraffic() const {
  std::map<int64_t, std::pair<int64_t, int64_t>> sums;
  for (const auto& req : Requests("POST", "/mod_mu/users/traffic")) {
    const boost::json::value body = boost::json::parse(req.Body);
    for (const auto& row : body.at("data").as_array()) {
      auto& s = sums[row.at("user_id").as_int64()];
      s.first += row.at("u").as_int64();
      s.second += row.at("d").as_int64();
    }
  }
  return sums;
}

void FakePanel::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

std::optional<RecordedRequest> FakePanel::WaitFor(const std::string& method, const std::string& path,
                                                  std::chrono::milliseconds timeout, size_t n) const {
  std::unique_lock lock(mu_);
  std::optional<RecordedRequest> found;
  // The list is rescanned from the start on each wake, so a request recorded before the call
  // counts too. The match is copied under the lock, as the vector may grow or be cleared
  // afterwards.
  cv_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const auto& r : requests_) {
      if (r.Method == method && r.Path == path && ++seen == n) {
        found = r;
        return true;
      }
    }
    return false;
  });
  return found;
}

// The exchange lets just the first caller do the shutdown; a later one returns at once, even if
// the first is still joining.
void FakePanel::Stop() {
  if (stopping_.exchange(true)) return;
  [[maybe_unused]] auto n = ::write(wakeFd_[1], "x", 1);
  if (acceptThread_.joinable()) acceptThread_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    // shutdown makes a recv or send blocked in serve return, while the descriptor itself stays
    // open for serve to close.
    for (int fd : connFds_) ::shutdown(fd, SHUT_RDWR);
    threads.swap(connThreads_);
  }
  // Because mu_ was taken after stopping_ was set, a thread in waitOrStop has either seen the flag
  // or is already waiting, so this wake-up is not missed.
  cv_.notify_all();
  // Joined without mu_, because the serve threads take it on their way out.
  for (auto& t : threads) t.join();
  ::close(listenFd_);
  ::close(wakeFd_[0]);
  ::close(wakeFd_[1]);
}

void FakePanel::acceptLoop() {
  while (!stopping_) {
    pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
    if (::poll(p, 2, 1000) <= 0 || !(p[0].revents & POLLIN)) continue;
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    if (stopping_) {
      ::close(fd);
      break;
    }
    connFds_.push_back(fd);
    connThreads_.emplace_back([this, fd] { serve(fd); });
  }
}

// Returns true if the delay ran out and false if the panel is stopping. A zero d waits for the
// stop alone, which is why serve skips the call for a zero Delay but not for a zero HangFor.
bool FakePanel::waitOrStop(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  if (d.count() == 0) {
    cv_.wait(lock, [&] { return stopping_.load(); });
  } else {
    cv_.wait_for(lock, d, [&] { return stopping_.load(); });
  }
  return !stopping_;
}

// Queued one-time replies go first, then the standing handler, then the 404. The handler runs with
// mu_ held, so it must not call members that lock it, such as On or Requests, or it would
// deadlock.
Reply FakePanel::replyFor(const RecordedRequest& req) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(req.Method, req.Path);
  if (auto it = once_.find(key); it != once_.end() && !it->second.empty()) {
    Reply r = std::move(it->second.front());
    it->second.pop_front();
    return r;
  }
  if (auto it = standing_.find(key); it != standing_.end()) return it->second(req);
  return Text("404 page not found", 404);
}

void FakePanel::serve(int fd) {
  std::string buf;
  RecordedRequest req;
  while (!stopping_ && ReadRequest(fd, buf, req)) {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    // The request is published before the reply is chosen, so WaitFor can return while the client
    // is still waiting for its answer.
    cv_.notify_all();
    Reply reply = replyFor(req);
    if (reply.Delay.count() > 0 && !waitOrStop(reply.Delay)) break;
    if (reply.Hang) {
      waitOrStop(reply.HangFor);
      break;
    }
    if (reply.CloseWithoutReply) break;
    std::string head = "HTTP/1.1 " + std::to_string(reply.Status) + " " + Reason(reply.Status) + "\r\n";
    if (!reply.ContentType.empty()) head += "Content-Type: " + reply.ContentType + "\r\n";
    head += "Content-Length: " + std::to_string(reply.Body.size()) + "\r\n";
    for (const auto& [k, v] : reply.Headers) head += k + ": " + v + "\r\n";
    head += "\r\n";
    std::string_view body = reply.Body;
    // Content-Length above already gives the full size, so a 10-byte body is announced as 10 and
    // sent as 5; the close that follows shows the client the cut.
    if (reply.TruncateBody) body = body.substr(0, body.size() / 2);
    head.append(body);  // one write: a second small one would wait for a delayed ACK
    if (!SendAll(fd, head) || reply.TruncateBody) break;
    if (EqualFold(req.Header("Connection"), "close")) break;
  }
  {
    // Taken off the list before the close, so Stop cannot shut down a descriptor number that the
    // system has since given to something else.
    std::lock_guard lock(mu_);
    connFds_.erase(std::remove(connFds_.begin(), connFds_.end(), fd), connFds_.end());
  }
  ::close(fd);
}

}  // namespace tarv::test
