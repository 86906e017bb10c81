#include "util/network/http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/fake_panel.h"
#include "util/text_result.h"

namespace tarv::util::network {
namespace {

using test::FakePanel;
using test::Reply;
using namespace std::chrono_literals;

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
  // Port 0 lets the system pick a free port, which is read back before the socket is closed. The
  // socket never listens, so a connection to that port is refused at once instead of waiting.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// Each part between dashes gets a capital first letter and small ones after it, so
// "X-FORWARDED-FOR" becomes "X-Forwarded-For". A space is not allowed in a header name, which is
// why "bad key" comes back unchanged.
TEST(HttpHelpers, CanonicalHeaderKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"key", "Key"},
      {"timestamp", "Timestamp"},
      {"content-type", "Content-Type"},
      {"X-FORWARDED-FOR", "X-Forwarded-For"},
      {"a-", "A-"},
      {"bad key", "bad key"},  // not a header name: left as it is
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(HttpHelpers, EncodeValuesSortsNamesAndEscapes) {
  EXPECT_EQ(EncodeValues({{"node_id", {"3"}}, {"key", {"k"}}}), "key=k&node_id=3");
  // Names are sorted but the values of one name keep their order, so b stays 2 then 1. A space
  // becomes a plus sign, while ~ - _ . pass through as they are.
  EXPECT_EQ(EncodeValues({{"b", {"2", "1"}}, {"a b", {"x&y=z/~-_."}}}), "a+b=x%26y%3Dz%2F~-_.&b=2&b=1");
  // Escaping works on bytes: the letter is two bytes in UTF-8 and gives two escapes.
  EXPECT_EQ(EncodeValues({{"k", {"ü"}}}), "k=%C3%BC");
  EXPECT_EQ(EncodeValues({}), "");
}

// The query argument has three cases: a filled map replaces the URL's own query, a null pointer
// keeps it, and an empty map removes it. The fixed agent wins over one passed in by the caller,
// even under a differently cased name.
TEST(HttpHelpers, CreateRequestSetsAgentHeadersAndQuery) {
  Values query{{"node_id", {"1"}}, {"key", {"secret"}}};
  Values header{{"timestamp", {"1", "2"}}, {"user-agent", {"other"}}};
  auto req = createRequest("http://panel.test/api?old=1#frag", "GET", &query, std::nullopt, &header);
  ASSERT_TRUE(req) << req.error();
  EXPECT_EQ(kUserAgent.size(), 129u);
  ASSERT_FALSE(req->Header["User-Agent"].empty());
  EXPECT_EQ(req->Header["User-Agent"].front(), kUserAgent);
  EXPECT_EQ(req->Header["Timestamp"], (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(req->Url.encoded_query(), "key=secret&node_id=1");

  auto keep = createRequest("http://panel.test/api?old=1", "GET", nullptr, std::nullopt, nullptr);
  ASSERT_TRUE(keep);
  EXPECT_EQ(keep->Url.encoded_query(), "old=1");

  Values none;
  auto cleared = createRequest("http://panel.test/api?old=1", "GET", &none, std::nullopt, nullptr);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->Url.has_query());
}

TEST(HttpHelpers, CreateRequestRefusesBadUrlAndHeaderInjection) {
  auto bad = createRequest("http://[panel/x?key=secret", "GET", nullptr, std::nullopt, nullptr);
  ASSERT_FALSE(bad);
  // The broken URL carries a key in its query, and error texts tend to end up in logs, so the
  // message must not repeat it.
  EXPECT_EQ(bad.error().find("secret"), std::string::npos) << bad.error();

  // A line break inside a value would start a header line of its own. The request is refused as a
  // whole, and the message names the header without showing its value.
  Values header{{"X-Token", {"a\r\nInjected: yes"}}};
  auto injected = createRequest("http://panel.test/", "GET", nullptr, std::nullopt, &header);
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "invalid header field value for \"X-Token\"");
}

// A 404 still counts as a successful call for GET: the caller gets the body and no error. The
// "dropped=1" in the URL gives way to the query map, in which "a b&c" is sent as a+b%26c.
TEST(HttpHelpers, GetSendsExactRequestAndReturnsBodyWhateverTheStatus) {
  FakePanel panel;
  panel.On("GET", "/api/v1/x", FakePanel::Text("missing", 404));
  Values query{{"node_id", {"3"}}, {"key", {"a b&c"}}};
  Values header{{"timestamp", {"17"}}};
  auto body = GetWithHeader(panel.BaseUrl() + "api/v1/x?dropped=1", &query, &header);
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "missing");

