// A fake panel web API for tests: an HTTP/1.1 server on 127.0.0.1 (ephemeral port) that answers with
// scripted replies per method and path and records every request it receives.
//
// It serves from its own threads, so a test may run the real binary against it and wait:
//
//   FakePanel panel;
//   panel.On("GET", "/mod_mu/users", FakePanel::Json(R"({"ret":1,"data":[]})"));
//   ... start the client with webapi_url = panel.BaseUrl() ...
//   auto req = panel.WaitFor("POST", "/mod_mu/users/traffic", std::chrono::seconds(5));
//   ASSERT_TRUE(req);
//   EXPECT_EQ(req->Body, R"({"data":[{"user_id":1,"u":10,"d":20}]})");
//
// Unscripted paths get 404 "404 page not found". Connections are kept alive like a real server's.
// Thread safety: every public member may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarv::test {

struct RecordedRequest {
  std::string Method;
  std::string Path;                                             // without the query
  std::string Query;                                            // raw query text as sent ("" when none)
  std::map<std::string, std::vector<std::string>> QueryValues;  // decoded
  std::vector<std::pair<std::string, std::string>> Headers;     // in the order received, names as sent
  std::string Body;

  // First value of a header (name compared case-insensitively), or "" when absent.
  std::string Header(std::string_view name) const;
  // Every value of a header, in order.
  std::vector<std::string> HeaderValues(std::string_view name) const;
  // "POST /path?query" plus the headers and body as received, for reports and failure messages.
  std::string ToString() const;
};

// A query or form body ("a=1&b=x+y") decoded: name -> values in order.
std::map<std::string, std::vector<std::string>> DecodeUrlValues(std::string_view text);

struct Reply {
  int Status = 200;
  std::string Body;
  std::string ContentType = "application/json";
  std::vector<std::pair<std::string, std::string>> Headers;  // extra header lines
  std::chrono::milliseconds Delay{0};                        // wait before answering
  // Never answer: the connection is held open until HangFor elapses (or the panel stops), then closed
  // without a reply. Zero means hold until the panel stops.
  bool Hang = false;
  std::chrono::milliseconds HangFor{0};
  bool CloseWithoutReply = false;  // close at once, no reply
  bool TruncateBody = false;       // announce the whole body, send half, close
};

class FakePanel {
 public:
  using Handler = std::function<Reply(const RecordedRequest&)>;

  FakePanel();
  ~FakePanel();
  FakePanel(const FakePanel&) = delete;
  FakePanel& operator=(const FakePanel&) = delete;

  uint16_t Port() const { return port_; }
  // "http://127.0.0.1:<port>/"
  std::string BaseUrl() const;

  // Reply helpers.
  static Reply Json(std::string body, int status = 200);
  static Reply Text(std::string body, int status = 200);
  static Reply Redirect(std::string location, int status = 302);

  // The standing reply for method + path (replaces an earlier one).
  void On(const std::string& method, const std::string& path, Reply reply);
  void On(const std::string& method, const std::string& path, Handler handler);
  // A one-time reply, used before the standing one; several queue up in order.
  void Once(const std::string& method, const std::string& path, Reply reply);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedRequest> Requests(const std::string& method, const std::string& path) const;
  size_t Count(const std::string& method, const std::string& path) const;
  void ClearRequests();
  // Upload and download per user id, summed over every SSPanel traffic report received so far.
  std::map<int64_t, std::pair<int64_t, int64_t>> ReportedTraffic() const;

  // Waits until the n-th (1-based) request to method + path has arrived and returns it, or nullopt at the
  // deadline.
  std::optional<RecordedRequest> WaitFor(const std::string& method, const std::string& path,
                                         std::chrono::milliseconds timeout, size_t n = 1) const;

  // Stops accepting, closes every connection (hanging ones too) and joins the threads. Idempotent.
  void Stop();

 private:
  void acceptLoop();
  void serve(int fd);
  Reply replyFor(const RecordedRequest& req);
  bool waitOrStop(std::chrono::milliseconds d);

  int listenFd_ = -1;
  int wakeFd_[2] = {-1, -1};  // wakes the accept loop on Stop
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::pair<std::string, std::string>, Handler> standing_;
  std::map<std::pair<std::string, std::string>, std::deque<Reply>> once_;
  std::vector<RecordedRequest> requests_;
  std::vector<int> connFds_;
  std::vector<std::thread> connThreads_;
};

}  // namespace tarv::test
