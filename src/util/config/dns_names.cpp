// The DNS-provider variables: each "DNS_" followed by the name of a variable that one of acme.sh's DNS hooks reads.
// The only list of them; the command line offers one option per name and certificate issuance passes them on.
#include "util/config/config.h"

namespace tarv::config {

// Hands out one fixed, shared list of option names and holds no values itself. The values live in
// the configuration store: LoadConfig copies non-empty environment variables that start with
// "DNS_" there, then the given command-line options, which win. The environment step tests the
// prefix alone and doesn't consult this list, so a variable such as DNS_EXAMPLE reaches the store
// without being named here. The list can be read before LoadConfig has run, since it depends on no
// setting.
const std::vector<std::string>& GetDnsNames() {
  // Built once, on the first call; C++ makes that initialisation thread-safe. Spelling matters:
  // environment variables are case-sensitive on Unix, so DNS_CF_Key stands for CF_Key once the
  // four-character prefix is off, and CF_KEY would be a different variable. The store ignores
  // case, however, so two names differing only in case would share one value. Entries are unique
  // and in byte order, capitals before "_" before small letters, which puts DNS_DPI_Key ahead of
  // DNS_DP_Id. Keep the comma after each entry: C++ joins neighbouring literals, and a lost comma
  // silently turns two names into one.
  static const std::vector<std::string> names = {
      "DNS_ACMEDNS_PASSWORD", "DNS_ACMEDNS_SUBDOMAIN", "DNS_ACMEDNS_UPDATE_URL", "DNS_ACMEDNS_USERNAME",
      "DNS_ACMEPROXY_ENDPOINT", "DNS_ACMEPROXY_PASSWORD", "DNS_ACMEPROXY_USERNAME", "DNS_ACTIVE24_Token",
      "DNS_ARUBA_AK", "DNS_ARUBA_AS", "DNS_ARUBA_TK", "DNS_AUTODNS_CONTEXT", "DNS_AUTODNS_PASSWORD",
      "DNS_AUTODNS_USER", "DNS_AWS_ACCESS_KEY_ID", "DNS_AWS_DNS_SLOWRATE", "DNS_AWS_SECRET_ACCESS_KEY",
      "DNS_AZUREDNS_APPID", "DNS_AZUREDNS_CLIENTSECRET", "DNS_AZUREDNS_SUBSCRIPTIONID", "DNS_AZUREDNS_TENANTID",
      "DNS_Ali_Key", "DNS_Ali_Secret", "DNS_Arvan_Token", "DNS_CF_Account_ID", "DNS_CF_Email", "DNS_CF_Key",
      "DNS_CF_Token", "DNS_CF_Zone_ID", "DNS_CLOUDDNS_CLIENT_ID", "DNS_CLOUDDNS_EMAIL", "DNS_CLOUDDNS_PASSWORD",
      "DNS_CLOUDNS_AUTH_ID", "DNS_CLOUDNS_AUTH_PASSWORD", "DNS_CLOUDNS_SUB_AUTH_ID",
      "DNS_CLOUDSDK_ACTIVE_CONFIG_NAME", "DNS_CN_Password", "DNS_CN_User", "DNS_CONOHA_IdentityServiceApi",
      "DNS_CONOHA_Password", "DNS_CONOHA_TenantId", "DNS_CONOHA_Username", "DNS_CONSTELLIX_Key",
      "DNS_CONSTELLIX_Secret", "DNS_CX_Key", "DNS_CX_Secret", "DNS_CY_OTP_Secret", "DNS_CY_Password",
      "DNS_CY_Username", "DNS_DA_Api", "DNS_DA_Api_Insecure", "DNS_DDNSS_Token", "DNS_DD_API_Key", "DNS_DD_API_User",
      "DNS_DEDYN_NAME", "DNS_DEDYN_TOKEN", "DNS_DH_API_KEY", "DNS_DNSimple_OAUTH_TOKEN", "DNS_DOMENESHOP_Secret",
      "DNS_DOMENESHOP_Token", "DNS_DO_API_KEY", "DNS_DO_LETOKEN", "DNS_DO_PID", "DNS_DO_PW", "DNS_DPI_Id",
      "DNS_DPI_Key", "DNS_DP_Id", "DNS_DP_Key", "DNS_DYN_Customer", "DNS_DYN_Password", "DNS_DYN_Username",
      "DNS_DuckDNS_Token", "DNS_Dynu_ClientId", "DNS_Dynu_Secret", "DNS_EASYDNS_Key", "DNS_EASYDNS_Token",
      "DNS_EUSERV_Password", "DNS_EUSERV_Username", "DNS_EXOSCALE_API_KEY", "DNS_EXOSCALE_SECRET_KEY",
      "DNS_GANDI_LIVEDNS_KEY", "DNS_GD_Key", "DNS_GD_Secret", "DNS_HE_Password", "DNS_HE_Username",
      "DNS_HOSTINGDE_APIKEY", "DNS_HOSTINGDE_ENDPOINT", "DNS_INTERNETBS_API_KEY", "DNS_INTERNETBS_API_PASSWORD",
      "DNS_INWX_Password", "DNS_INWX_Shared_Secret", "DNS_INWX_User", "DNS_ISPC_Api", "DNS_ISPC_Api_Insecure",
      "DNS_ISPC_Password", "DNS_ISPC_User", "DNS_Infoblox_Creds", "DNS_Infoblox_Server", "DNS_JD_REGION",
      "DNS_JOKER_PASSWORD", "DNS_JOKER_USERNAME", "DNS_KAPPERNETDNS_Key", "DNS_KAPPERNETDNS_Secret",
      "DNS_KAS_Authdata", "DNS_KAS_Authtype", "DNS_KAS_Login", "DNS_KEY", "DNS_KINGHOST_Password",
      "DNS_KINGHOST_Username", "DNS_KNOT_KEY", "DNS_KNOT_SERVER", "DNS_LOOPIA_Api", "DNS_LOOPIA_Password",
      "DNS_LOOPIA_User", "DNS_LSW_Key", "DNS_LUA_Email", "DNS_LUA_Key", "DNS_MARA_DUENDE_PID_PATH",
      "DNS_MARA_ZONE_FILE", "DNS_ME_Key", "DNS_ME_Secret", "DNS_MIAB_Password", "DNS_MIAB_Server",
      "DNS_MIAB_Username", "DNS_MYDNSJP_MasterID", "DNS_MYDNSJP_Password", "DNS_Misaka_Key", "DNS_NC_Apikey",
      "DNS_NC_Apipw", "DNS_NC_CID", "DNS_NEODIGIT_API_TOKEN", "DNS_NJALLA_Token", "DNS_NM_sha256", "DNS_NM_user",
      "DNS_NS1_Key", "DNS_NSUPDATE_KEY", "DNS_NSUPDATE_SERVER", "DNS_NSUPDATE_ZONE", "DNS_NW_API_ENDPOINT",
      "DNS_NW_API_TOKEN", "DNS_Namecom_Token", "DNS_Namecom_Username", "DNS_Namesilo_Key", "DNS_NederHost_Key",
      "DNS_Nsd_Command", "DNS_Nsd_ZoneFile", "DNS_ONECOM_KeepCnameProxy", "DNS_ONECOM_Password", "DNS_ONECOM_User",
      "DNS_ONLINE_API_KEY", "DNS_OPENPROVIDER_PASSWORDHASH", "DNS_OPENPROVIDER_USER", "DNS_OPNs_Api_Insecure",
      "DNS_OPNs_Host", "DNS_OPNs_Key", "DNS_OPNs_Port", "DNS_OPNs_Token", "DNS_PDD_Token",
      "DNS_PDNS_MANAGER_PASSWORD", "DNS_PDNS_MANAGER_RECORDID", "DNS_PDNS_MANAGER_URL", "DNS_PDNS_ServerId",
      "DNS_PDNS_Token", "DNS_PDNS_Ttl", "DNS_PDNS_Url", "DNS_RACKSPACE_Apikey", "DNS_RACKSPACE_Username",
      "DNS_RCODE0_API_TOKEN", "DNS_RCODE0_TTL", "DNS_RCODE0_URL", "DNS_REGRU_API_Password", "DNS_REGRU_API_Username",
      "DNS_SCHLUNDTECH_PASSWORD", "DNS_SCHLUNDTECH_USER", "DNS_SERVERCOW_API_Password", "DNS_SERVERCOW_API_Username",
      "DNS_TELE3_Key", "DNS_TELE3_Secret", "DNS_TRANSIP_Key_File", "DNS_TRANSIP_Username", "DNS_ULTRA_PWD",
      "DNS_ULTRA_USR", "DNS_UNO_Key", "DNS_UNO_User", "DNS_VARIOMEDIA_API_TOKEN", "DNS_VERCEL_TOKEN",
      "DNS_VSCALE_API_KEY", "DNS_WEDOS_Hash", "DNS_WEDOS_Pass", "DNS_WEDOS_User", "DNS_ZONE_Key", "DNS_ZONE_Username",
      "DNS_Zilore_Key", "DNS_df_password", "DNS_df_user", "DNS_pleskxml_pass", "DNS_pleskxml_uri",
      "DNS_pleskxml_user",
  };
  // The caller gets a reference to the one static vector, not a copy. Because the vector is const
  // and lives until static objects are destroyed at exit, references to its strings stay valid
  // while the program runs, and concurrent reads need no lock. Binding the result to a plain auto
  // copies the whole list.
  return names;
}

}  // namespace tarv::config