  auto req = panel.WaitFor("GET", "/api/v1/x", 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Query, "key=a+b%26c&node_id=3");
  EXPECT_EQ(req->Header("User-Agent"), kUserAgent);
  // The agent must arrive once; setting it next to a default of the client could send it twice.
  EXPECT_EQ(req->HeaderValues("User-Agent").size(), 1u);
  EXPECT_EQ(req->Header("Timestamp"), "17");
  EXPECT_EQ(req->Header("Content-Type"), "");
  EXPECT_EQ(req->Body, "");
}

// The caller's text/plain is replaced and not joined, although its name is spelled in lower case.
// A 404 is no error here either: the status and body are handed back for the caller to judge.
TEST(HttpHelpers, PostJsonForcesContentTypeAndReturnsStatus) {
  FakePanel panel;
  panel.On("POST", "/report", FakePanel::Json(R"({"ret":0})", 404));
  Values query{{"key", {"k"}}};
  Values header{{"content-type", {"text/plain"}}};
  boost::json::value body = boost::json::object{{"z", 1}, {"a", "x"}};
  PostResult r = PostJsonWithHeader(panel.BaseUrl() + "report", &query, body, &header);
  EXPECT_FALSE(r.Error) << *r.Error;
  EXPECT_EQ(r.StatusCode, 404);
  EXPECT_EQ(r.Body, R"({"ret":0})");

  auto req = panel.WaitFor("POST", "/report", 1s);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Query, "key=k");
  EXPECT_EQ(req->HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(req->Header("User-Agent"), kUserAgent);
  EXPECT_EQ(req->Body, R"({"z":1,"a":"x"})");  // insertion order kept
}

// JSON has no form for NaN, so the call fails before it connects, which leaves the status at 0.
TEST(HttpHelpers, PostJsonRefusesUnserializableValueAndSendsNothing) {
  FakePanel panel;
  boost::json::value body = boost::json::object{{"load", std::nan("")}};
  PostResult r = PostJsonWithHeader(panel.BaseUrl() + "report", nullptr, body, nullptr);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.StatusCode, 0);
  // Gives a request sent by mistake time to reach the panel, as an empty list straight after the
  // call would prove little.
  std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(panel.Requests().empty());
}

TEST(HttpHelpers, PostFormUsesClientAgentAndFormEncoding) {
  FakePanel panel;
  panel.On("POST", "/form", FakePanel::Text("ok", 201));
  // The fields are given with token first and arrive with id first, since the form body uses the
  // same sorted encoding as a query.
  PostResult r = PostForm(panel.BaseUrl() + "form", {{"token", {"t 1"}}, {"id", {"2"}}});
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.StatusCode, 201);
  EXPECT_EQ(r.Body, "ok");
  auto req = panel.WaitFor("POST", "/form", 1s);
  ASSERT_TRUE(req);
  // Form posts carry the client's default agent instead of the fixed one that the GET and JSON
  // calls send.
  EXPECT_EQ(req->Header("User-Agent"), DefaultUserAgent());
  EXPECT_NE(req->Header("User-Agent"), kUserAgent);
  EXPECT_EQ(req->Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(req->Body, "id=2&token=t+1");
  EXPECT_EQ(req->Query, "");
}

