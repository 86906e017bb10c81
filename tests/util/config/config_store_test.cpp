#include <cmath>
#include <set>

#include <gtest/gtest.h>

#include "util/config/config.h"

namespace tarv::config {
namespace {

TEST(ConfigStore, DefaultsAndTypedReads) {
  ResetForTest();
  EXPECT_EQ(GetString("type"), "sspanel-uim");
  EXPECT_EQ(GetInt("check_interval"), 100);
  EXPECT_EQ(GetString("NODE_ID"), "0");  // keys are case-insensitive
  EXPECT_FALSE(Has("listen"));
  EXPECT_EQ(GetString("listen"), "");
  EXPECT_EQ(GetFloat("whmcs_rate"), 1.0);
  EXPECT_FALSE(GetBool("vless"));
  EXPECT_EQ(Defaults().size(), 59u);
  EXPECT_EQ(GetInt("auth_timeout"), 30);
  EXPECT_EQ(GetInt("panel_timeout"), 30);
  EXPECT_EQ(GetInt("probe_idle_min"), 60);
  EXPECT_EQ(GetInt("probe_idle_max"), 600);
  EXPECT_EQ(GetInt("probe_drain_max"), 4096);
  EXPECT_EQ(GetInt("panel_reply_limit"), 268435456);
}

TEST(ConfigStore, SwitchesAreExactlyTrue) {
  ResetForTest();
  for (const char* off : {"True", "TRUE", "1", "yes", "true ", ""}) {
    Set("xtls", off);
    EXPECT_FALSE(GetBool("xtls")) << off;
  }
  Set("XTLS", "true");
  EXPECT_TRUE(GetBool("xtls"));
}

TEST(ParseInt, LiteralSyntax) {
  const struct {
    const char* text;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"010", 8},
      {"0o17", 15},
      {"0O17", 15},
      {"0x3c", 60},
      {"0X3C", 60},
      {"0b101", 5},
      {"0B11", 3},
      {"-0x10", -16},
      {"1_000", 1000},
      {"0x_1f", 31},
      {"0_10", 8},
      {"0b_1", 1},
      {"00", 0},
      {"-0", 0},
      {"1e3", 0},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+", 0},
      {"1__0", 0},
      {"_1", 0},
      {"1_", 0},
      {"0x", 0},
      {"0b", 0},
      {"0o", 0},
      {"08", 0},
      {"0b102", 0},
      {"0x1g", 0},
      {"+-1", 0},
      {" 1", 0},
      {"1 ", 0},
      {"1.0", 0},
      {"0x_", 0},
      {"12abc", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},  // out of range
      {"-9223372036854775809", 0},
      {"0xffffffffffffffffff", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.text), c.want) << '"' << c.text << '"';
}

TEST(ParseFloat, DecimalSyntax) {
  const struct {
    const char* text;
    double want;
  } cases[] = {
      {"0", 0},         {"1.5", 1.5},  {"-2", -2},          {"+0.5", 0.5}, {".5", 0.5}, {"5.", 5},  {"1e3", 1000},
      {"2.5E-1", 0.25}, {"1e+2", 100}, {"1_000.5", 1000.5}, {"", 0},       {"abc", 0},  {"+-1", 0}, {"1e", 0},
      {".", 0},         {"1.2.3", 0},  {" 1", 0},           {"1 ", 0},     {"inf", 0},  {"NaN", 0}, {"0x1p3", 0},
      {"1e400", 0},     {"1__0", 0},   {"1_.5", 0},         {"-", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.text), c.want) << '"' << c.text << '"';
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace(" \t\r\n\v\fa b \n"), "a b");
  EXPECT_EQ(TrimSpace("\xC2\xA0x\xE3\x80\x80"), "x");      // no-break space, ideographic space
  EXPECT_EQ(TrimSpace("\xE2\x80\x82x\xE2\x80\x8A"), "x");  // en space, hair space
  EXPECT_EQ(TrimSpace("caf\xC3\xA9"), "caf\xC3\xA9");      // a multi-byte letter stays
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(ConfigStore, ApiUrlGetsOneSlashAndIsWrittenBack) {
  ResetForTest();
  EXPECT_EQ(GetAPIUrl(), "/");
  Set("webapi_url", "https://panel.example");
  EXPECT_EQ(GetAPIUrl(), "https://panel.example/");
  EXPECT_EQ(GetString("webapi_url"), "https://panel.example/");
  EXPECT_EQ(GetAPIUrl(), "https://panel.example/");
  Set("webapi_url", "https://p/api/");
  EXPECT_EQ(GetAPIUrl(), "https://p/api/");
}

TEST(ConfigStore, ListsFromCommaText) {
  ResetForTest();
  using V = std::vector<std::string>;
  EXPECT_EQ(GetTlsAlpn(), V({"http/1.1"}));
  Set("tls_alpn", " h2,http/1.1 ");
  EXPECT_EQ(GetTlsAlpn(), V({"h2", "http/1.1"}));
  Set("tls_alpn", "h2, http/1.1,");
  EXPECT_EQ(GetTlsAlpn(), V({"h2", " http/1.1", ""}));  // parts are neither trimmed nor dropped
  Set("tls_alpn", "");
  EXPECT_EQ(GetTlsAlpn(), V());

  EXPECT_EQ(GetDefaultDNS(), V({"8.8.8.8:53", "1.1.1.1:53"}));
  Set("default_dns", "9.9.9.9, 1.0.0.1");
  EXPECT_EQ(GetDefaultDNS(), V({"9.9.9.9:53", " 1.0.0.1:53"}));
  Set("default_dns", ",9.9.9.9:5353,,");
  EXPECT_EQ(GetDefaultDNS(), V({"9.9.9.9:5353:53"}));  // a port already there gets ":53" all the same
  Set("default_dns", "");
  EXPECT_EQ(GetDefaultDNS(), V({"8.8.8.8:53", "1.1.1.1:53"}));
}

TEST(ConfigStore, FallbackFollowsServerKind) {
  ResetForTest();
  Set("trojan_remote_addr", "t.example");
  Set("trojan_remote_port", "0x50");
  Set("v2ray_fallback_addr", "v.example");
  Set("v2ray_fallback_port", "8080");
  IsTrojan = true;
  EXPECT_EQ(GetFallbackAddr(), "t.example");
  EXPECT_EQ(GetFallbackPort(), 80);
  IsTrojan = false;
  EXPECT_EQ(GetFallbackAddr(), "v.example");
  EXPECT_EQ(GetFallbackPort(), 8080);
  ResetForTest();
}

TEST(ConfigStore, SetCertWritesBothPaths) {
  ResetForTest();
  SetCert("/etc/tarv/a.crt", "/etc/tarv/a.key");
  EXPECT_EQ(GetString("cert_file"), "/etc/tarv/a.crt");
  EXPECT_EQ(GetString("key_file"), "/etc/tarv/a.key");
}

TEST(ConfigStore, ResolveFilePath) {
  EXPECT_EQ(ResolveFilePath("tarv.conf"), "/etc/tarv/tarv.conf");
  EXPECT_EQ(ResolveFilePath("sub/x.conf"), "/etc/tarv/sub/x.conf");
  EXPECT_EQ(ResolveFilePath("/tmp/x.conf"), "/tmp/x.conf");
  EXPECT_EQ(ResolveFilePath(""), "/etc/tarv/");
}

TEST(DnsNames, TheFixedList) {
  const auto& names = GetDnsNames();
  EXPECT_EQ(names.size(), 198u);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
  for (const auto& n : names) EXPECT_TRUE(n.starts_with("DNS_")) << n;
  for (const char* n : {"DNS_CF_Key", "DNS_CF_Email", "DNS_Ali_Key", "DNS_pleskxml_user", "DNS_KEY"})
    EXPECT_NE(std::find(names.begin(), names.end(), n), names.end()) << n;
}

}  // namespace
}  // namespace tarv::config
