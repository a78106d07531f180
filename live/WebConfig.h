// The web configuration file: TLS, basic authentication and extra response
// headers for an HTTP endpoint, in the YAML format that Prometheus exporters
// share, so that an operator keeps one kind of file for all of them:
//
//   tls_server_config:
//     cert_file: server.pem          # the certificate, then its chain
//     key_file: server.key
//     client_auth_type: RequireAndVerifyClientCert
//     client_ca_file: clients-ca.pem
//     min_version: TLS12             # TLS10 TLS11 TLS12 (the default) TLS13
//     max_version: TLS13
//     cipher_suites: [TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]
//     prefer_server_cipher_suites: true
//     curve_preferences: [X25519, CurveP256]
//   http_server_config:
//     headers:
//       Strict-Transport-Security: max-age=31536000
//   basic_auth_users:
//     alice: $2y$10$...              # a bcrypt hash
//
// Every key is optional; an empty file asks for plain HTTP without users.
// TLS is on as soon as tls_server_config names a certificate, a key, a
// client CA or a client_auth_type; it then needs cert_file and key_file.
// Relative paths are taken from the folder of the configuration file.
//
// The file is checked whole, and refused with its name, the line and the
// reason: YAML that does not parse, a key this format does not have (a
// misspelt key would otherwise switch a protection off in silence), a value
// of the wrong type, an unknown client_auth_type, TLS version, cipher suite
// or curve, a minimum above the maximum, a client CA without a policy that
// uses it, a verifying policy without a client CA, a user whose password is
// not a bcrypt hash, a header that the server itself writes. What the files
// it names hold (certificates, keys) is checked where they are loaded
// (live/TlsContext.h).
//
// Differences from the exporters, on purpose: cipher suite names of TLS 1.3
// restrict TLS 1.3's suites (the exporters ignore them); a verifying
// client_auth_type needs client_ca_file (there is no fallback on the
// system's store); http2 is taken but the server speaks HTTP/1.1 only.
//
// Thread safety: plain functions of their arguments; the tables are
// constant.
#ifndef RTSTAT_LIVE_WEBCONFIG_H
#define RTSTAT_LIVE_WEBCONFIG_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace rtstat::live {

// client_auth_type: whether a client's certificate is asked for, required
// and verified against client_ca_file.
enum class ClientAuth {
  kNoClientCert,                // not asked for
  kRequestClientCert,           // asked for, not required, not verified
  kRequireAnyClientCert,        // required, not verified
  kVerifyClientCertIfGiven,     // not required; verified when given
  kRequireAndVerifyClientCert,  // required and verified
};

enum class TlsVersion { kTls10, kTls11, kTls12, kTls13 };

struct TlsServerConfig {
  std::string certFile;  // resolved against the configuration's folder
  std::string keyFile;
  std::string clientCaFile;  // empty: none
  ClientAuth clientAuth = ClientAuth::kNoClientCert;
  TlsVersion minVersion = TlsVersion::kTls12;
  TlsVersion maxVersion = TlsVersion::kTls13;
  std::vector<std::string> cipherSuites;  // the file's names; empty: the TLS library's choice
  bool preferServerCipherSuites = true;
  std::vector<std::string> curvePreferences;  // the file's names; empty: the library's choice
};

struct WebConfig {
  std::string path;  // the file read
  bool tls = false;  // serve HTTPS with tlsConfig
  TlsServerConfig tlsConfig;
  // User name and bcrypt hash, in the file's order; empty: no
  // authentication.
  std::vector<std::pair<std::string, std::string>> users;
  // Header name and value, added to every response.
  std::vector<std::pair<std::string, std::string>> headers;
};

// The files a configuration reads: itself, then the certificate, the key
// and the client CA when it names them.
std::vector<std::string> filesOf(const WebConfig& config);

// Reads the configuration at path (a regular file of at most 1 MiB); false
// with "PATH: line N: reason" (or "PATH: reason") when it is refused.
bool readWebConfig(const std::string& path, WebConfig& config, std::string& error);

// The same for text, as if read from path (which gives the folder for
// relative paths and the name in messages).
bool parseWebConfig(const std::string& text, const std::string& path, WebConfig& config,
                    std::string& error);

// A cipher suite by the exporters' name: OpenSSL's name for it, and whether
// it is one of TLS 1.3. Null for a name the format does not know.
struct CipherSuiteName {
  const char* name;     // "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256"
  const char* openssl;  // "ECDHE-RSA-AES128-GCM-SHA256"
  bool tls13;
};
const CipherSuiteName* findCipherSuite(const std::string& name);

// A curve by the exporters' name ("CurveP256", "X25519"): OpenSSL's name of
// the group ("P-256", "X25519"); null when unknown.
const char* findCurve(const std::string& name);

const char* clientAuthName(ClientAuth auth);
const char* tlsVersionName(TlsVersion version);

}  // namespace rtstat::live

#endif