TEST(HttpHelpers, TransportErrorsNeverShowTheQuery) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/mod_mu/users";
  Values query{{"key", {"topsecret"}}, {"node_id", {"1"}}};
  auto get = GetWithHeader(url, &query, nullptr);
  ASSERT_FALSE(get);
  // rfind with start 0 can match at the very beginning only, so this checks for a prefix. The text
  // after it comes from the system and is left open.
  EXPECT_EQ(get.error().rfind("Get \"" + url + "\": ", 0), 0u) << get.error();
  EXPECT_EQ(get.error().find("topsecret"), std::string::npos) << get.error();

  PostResult post = PostJsonWithHeader(url, &query, boost::json::object{}, nullptr);
  ASSERT_TRUE(post.Error);
  EXPECT_EQ(post.StatusCode, 0);
  EXPECT_EQ(post.Error->rfind("Post \"" + url + "\": ", 0), 0u) << *post.Error;
  EXPECT_EQ(post.Error->find("topsecret"), std::string::npos);

  auto scheme = GetWithHeader("ftp://127.0.0.1/x", &query, nullptr);
  ASSERT_FALSE(scheme);
  // An unknown scheme is turned down by the helper itself, so the whole message can be compared.
  EXPECT_EQ(scheme.error(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// The status line arrives before the connection breaks, so 200 is reported along with the error.
// The part of the body that did arrive is dropped, so a caller can't take it for a whole reply.
TEST(HttpHelpers, BrokenOffBodyIsAReadErrorWithStatus) {
  FakePanel panel;
  Reply cut = FakePanel::Json(R"({"ret":1,"data":"0123456789"})");
  cut.TruncateBody = true;
  panel.On("POST", "/cut", cut);
  panel.On("GET", "/cut", cut);
  Values query{{"key", {"topsecret"}}};
  PostResult r = PostJsonWithHeader(panel.BaseUrl() + "cut", &query, boost::json::object{}, nullptr);
  ASSERT_TRUE(r.Error);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Body, "");
  EXPECT_EQ(r.Error->find("topsecret"), std::string::npos);
  EXPECT_FALSE(GetWithHeader(panel.BaseUrl() + "cut", &query, nullptr));
}

TEST(HttpHelpers, RedirectsAreFollowedUpToTen) {
  FakePanel panel;
  for (int i = 0; i < 11; ++i) {
    panel.On("GET", "/r" + std::to_string(i), FakePanel::Redirect("/r" + std::to_string(i + 1) + "?key=topsecret"));
  }
  // Replaces the redirect set for /r10 in the loop, so the chain from /r0 has exactly ten hops.
  panel.On("GET", "/r10", FakePanel::Text("arrived"));
  auto ten = GetWithHeader(panel.BaseUrl() + "r0", nullptr, nullptr);
  ASSERT_TRUE(ten) << ten.error();
  EXPECT_EQ(*ten, "arrived");
  auto last = panel.WaitFor("GET", "/r10", 1s);
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Header("User-Agent"), kUserAgent);  // headers go along on every hop

  // Back to a redirect, which makes /r11 the eleventh hop. It is refused before it is fetched, and
  // the message names its URL without the key that the redirect added.
  panel.On("GET", "/r10", FakePanel::Redirect("/r11"));
  auto eleven = GetWithHeader(panel.BaseUrl() + "r0", nullptr, nullptr);
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error(), "Get \"" + panel.BaseUrl() + "r11\": stopped after 10 redirects");
}

