// Every configuration key: its default, the group it is shown under and one line of meaning. The help text,
// tarv.conf.example and the README's key tables are written from this list (a test holds them to it).
#include "util/config/config.h"

namespace tarv::config {

const std::vector<KeyInfo>& KeyTable() {
  static const std::vector<KeyInfo> table = {
      // Panel
      {"type", "sspanel-uim", "Panel",
       "Panel kind: sspanel-uim, v2board, vnetpanel, proxypanel, whmcs or dj (exact, case-sensitive)."},
      {"api", "webapi", "Panel", "How the panel is reached: webapi (HTTP) or db (MySQL)."},
      {"webapi_url", "", "Panel", "Base URL of the panel's web API (a trailing / is added when missing)."},
      {"webapi_mukey", "", "Panel", "The panel's API key, sent with every API call."},
      {"node_id", "0", "Panel", "This node's id in the panel."},
      {"check_interval", "100", "Panel",
       "Seconds between two synchronisations with the panel (below 1: 1; 10 or more recommended)."},
      // Panel database
      {"db_host", "", "Panel database", "MySQL server host (api = db)."},
      {"db_port", "3306", "Panel database", "MySQL server port."},
      {"db_name", "", "Panel database", "MySQL database name."},
      {"db_user", "root", "Panel database", "MySQL user."},
      {"db_password", "", "Panel database", "MySQL password."},
      // Server
      {"server_type", "v2ray", "Server",
       "Server kind: v2ray (VMess, or VLESS when vless is on), trojan or ss (Shadowsocks)."},
      {"listen", "", "Server",
       "IP address the proxy listeners bind to; empty = all addresses; anything else refuses the start (no "
       "command-line option)."},
      {"cert_file", "", "Server",
       "TLS certificate file (PEM chain); with key_file it wins over a certificate from the panel."},
      {"key_file", "", "Server", "TLS private-key file (PEM)."},
      {"tls_alpn", "http/1.1", "Server", "Comma-separated ALPN protocol names offered by the TLS server."},
      {"proxy_protocol", "false", "Server", "Listeners expect a PROXY protocol header (accepted from trusted_proxies only)."},
      {"trusted_proxies", "", "Server",
       "Comma-separated address blocks (CIDR) of the CDN or reverse proxies in front of the node: only their "
       "PROXY headers and X-Forwarded-For / X-Real-Ip headers are believed; empty = the peer is the client."},
      {"force_close_ssl", "false", "Server",
       "For a v2ray server: run without TLS even where the panel asks for it, and obtain no certificate."},
      // Limits
      {"node_speed_limit", "0", "Limits",
       "Node-wide rate limit in Mbit/s for panels that have none (V2board, WHMCS); 0 or negative = unlimited."},
      {"user_conn_limit", "0", "Limits",
       "Per-user limit of simultaneous client IPs for panels that have none (V2board, WHMCS, DJ); 0 = unlimited."},
      {"user_max_connections", "0", "Limits",
       "Per-user limit of open connections, each Mux sub-connection counting as one more; 0 = unlimited."},
      {"mux_max_streams", "128", "Limits", "Sub-connections one Mux connection may hold open at once."},
      {"user_speed_limit", "0", "Limits",
       "Per-user rate limit in Mbit/s for panels that have none (V2board, WHMCS, DJ); 0 = unlimited."},
      // Fallback
      {"trojan_remote_addr", "", "Fallback",
       "Fallback target host for a Trojan server (unauthenticated connections go there)."},
      {"trojan_remote_port", "0", "Fallback", "Fallback target port for a Trojan server."},
      {"v2ray_fallback_addr", "", "Fallback", "Fallback target host for a v2ray server."},
      {"v2ray_fallback_port", "0", "Fallback", "Fallback target port for a v2ray server."},
      // VMess and VLESS
      {"vless", "false", "VMess and VLESS", "With server_type v2ray: serve VLESS instead of VMess."},
      {"vless_flow", "", "VMess and VLESS", "The flow VLESS clients must request."},
      {"xtls", "false", "VMess and VLESS", "VLESS server uses XTLS instead of TLS."},
      {"vmess_aead", "false", "VMess and VLESS",
       "VMess: accept the AEAD header form (when the node's alter-id count is 0)."},
      {"v2ray_reduce_memory", "false", "VMess and VLESS",
       "VMess: keep authentication hashes for 30 s either side of now instead of 70 s."},
      // Automatic certificate
      {"cert_mode", "http", "Automatic certificate", "How a certificate is obtained through acme.sh: http or dns."},
      {"cert_domain", "", "Automatic certificate", "Domain name of the certificate to obtain."},
      {"cert_key_length", "", "Automatic certificate",
       "Key type of the certificate to obtain: empty, ec-256 or ec-384."},
      {"dns_provider", "", "Automatic certificate", "acme.sh DNS provider (for example dns_cf) for cert_mode dns."},
      {"acme_sh_path", "/root/.acme.sh/acme.sh", "Automatic certificate",
       "Path of the acme.sh program that obtains and renews certificates."},
      // DNS
      {"default_dns", "8.8.8.8,1.1.1.1", "DNS",
       "Comma-separated DNS servers (port 53) for names no DNS rule routes elsewhere."},
      {"dns_cache_time", "10", "DNS", "Minutes between two flushes of the DNS answer cache."},
      // Destinations
      {"refused_networks",
       "0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16, 172.16.0.0/12, 192.0.0.0/24, "
       "192.168.0.0/16, 198.18.0.0/15, 224.0.0.0/3, ::/128, ::1/128, fc00::/7, fe80::/10, ff00::/8",
       "Destinations",
       "Comma-separated IP blocks (CIDR, IPv4 and IPv6) users may never reach: checked on every address dialled or "
       "sent to, after DNS; \"localhost\" and *.localhost names are refused too."},
      {"allowed_networks", "", "Destinations",
       "Comma-separated IP blocks users may reach even inside refused_networks (for example the node's own LAN)."},
      // WHMCS panel
      {"whmcs_port", "80", "WHMCS panel", "WHMCS panel: the node's port."},
      {"whmcs_net", "tcp", "WHMCS panel", "WHMCS panel: the node's transport, tcp or ws."},
      {"whmcs_tls", "false", "WHMCS panel", "WHMCS panel: the node uses TLS."},
      {"whmcs_alter_id", "2", "WHMCS panel", "WHMCS panel: VMess alter-id count."},
      {"whmcs_ws_path", "/", "WHMCS panel", "WHMCS panel: WebSocket path."},
      {"whmcs_rate", "1", "WHMCS panel", "WHMCS panel: traffic multiplier applied when reporting."},
      // Running
      {"log_level", "info", "Running",
       "Threshold of the levelled (debug) logger: debug, info, warn or error; anything else is info."},
      {"shutdown_timeout", "10", "Running",
       "Seconds a stop waits for the last reports to reach the panel before the process exits."},
      {"auth_timeout", "30", "Running",
       "Seconds a client connection may take, from its accept, to authenticate (PROXY header, TLS handshake, WebSocket "
       "upgrade, first request; Shadowsocks: salt and first chunk), however slowly its bytes arrive. Not positive: "
       "30."},
      {"probe_idle_min", "60", "Running",
       "A connection that fails authentication is read and discarded until the client closes or it is quiet for "
       "the node's idle time, drawn once at start between probe_idle_min and probe_idle_max seconds."},
      {"probe_idle_max", "600", "Running", "Upper bound of the node's idle time for failed connections, in seconds."},
      {"probe_drain_max", "4096", "Running",
       "Failed connections kept open at once; past it the oldest is closed. Not positive: 4096."},
      {"panel_timeout", "30", "Running",
       "Seconds one panel web API call may take in all (connect, redirects, whole reply). Not positive: 30."},
      {"panel_reply_limit", "268435456", "Running",
       "Bytes a panel web API reply may have at most (the users reply grows with the node's users, about 300 "
       "bytes each); a larger one is refused. Not positive: 268435456 (256 MiB)."},
      {"forbidden_bit_torrent", "false", "Running", "Accepted, no effect (BitTorrent handshakes are always refused)."},
      {"auto_update", "false", "Running", "Accepted, no effect."},
      // Metrics
      {"metrics_listen", "", "Metrics",
       "IP address and port of the Prometheus metrics endpoint (GET /metrics), for example 127.0.0.1:9464; "
       "empty = off."},
      {"metrics_allow_remote", "false", "Metrics",
       "Allow metrics_listen on an address other than loopback (the metrics show every user's traffic)."},
  };
  return table;
}

}  // namespace tarv::config
