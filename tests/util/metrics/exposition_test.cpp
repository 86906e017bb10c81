// The text format the metrics endpoint writes, read back by a strict checker, and the metrics_listen setting.
#include "util/metrics/exposition.h"

#include <gtest/gtest.h>

#include "support/prom_text.h"
#include "util/metrics/listen_address.h"

namespace tarv::util::metrics {
namespace {

using Type = TextWriter::Type;

TEST(Exposition, EscapesLabelValuesAndHelp) {
  const struct {
    std::string_view in, label, help;
  } cases[] = {
      {"plain-1.2", "plain-1.2", "plain-1.2"},
      {"a\"b", "a\\\"b", "a\"b"},
      {"back\\slash", "back\\\\slash", "back\\\\slash"},
      {"two\nlines", "two\\nlines", "two\\nlines"},
      {"}{,= ", "}{,= ", "}{,= "},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EscapeLabelValue(c.in), c.label) << c.in;
    EXPECT_EQ(EscapeHelp(c.in), c.help) << c.in;
  }
}

TEST(Exposition, FamiliesAndSamplesReadBackStrictly) {
  TextWriter w;
  w.Family("tarv_info", Type::kGauge, "What runs.\nSecond line \\ here.");
  w.Sample("tarv_info", {{"version", "2.0.6"}, {"panel", "odd\"panel\\\n}"}}, int64_t{1});
  w.Family("tarv_bytes_total", Type::kCounter, "Bytes.");
  w.Sample("tarv_bytes_total", {{"user_id", "7"}}, uint64_t{18446744073709551615ull});
  w.Sample("tarv_bytes_total", {{"user_id", "8"}}, uint64_t{0});
  w.Family("tarv_open", Type::kGauge, "Open now.");
  w.Sample("tarv_open", int64_t{-3});
  EXPECT_EQ(w.Text(),
            "# HELP tarv_info What runs.\\nSecond line \\\\ here.\n"
            "# TYPE tarv_info gauge\n"
            "tarv_info{version=\"2.0.6\",panel=\"odd\\\"panel\\\\\\n}\"} 1\n"
            "# HELP tarv_bytes_total Bytes.\n"
            "# TYPE tarv_bytes_total counter\n"
            "tarv_bytes_total{user_id=\"7\"} 18446744073709551615\n"
            "tarv_bytes_total{user_id=\"8\"} 0\n"
            "# HELP tarv_open Open now.\n"
            "# TYPE tarv_open gauge\n"
            "tarv_open -3\n");
  auto page = test::ParsePromText(w.Text());
  ASSERT_TRUE(page) << page.error();
  EXPECT_EQ(page->types.at("tarv_bytes_total"), "counter");
  EXPECT_EQ(page->help.at("tarv_info"), "What runs.\nSecond line \\ here.");
  EXPECT_EQ(page->Get("tarv_bytes_total{user_id=\"8\"}"), 0);
  EXPECT_EQ(page->Get("tarv_open"), -3);
}

// The checker the endpoint's pages are held to must itself refuse what a scraper would.
TEST(Exposition, CheckerRefusesBrokenPages) {
  const char* broken[] = {
      "# TYPE a counter\na 1\n",                          // no HELP
      "# HELP a x\n# TYPE a counter\nb 1\n",              // sample of another family
      "# HELP a x\n# TYPE a counter\na{l=\"v\"\"} 1\n",   // raw quote in a value
      "# HELP a x\n# TYPE a counter\na{l=\"v\\t\"} 1\n",  // unknown escape
      "# HELP a x\n# TYPE a counter\na 1\na 2\n",         // series twice
      "# HELP a x\n# TYPE a counter\na 1",                // no final newline
      "# HELP a x\n# TYPE a summary\na 1\n",              // a type the endpoint never writes
  };
  for (const char* text : broken) EXPECT_FALSE(test::ParsePromText(text)) << text;
}

TEST(ListenAddress, LoopbackOnlyUnlessAllowed) {
  const struct {
    std::string_view text;
    bool allowRemote;
    std::string_view want;  // the endpoint as "addr port", or the start of the error
  } cases[] = {
      {"127.0.0.1:9464", false, "127.0.0.1 9464"},
      {"127.3.4.5:0", false, "127.3.4.5 0"},
      {"[::1]:9464", false, "::1 9464"},
      {"[::ffff:127.0.0.1]:80", false, "::ffff:127.0.0.1 80"},
      {"0.0.0.0:9464", false, "metrics_listen 0.0.0.0:9464 is not a loopback address"},
      {"[::]:9464", false, "metrics_listen [::]:9464 is not a loopback address"},
      {"192.0.2.1:9464", false, "metrics_listen 192.0.2.1:9464 is not a loopback address"},
      {"192.0.2.1:9464", true, "192.0.2.1 9464"},
      {"[::]:9464", true, ":: 9464"},
      {"localhost:9464", true, "metrics_listen \"localhost:9464\": want an IP address and a port"},
      {"9464", false, "metrics_listen \"9464\": want"},
      {"127.0.0.1", false, "metrics_listen \"127.0.0.1\": want"},
      {"127.0.0.1:", false, "metrics_listen \"127.0.0.1:\": want"},
      {"127.0.0.1:65536", false, "metrics_listen \"127.0.0.1:65536\": want"},
      {"127.0.0.1:-1", false, "metrics_listen \"127.0.0.1:-1\": want"},
      {"127.0.0.1:94x", false, "metrics_listen \"127.0.0.1:94x\": want"},
      {"::1:9464", false, "metrics_listen \"::1:9464\": want"},
      {"[fe80::1%eth0]:9464", true, "metrics_listen \"[fe80::1%eth0]:9464\": want"},
  };
  for (const auto& c : cases) {
    auto got = ParseListenAddress(c.text, c.allowRemote);
    const std::string text = got ? got->address().to_string() + " " + std::to_string(got->port()) : got.error();
    EXPECT_TRUE(text.starts_with(c.want)) << c.text << " -> " << text;
  }
}

}  // namespace
}  // namespace tarv::util::metrics