// A streamed reply reaches its consumer whole and in order, past redirects whose bodies it never sees, with its
// start kept for a log line; the size limit and a broken-off body fail it as they fail a kept one.
TEST(HttpHelpers, StreamedGetHandsOnTheReplyAlone) {
  const HttpLimits saved = GetHttpLimits();
  SetHttpLimits({saved.timeout, 1 << 20});
  FakePanel panel;
  std::string big;
  for (int i = 0; big.size() < 300000; ++i) big += std::to_string(i) + ",";
  panel.On("GET", "/moved", FakePanel::Redirect("/big"));
  panel.On("GET", "/big", FakePanel::Text(big, 500));
  panel.On("GET", "/nowhere", FakePanel::Text("moved, no Location", 302));  // the redirect is the reply
  Reply cut = FakePanel::Json(R"({"ret":1,"data":"0123456789"})");
  cut.TruncateBody = true;
  panel.On("GET", "/cut", cut);
  panel.On("GET", "/huge", FakePanel::Text(std::string(2 << 20, 'x')));

  std::string got;
  int pieces = 0;
  auto take = [&](std::string_view piece) {
    got.append(piece);
    ++pieces;
  };
  int status = 0;
  auto head = GetStreamed(panel.BaseUrl() + "moved", nullptr, nullptr, take, 100, &status);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(status, 500);
  EXPECT_EQ(got, big);
  EXPECT_GT(pieces, 1);
  EXPECT_EQ(*head, big.substr(0, 100));

  got.clear();
  head = GetStreamed(panel.BaseUrl() + "nowhere", nullptr, nullptr, take, 100, &status);
  ASSERT_TRUE(head) << head.error();
  EXPECT_EQ(status, 302);
  EXPECT_EQ(got, *head);

  head = GetStreamed(panel.BaseUrl() + "cut", nullptr, nullptr, take, 100, &status);
  ASSERT_FALSE(head);
  EXPECT_EQ(status, 200);
  head = GetStreamed(panel.BaseUrl() + "huge", nullptr, nullptr, take, 100, &status);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "Get \"" + panel.BaseUrl() + "huge\": reply larger than 1048576 bytes");
  // A consumer that cannot take the reply in (out of memory) ends the request.
  head = GetStreamed(
      panel.BaseUrl() + "big", nullptr, nullptr, [](std::string_view) { throw std::bad_alloc(); }, 100, &status);
  ASSERT_FALSE(head);
  EXPECT_EQ(head.error(), "Get \"" + panel.BaseUrl() + "big\": the reply could not be taken in");
  SetHttpLimits(saved);
}

// After a 302 the second request is a GET without a body. A 307 asks for the same request again,
// so the method, the body and its content type all have to survive the hop.
TEST(HttpHelpers, RedirectedPostBecomesGetExceptFor307) {
  FakePanel panel;
  panel.On("POST", "/old", FakePanel::Redirect("/new", 302));
  panel.On("GET", "/new", FakePanel::Json(R"({"ret":1})"));
  PostResult r = PostJsonWithHeader(panel.BaseUrl() + "old", nullptr, boost::json::object{{"a", 1}}, nullptr);
  EXPECT_FALSE(r.Error);
  EXPECT_EQ(r.StatusCode, 200);
  auto moved = panel.WaitFor("GET", "/new", 1s);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->Body, "");

  panel.On("POST", "/keep", FakePanel::Redirect("/kept", 307));
  panel.On("POST", "/kept", FakePanel::Json(R"({"ret":1})"));
  r = PostJsonWithHeader(panel.BaseUrl() + "keep", nullptr, boost::json::object{{"a", 1}}, nullptr);
  EXPECT_EQ(r.StatusCode, 200);
  auto kept = panel.WaitFor("POST", "/kept", 1s);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Body, R"({"a":1})");
  EXPECT_EQ(kept->Header("Content-Type"), "application/json");
}

// The panel sync fetches node, users, rules and block IPs at once; the shared connection cache must hold.
TEST(HttpHelpers, ConcurrentCallsShareTheClientSafely) {
  FakePanel panel;
  panel.On("GET", "/x", FakePanel::Json(R"({"ret":1})"));
  panel.On("POST", "/y", FakePanel::Json(R"({"ret":1})"));
  // Counted by four threads at once, hence atomic. Checks inside the threads add to this count,
  // and the total is compared after all of them have joined.
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Even threads GET and odd ones POST, so both kinds of call overlap: 4 threads × 25 calls
        // = 100.
        if (t % 2 == 0) {
          auto body = GetWithHeader(panel.BaseUrl() + "x", nullptr, nullptr);
          if (body && *body == R"({"ret":1})") ++good;
        } else {
          PostResult r = PostJsonWithHeader(panel.BaseUrl() + "y", nullptr, boost::json::object{{"i", i}}, nullptr);
          if (!r.Error && r.StatusCode == 200) ++good;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 100);
  EXPECT_EQ(panel.Requests().size(), 100u);
}

// Within the time limit, a panel that accepts and never answers holds the caller until it gives up.
TEST(HttpHelpers, HangingServerHoldsTheCallerUntilItCloses) {
  FakePanel panel;
  Reply hang;
  hang.Hang = true;
  hang.HangFor = 1500ms;
  panel.On("GET", "/hang", hang);
  auto start = std::chrono::steady_clock::now();
  auto body = GetWithHeader(panel.BaseUrl() + "hang", nullptr, nullptr);
  EXPECT_FALSE(body);
  // 100 ms less than the panel holds the connection, to allow for timer differences; a call that
  // gave up on its own early would still fall short.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1400ms);
}

// Every call ends within the time limit and takes no more than the size cap, and says which bound it hit;
// how far the request got tells a report that never left from one that may have been applied.
TEST(HttpHelpers, CallsAreBoundedInTimeAndSizeAndTellHowFarTheyGot) {
  // The limits apply to every call in the process, so the old ones are put back at the end for the
  // tests that follow.
  const HttpLimits saved = GetHttpLimits();
  SetHttpLimits({300ms, 1024});
  FakePanel panel;
  Reply hang;
  hang.Hang = true;  // until the panel stops
  panel.On("GET", "/hang", hang);
  panel.On("POST", "/hang", hang);
  // Four times the cap of 1024 bytes set above.
  panel.On("GET", "/big", FakePanel::Text(std::string(4096, 'x')));
  panel.On("POST", "/big", FakePanel::Text(std::string(4096, 'x')));
  panel.On("POST", "/refused", FakePanel::Text("no", 500));

  auto get = GetWithHeader(panel.BaseUrl() + "hang", nullptr, nullptr);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), "Get \"" + panel.BaseUrl() + "hang\": no whole reply within 300 ms");
  PostResult post = PostJsonWithHeader(panel.BaseUrl() + "hang", nullptr, boost::json::object{}, nullptr);
  ASSERT_TRUE(post.Error);
  EXPECT_NE(post.Error->find("no whole reply within 300 ms"), std::string::npos) << *post.Error;
  // The request had gone out in full, so the panel may have acted on it although no answer came.
  EXPECT_EQ(post.Reached, Delivery::kUnknown);

  get = GetWithHeader(panel.BaseUrl() + "big", nullptr, nullptr);
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error(), "Get \"" + panel.BaseUrl() + "big\": reply larger than 1024 bytes");
  post = PostJsonWithHeader(panel.BaseUrl() + "big", nullptr, boost::json::object{}, nullptr);
  ASSERT_TRUE(post.Error);
  EXPECT_NE(post.Error->find("reply larger than 1024 bytes"), std::string::npos) << *post.Error;
  // The status was already read when the body passed the cap. The reply as a whole is still
  // unusable, so delivery stays unknown in spite of the 200.
  EXPECT_EQ(post.StatusCode, 200);
  EXPECT_EQ(post.Reached, Delivery::kUnknown);

  post = PostJsonWithHeader(panel.BaseUrl() + "refused", nullptr, boost::json::object{}, nullptr);
  EXPECT_FALSE(post.Error);
  // A whole reply counts as answered whatever its status, here a 500.
  EXPECT_EQ(post.Reached, Delivery::kAnswered);
  post = PostJsonWithHeader("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/x", nullptr, boost::json::object{},
                            nullptr);
  // The connection was refused, so nothing can have been applied and the report may go out again.
  EXPECT_EQ(post.Reached, Delivery::kNotSent);
  SetHttpLimits(saved);
}

// A thread's deadline cuts every request made on it, however much of the time limit is left: the first at about the
// deadline, any later one at once, before a byte goes out. It ends with its scope.
TEST(HttpHelpers, ThreadDeadlineEndsEveryRequestOnItsThreadByThen) {
  FakePanel panel;
  Reply hang;
  hang.Hang = true;  // until the panel stops
  panel.On("POST", "/hang", hang);
  panel.On("GET", "/ok", FakePanel::Text("ok"));
  const auto start = std::chrono::steady_clock::now();
  {
    ThreadDeadline deadline(start + 400ms);
    // An inner scope can shorten the time but not extend it. The request below is cut at 400 ms,
    // and both scopes report the cut.
    ThreadDeadline later(start + 20s);  // nested: the earlier one holds
    PostResult post = PostJsonWithHeader(panel.BaseUrl() + "hang", nullptr, boost::json::object{}, nullptr);
    ASSERT_TRUE(post.Error);
    EXPECT_NE(post.Error->find("no whole reply within"), std::string::npos) << *post.Error;
    EXPECT_EQ(post.Reached, Delivery::kUnknown);
    EXPECT_TRUE(deadline.Cut());
    EXPECT_TRUE(later.Cut());
    const auto took = std::chrono::steady_clock::now() - start;
    // The lower bound leaves 20 ms for rounding. The upper one is far below the 20 s of the nested
    // scope, so it shows which of the two deadlines held.
    EXPECT_GE(took, 380ms);
    EXPECT_LT(took, 5s);
    // A cut request may return a moment before the deadline (whole milliseconds); once it has passed, nothing goes.
    std::this_thread::sleep_until(start + 401ms);
    post = PostJsonWithHeader(panel.BaseUrl() + "hang", nullptr, boost::json::object{}, nullptr);
    ASSERT_TRUE(post.Error);
    EXPECT_EQ(post.Reached, Delivery::kNotSent);
    // The panel's thread may read the first request only after the deadline on a loaded machine.
    EXPECT_TRUE(panel.WaitFor("POST", "/hang", 5s));
    // The second request reported that it was not sent; the panel's count confirms it from the
    // other side.
    EXPECT_EQ(panel.Count("POST", "/hang"), 1u);
  }
  // Both scopes have ended and their deadlines with them. Had one stayed on the thread, this
  // request would fail at once, its time being long past.
  EXPECT_TRUE(GetWithHeader(panel.BaseUrl() + "ok", nullptr, nullptr));
  // A request that makes it in time, or that fails for another reason, was not cut.
  ThreadDeadline roomy(std::chrono::steady_clock::now() + 20s);
  EXPECT_TRUE(GetWithHeader(panel.BaseUrl() + "ok", nullptr, nullptr));
  // Fails because nothing listens there, with most of the 20 s left, so it must not be taken for a
  // cut by the deadline.
  EXPECT_FALSE(GetWithHeader("http://127.0.0.2:1/ok", nullptr, nullptr));
  EXPECT_FALSE(roomy.Cut());
}

// A POST whose connection drops before the answer goes out once: sent again, it could be applied twice. The
// GET before it leaves a cached connection behind, which is where a client would re-send on its own.
TEST(HttpHelpers, PostOnADroppedConnectionIsNeverSentAgain) {
  FakePanel panel;
  panel.On("GET", "/warm", FakePanel::Text("ok"));
  Reply drop;
  drop.CloseWithoutReply = true;
  panel.On("POST", "/traffic", drop);
  // Each round warms the connection again, since the dropped POST uses it up.
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(GetWithHeader(panel.BaseUrl() + "warm", nullptr, nullptr));
    PostResult r = PostJsonWithHeader(panel.BaseUrl() + "traffic", nullptr, boost::json::object{{"n", round}}, nullptr);
    EXPECT_TRUE(r.Error);
    // The panel took the request and hung up, so the caller can't know whether it was applied.
    // That is why the decision to repeat it is left to the caller.
    EXPECT_EQ(r.Reached, Delivery::kUnknown);
  }
  // Time for a second copy to arrive if one were sent; with none, three rounds give exactly three
  // requests.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(panel.Count("POST", "/traffic"), 3u);
}

// The host-name look-up is part of the request's time: it is handed the thread's deadline, and a look-up that
// runs up to it fails the request as a slow reply would, before anything is sent.
TEST(HttpHelpers, HostLookUpIsBoundedByTheThreadDeadline) {
  FakePanel panel;
  panel.On("POST", "/x", FakePanel::Text("never"));
  const std::string url = "http://slow.panel.test:" + std::to_string(panel.Port()) + "/x";
  std::chrono::steady_clock::time_point given{};
  SetHostResolver([&](const std::string&, std::chrono::steady_clock::time_point deadline) {
    // Kept to show that the resolver receives the thread's own deadline unchanged, and not a new
    // one worked out from the request's time limit.
    given = deadline;
    std::this_thread::sleep_until(deadline);  // a resolver that gives up exactly at the deadline
    return util::TextResult<std::string>(boost::system::in_place_error, "lookup domain failed");
  });
  const auto end = std::chrono::steady_clock::now() + 300ms;
  // Empty until the call is made, so that the result outlives the scope of the deadline it is made
  // under.
  std::optional<PostResult> post;
  {
    ThreadDeadline deadline(end);
    post = PostJsonWithHeader(url, nullptr, boost::json::object{}, nullptr);
  }
  // The resolver refers to locals of this test, so it is taken out before any check can leave the
  // function early.
  SetHostResolver(nullptr);

  EXPECT_EQ(given, end);
  ASSERT_TRUE(post->Error);
  // The resolver's own "lookup domain failed" gives way to the time-out text, because by then the
  // deadline has passed.
  EXPECT_NE(post->Error->find("no whole reply within"), std::string::npos) << *post->Error;
  // The name is resolved before connecting, so a failure there proves that the panel got nothing.
  EXPECT_EQ(post->Reached, Delivery::kNotSent);
  EXPECT_EQ(panel.Count("POST", "/x"), 0u);
}

// The resolver is asked again for the host of a redirect, so a rule about allowed addresses covers
// each hop and not just the first. Names under panel.test all lead to the loopback panel, and
// others are refused.
TEST(HttpHelpers, HostResolverSeamPinsEveryHop) {
  FakePanel panel;
  const std::string port = std::to_string(panel.Port());
  panel.On("GET", "/first", FakePanel::Redirect("http://second.panel.test:" + port + "/second"));
  panel.On("GET", "/second", FakePanel::Text("pinned"));
  std::atomic<int> calls{0};
  SetHostResolver([&](const std::string& host, std::chrono::steady_clock::time_point) -> util::TextResult<std::string> {
    ++calls;
    if (host.ends_with("panel.test")) return util::TextResult<std::string>(boost::system::in_place_value, "127.0.0.1");
    return util::TextResult<std::string>(boost::system::in_place_error, "can not resolve host " + host);
  });
  auto body = GetWithHeader("http://first.panel.test:" + port + "/first", nullptr, nullptr);
  auto refused = GetWithHeader("http://elsewhere.test:" + port + "/first", nullptr, nullptr);
  // Taken out ahead of the checks: a failed ASSERT returns at once and would leave behind a
  // resolver that refers to a dead counter.
  SetHostResolver(nullptr);

  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(*body, "pinned");
  // Two look-ups for the redirected request, first and second, and one for the refused host.
  EXPECT_EQ(calls.load(), 3);
  auto second = panel.WaitFor("GET", "/second", 1s);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->Header("Host"), "second.panel.test:" + port);
  ASSERT_FALSE(refused);
  // The resolver's error text is passed on as the reason, behind the usual prefix with method and
  // URL.
  EXPECT_EQ(refused.error(), "Get \"http://elsewhere.test:" + port + "/first\": can not resolve host elsewhere.test");
}

}  // namespace
}  // namespace tarv::util::network
