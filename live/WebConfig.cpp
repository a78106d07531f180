/*
 * Turns the YAML text of the web configuration into a WebConfig, or into one error message naming
 * the file, the line and the reason. readWebConfig loads the file under a size cap and hands the
 * text to parseWebConfig. parseWebConfig resets the configuration and runs a Reader over it. The
 * Reader walks each map against a table of allowed keys and dispatches each key to a member
 * handler that checks the value and writes its field. After the tls_server_config map, checkTls
 * decides whether TLS is on and checks how the fields fit together. The constant tables serve both
 * the Reader and the public lookup functions.
 */
#include "live/WebConfig.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>

#include "live/FileRead.h"

namespace rtstat::live {

namespace {

// The limit handed to readRegularFile, so the whole file is held as one string before parsing.
constexpr size_t kMaxFileBytes = 1024 * 1024;

// Each row holds the exporters' name, OpenSSL's name and whether the suite is a TLS 1.3 one.
// findCipherSuite takes the first exact match. The two older ChaCha20 names map to the same
// OpenSSL names as their newer forms, so either spelling gives the same suite.
const CipherSuiteName kCipherSuites[] = {
    {"TLS_RSA_WITH_RC4_128_SHA", "RC4-SHA", false},
    {"TLS_RSA_WITH_3DES_EDE_CBC_SHA", "DES-CBC3-SHA", false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA", "AES128-SHA", false},
    {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES256-SHA", false},
    {"TLS_RSA_WITH_AES_128_CBC_SHA256", "AES128-SHA256", false},
    {"TLS_RSA_WITH_AES_128_GCM_SHA256", "AES128-GCM-SHA256", false},
    {"TLS_RSA_WITH_AES_256_GCM_SHA384", "AES256-GCM-SHA384", false},
    {"TLS_ECDHE_ECDSA_WITH_RC4_128_SHA", "ECDHE-ECDSA-RC4-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", "ECDHE-ECDSA-AES128-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", "ECDHE-ECDSA-AES256-SHA", false},
    {"TLS_ECDHE_RSA_WITH_RC4_128_SHA", "ECDHE-RSA-RC4-SHA", false},
    {"TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", "ECDHE-RSA-DES-CBC3-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", "ECDHE-RSA-AES128-SHA", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", "ECDHE-RSA-AES256-SHA", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA256", "ECDHE-ECDSA-AES128-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA256", "ECDHE-RSA-AES128-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    // The older names of the two above.
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305", "ECDHE-RSA-CHACHA20-POLY1305", false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305", "ECDHE-ECDSA-CHACHA20-POLY1305", false},
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", true},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", true},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", true},
};

// Only the first column is matched, case-sensitively: "curvep256" is refused.
const std::pair<const char*, const char*> kCurves[] = {
    {"CurveP256", "P-256"},
    {"CurveP384", "P-384"},
    {"CurveP521", "P-521"},
    {"X25519", "X25519"},
};

// Row order matters to clientAuthName, which returns the first name whose value matches.
// kRequireAnyClientCert is therefore named "RequireAnyClientCert", never its older alias.
const std::pair<const char*, ClientAuth> kClientAuths[] = {
    {"NoClientCert", ClientAuth::kNoClientCert},
    {"RequestClientCert", ClientAuth::kRequestClientCert},
    {"RequireAnyClientCert", ClientAuth::kRequireAnyClientCert},
    {"RequireClientCert", ClientAuth::kRequireAnyClientCert},  // its older name
    {"VerifyClientCertIfGiven", ClientAuth::kVerifyClientCertIfGiven},
    {"RequireAndVerifyClientCert", ClientAuth::kRequireAndVerifyClientCert},
};

// checkTls compares versions through the enum's declared order (kTls10 lowest), not through this
// table's order.
const std::pair<const char*, TlsVersion> kVersions[] = {
    {"TLS10", TlsVersion::kTls10},
    {"TLS11", TlsVersion::kTls11},
    {"TLS12", TlsVersion::kTls12},
    {"TLS13", TlsVersion::kTls13},
};

// Headers that the server writes itself (the body's framing, the
// connection, the authentication), or that only requests carry.
const char* const kServerHeaders[] = {
    "Allow",
    "Authorization",
    "Connection",
    "Content-Encoding",
    "Content-Length",
    "Content-Range",
    "Content-Type",
    "Date",
    "Expect",
    "Host",
    "Keep-Alive",
    "Location",
    "Proxy-Authenticate",
    "Proxy-Authorization",
    "Proxy-Connection",
    "Retry-After",
    "TE",
    "Trailer",
    "Transfer-Encoding",
    "Upgrade",
    "WWW-Authenticate",
};

// ASCII comparison that ignores case; a length mismatch ends it before any character is looked at.
// "content-type" against "Content-Type" gives true.
bool sameText(const std::string& a, const char* b) {
  const size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

// Used only as the key for spotting repeated header names whatever their case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A token of RFC 9110: the characters of a header's name.
bool headerName(const std::string& name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    // Letters, digits and the listed punctuation are allowed; a space, ':' or '/' ends it with
    // false.
    if (!std::isalnum(c) && std::strchr("!#$%&'*+-.^_`|~", c) == nullptr) return false;
  }
  return true;
}

// A header's value: visible characters, blanks between them, no control
// character (a line break would start a header of its own).
bool headerValue(const std::string& value) {
  for (unsigned char c : value) {
    // Tab is the one control character let through; DEL is refused too. Bytes from 0x80 up pass
    // unchanged.
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// $2a$, $2b$ or $2y$, a cost of two digits from 04 to 31, then 53
// characters of bcrypt's base-64 alphabet (the salt and the hash).
bool bcryptHash(const std::string& hash) {
  // The 60 characters are laid out as "$2" at 0, the variant at 2, '$' at 3, two cost digits at 4
  // and 5, '$' at 6, and 53 characters from 7 on.
  if (hash.size() != 60 || hash.compare(0, 2, "$2") != 0 || hash[3] != '$' || hash[6] != '$') {
    return false;
  }
  if (hash[2] != 'a' && hash[2] != 'b' && hash[2] != 'y') return false;
  if (!std::isdigit(static_cast<unsigned char>(hash[4])) ||
      !std::isdigit(static_cast<unsigned char>(hash[5]))) {
    return false;
  }
  // "$2y$10$..." gives 1*10 + 0 = 10; "03" gives 3 and is refused.
  const int cost = (hash[4] - '0') * 10 + (hash[5] - '0');
  if (cost < 4 || cost > 31) return false;
  // Checks indexes 7 to 59, the 53 characters that carry the salt and the hash, against
  // [A-Za-z0-9./].
  for (size_t i = 7; i < hash.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(hash[i]);
    if (!std::isalnum(c) && c != '.' && c != '/') return false;
  }
  return true;
}

// Keeps the trailing slash so a name can be appended directly: "/etc/app/web.yml" gives
// "/etc/app/". A path without '/' gives "", and relative names then stay relative to the working
// directory.
std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

// Walks the YAML tree and fills the configuration; the first fault ends it.
class Reader {
 public:
  // Writes straight into config as it goes; on failure parseWebConfig discards whatever was filled
  // in.
  Reader(const std::string& path, WebConfig& config) : m_path(path), m_config(config) {}

  bool read(const std::string& text);
  const std::string& error() const { return m_error; }

 private:
  using Handler = bool (Reader::*)(const YAML::Node& key, const YAML::Node& value);
  // One allowed key of a map and the member handler that takes its value.
  struct Key {
    const char* name;
    Handler handler;
  };

  // Both overloads always return false, so a handler can end with return fail(...).
  bool fail(const YAML::Node& at, const std::string& reason);
  bool fail(const YAML::Mark& at, const std::string& reason);
  // Calls the handler of each key of map (null: no keys), refusing the
  // keys it does not list and keys given twice. where names the map.
  bool walkMap(const YAML::Node& map, const std::string& where, const Key* keys, size_t count);
  // A missing value reads as empty text, which every caller treats as "not given".
  bool text(const YAML::Node& key, const YAML::Node& value, std::string& out);
  bool path(const YAML::Node& key, const YAML::Node& value, std::string& out);
  bool texts(const YAML::Node& key, const YAML::Node& value, std::vector<std::string>& out);
  bool flag(const YAML::Node& key, const YAML::Node& value, bool& out);
  bool version(const YAML::Node& key, const YAML::Node& value, TlsVersion& out);

  bool tlsServerConfig(const YAML::Node& key, const YAML::Node& value);
  bool httpServerConfig(const YAML::Node& key, const YAML::Node& value);
  bool basicAuthUsers(const YAML::Node& key, const YAML::Node& value);
  // Thin adapters that bind one field to a generic parser, so each fits the Handler signature for
  // the key tables.
  bool certFile(const YAML::Node& k, const YAML::Node& v) {
    return path(k, v, m_config.tlsConfig.certFile);
  }
  bool keyFile(const YAML::Node& k, const YAML::Node& v) {
    return path(k, v, m_config.tlsConfig.keyFile);
  }
  bool clientCaFile(const YAML::Node& k, const YAML::Node& v) {
    return path(k, v, m_config.tlsConfig.clientCaFile);
  }
  bool clientAuthType(const YAML::Node& key, const YAML::Node& value);
  bool minVersion(const YAML::Node& k, const YAML::Node& v) {
    // Kept so that checkTls can point a min/max clash at the min_version line.
    m_minLine = k.Mark();
    return version(k, v, m_config.tlsConfig.minVersion);
  }
  bool maxVersion(const YAML::Node& k, const YAML::Node& v) {
    return version(k, v, m_config.tlsConfig.maxVersion);
  }
  bool cipherSuites(const YAML::Node& key, const YAML::Node& value);
  bool preferServer(const YAML::Node& k, const YAML::Node& v) {
    return flag(k, v, m_config.tlsConfig.preferServerCipherSuites);
  }
  bool curvePreferences(const YAML::Node& key, const YAML::Node& value);
  bool http2(const YAML::Node& k, const YAML::Node& v) {
    // http2 is checked as a boolean but its value is thrown away.
    bool ignored = false;
    return flag(k, v, ignored);
  }
  bool headers(const YAML::Node& key, const YAML::Node& value);
  bool checkTls(const YAML::Node& key);

  const std::string m_path;
  WebConfig& m_config;
  std::string m_error;
  // Set only when client_auth_type names a policy, even NoClientCert; it turns TLS on without any
  // file named.
  bool m_clientAuthGiven = false;
  // Stays a null mark until min_version is read.
  YAML::Mark m_minLine;
};

bool Reader::fail(const YAML::Mark& at, const std::string& reason) {
  m_error = m_path + ": ";
  if (!at.is_null()) m_error += "line " + std::to_string(at.line + 1) + ": ";
  m_error += reason;
  return false;
}

bool Reader::fail(const YAML::Node& at, const std::string& reason) {
  return fail(at.Mark(), reason);
}

bool Reader::read(const std::string& text) {
  std::vector<YAML::Node> documents;
  try {
    // Parses every document in the stream, so a second one can be refused below instead of being
    // ignored.
    documents = YAML::LoadAll(text);
  } catch (const YAML::Exception& e) {
    return fail(e.mark, "not valid YAML: " + e.msg);
  }
  if (documents.size() > 1) return fail(documents[1], "more than one YAML document");
  // Empty text yields no document and keeps the defaults: plain HTTP, no users, no extra headers.
  if (documents.empty()) return true;
  static const Key keys[] = {
      {"tls_server_config", &Reader::tlsServerConfig},
      {"http_server_config", &Reader::httpServerConfig},
      {"basic_auth_users", &Reader::basicAuthUsers},
  };
  return walkMap(documents[0], "the file", keys, std::size(keys));
}

bool Reader::walkMap(const YAML::Node& map, const std::string& where, const Key* keys,
                     size_t count) {
  // A key with no value, or a document holding only null, keeps the defaults.
  if (map.IsNull()) return true;
  if (!map.IsMap()) return fail(map, where + " must be a map of keys to values");
  std::set<std::string> seen;
  for (const auto& entry : map) {
    const YAML::Node& key = entry.first;
    if (!key.IsScalar()) return fail(key, "a key in " + where + " must be a text");
    const std::string& name = key.Scalar();
    // Checked before the name lookup, so a known key given twice is reported as a repeat rather
    // than handled twice.
    if (!seen.insert(name).second) return fail(key, "key " + name + " given twice in " + where);
    const Key* match = nullptr;
    for (size_t i = 0; i < count; ++i) {
      if (name == keys[i].name) match = &keys[i];
    }
    if (match == nullptr) {
      std::string known;
      // Lists the table in order for the message, e.g. "(known: headers, http2)".
      for (size_t i = 0; i < count; ++i) known += std::string(i == 0 ? "" : ", ") + keys[i].name;
      return fail(key, "unknown key " + name + " in " + where + " (known: " + known + ")");
    }
    // Calls the matched handler through its member pointer; the first handler that fails stops the
    // walk.
    if (!(this->*match->handler)(key, entry.second)) return false;
  }
  return true;
}

bool Reader::text(const YAML::Node& key, const YAML::Node& value, std::string& out) {
  if (value.IsNull()) {
    out.clear();
    return true;
  }
  if (!value.IsScalar()) return fail(value, key.Scalar() + " must be a text");
  out = value.Scalar();
  return true;
}

bool Reader::path(const YAML::Node& key, const YAML::Node& value, std::string& out) {
  if (!text(key, value, out)) return false;
  // A NUL is refused because the name could not be passed on whole as a C string.
  if (out.find('\0') != std::string::npos) return fail(value, key.Scalar() + " holds a NUL");
  // "server.pem" in "/etc/app/web.yml" becomes "/etc/app/server.pem". Absolute names stay as they
  // are, and empty stays empty so "not given" survives.
  if (!out.empty() && out[0] != '/') out = folderOf(m_path) + out;
  return true;
}

bool Reader::texts(const YAML::Node& key, const YAML::Node& value, std::vector<std::string>& out) {
  // Cleared first, so a null value means an empty list: the TLS library's choice.
  out.clear();
  if (value.IsNull()) return true;
  if (!value.IsSequence()) return fail(value, key.Scalar() + " must be a list");
  for (const YAML::Node& item : value) {
    if (!item.IsScalar()) return fail(item, "each item of " + key.Scalar() + " must be a text");
    out.push_back(item.Scalar());
  }
  return true;
}

bool Reader::flag(const YAML::Node& key, const YAML::Node& value, bool& out) {
  // Accepts the boolean spellings of yaml-cpp's decoder. A missing value is reported at its key,
  // and an unparsed one at the value.
  if (value.IsScalar() && YAML::convert<bool>::decode(value, out)) return true;
  return fail(value.IsNull() ? key : value, key.Scalar() + " must be true or false");
}

bool Reader::version(const YAML::Node& key, const YAML::Node& value, TlsVersion& out) {
  std::string name;
  // A null value gives "", which matches no row, so an empty min_version fails as unknown version
  // "".
  if (!text(key, value, name)) return false;
  for (const auto& v : kVersions) {
    if (name == v.first) {
      out = v.second;
      return true;
    }
  }
  return fail(value.IsNull() ? key : value, "unknown TLS version \"" + name + "\" for " +
                                                key.Scalar() +
                                                " (known: TLS10, TLS11, TLS12, TLS13)");
}

bool Reader::clientAuthType(const YAML::Node& key, const YAML::Node& value) {
  std::string name;
  if (!text(key, value, name)) return false;
  // Leaves kNoClientCert in place and m_clientAuthGiven false, so an empty value does not turn TLS
  // on.
  if (name.empty()) return true;  // the default
  for (const auto& a : kClientAuths) {
    if (name == a.first) {
      m_config.tlsConfig.clientAuth = a.second;
      m_clientAuthGiven = true;
      return true;
    }
  }
  return fail(value, "unknown client_auth_type \"" + name +
                         "\" (known: NoClientCert, RequestClientCert, RequireAnyClientCert, "
                         "VerifyClientCertIfGiven, RequireAndVerifyClientCert)");
}

bool Reader::cipherSuites(const YAML::Node& key, const YAML::Node& value) {
  std::vector<std::string>& out = m_config.tlsConfig.cipherSuites;
  if (!texts(key, value, out)) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (findCipherSuite(out[i]) == nullptr) {
      // value[i] is the offending item, so the message points at its own line; names are
      // case-sensitive.
      return fail(value[i], "unknown cipher suite \"" + out[i] + "\" in cipher_suites");
    }
  }
  return true;
}

bool Reader::curvePreferences(const YAML::Node& key, const YAML::Node& value) {
  std::vector<std::string>& out = m_config.tlsConfig.curvePreferences;
  if (!texts(key, value, out)) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    if (findCurve(out[i]) == nullptr) {
      return fail(value[i], "unknown curve \"" + out[i] +
                                "\" in curve_preferences (known: CurveP256, CurveP384, "
                                "CurveP521, X25519)");
    }
  }
  return true;
}

bool Reader::tlsServerConfig(const YAML::Node& key, const YAML::Node& value) {
  static const Key keys[] = {
      {"cert_file", &Reader::certFile},
      {"key_file", &Reader::keyFile},
      {"client_ca_file", &Reader::clientCaFile},
      {"client_auth_type", &Reader::clientAuthType},
      {"min_version", &Reader::minVersion},
      {"max_version", &Reader::maxVersion},
      {"cipher_suites", &Reader::cipherSuites},
      {"prefer_server_cipher_suites", &Reader::preferServer},
      {"curve_preferences", &Reader::curvePreferences},
  };
  // checkTls runs after the whole map is read, so the order of keys in the file never matters.
  // Without a tls_server_config key it never runs and tls keeps its false default.
  return walkMap(value, "tls_server_config", keys, std::size(keys)) && checkTls(key);
}

bool Reader::checkTls(const YAML::Node& key) {
  TlsServerConfig& tls = m_config.tlsConfig;
  // TLS is on when any file or a policy is named. A map holding only min_version: TLS13 leaves TLS
  // off, and none of the checks below run.
  m_config.tls = !tls.certFile.empty() || !tls.keyFile.empty() || !tls.clientCaFile.empty() ||
                 m_clientAuthGiven;
  if (!m_config.tls) return true;
  if (tls.certFile.empty()) return fail(key, "tls_server_config needs cert_file");
  if (tls.keyFile.empty()) return fail(key, "tls_server_config needs key_file");
  // With max_version TLS10 and min_version unset, the default TLS12 is above it; the error then
  // points at tls_server_config because m_minLine is null.
  if (tls.minVersion > tls.maxVersion) {
    return fail(m_minLine.is_null() ? key.Mark() : m_minLine,
                std::string("min_version ") + tlsVersionName(tls.minVersion) +
                    " is above max_version " + tlsVersionName(tls.maxVersion));
  }
  // Only the two verifying policies need the CA.
  const bool verifies = tls.clientAuth == ClientAuth::kVerifyClientCertIfGiven ||
                        tls.clientAuth == ClientAuth::kRequireAndVerifyClientCert;
  if (verifies && tls.clientCaFile.empty()) {
    return fail(key, std::string("client_auth_type ") + clientAuthName(tls.clientAuth) +
                         " needs client_ca_file to verify the clients' certificates with");
  }
  // A CA paired with RequestClientCert or RequireAnyClientCert is let through; only NoClientCert,
  // which never asks for a certificate, is refused here.
  if (!tls.clientCaFile.empty() && tls.clientAuth == ClientAuth::kNoClientCert) {
    return fail(key,
                "client_ca_file is given but client_auth_type does not ask for a client "
                "certificate (set VerifyClientCertIfGiven or RequireAndVerifyClientCert)");
  }
  return true;
}

bool Reader::httpServerConfig(const YAML::Node&, const YAML::Node& value) {
  static const Key keys[] = {
      {"headers", &Reader::headers},
      {"http2", &Reader::http2},
  };
  return walkMap(value, "http_server_config", keys, std::size(keys));
}

bool Reader::headers(const YAML::Node&, const YAML::Node& value) {
  if (value.IsNull()) return true;
  if (!value.IsMap()) return fail(value, "headers must be a map of names to values");
  std::set<std::string> seen;
  for (const auto& entry : value) {
    const YAML::Node& name = entry.first;
    if (!name.IsScalar() || !headerName(name.Scalar())) {
      return fail(name, "\"" + (name.IsScalar() ? name.Scalar() : std::string("?")) +
                            "\" is not a header name");
    }
    const std::string& header = name.Scalar();
    // Names are compared after lowering, so "X-Foo" followed by "x-foo" counts as a repeat.
    if (!seen.insert(lower(header)).second) return fail(name, "header " + header + " given twice");
    for (const char* owned : kServerHeaders) {
      // Case-insensitive, so "content-length" is refused like "Content-Length".
      if (sameText(header, owned)) {
        return fail(name, "header " + header + " cannot be set: the server writes it");
      }
    }
    // Any YAML scalar qualifies: a number such as 5 is taken as the text "5".
    if (!entry.second.IsScalar())
      return fail(entry.second, "header " + header + " needs a text value");
    const std::string& v = entry.second.Scalar();
    if (!headerValue(v))
      return fail(entry.second, "header " + header + " holds a control character");
    // The allowed value is compared without case, so "NoSniff" passes and is kept as written.
    if (sameText(header, "X-Content-Type-Options") && !sameText(v, "nosniff")) {
      return fail(entry.second, "header X-Content-Type-Options takes nosniff only");
    }
    if (sameText(header, "X-Frame-Options") && !sameText(v, "deny") && !sameText(v, "sameorigin")) {
      return fail(entry.second, "header X-Frame-Options takes deny or sameorigin only");
    }
    // Stored with the file's spelling, in the file's order.
    m_config.headers.emplace_back(header, v);
  }
  return true;
}

bool Reader::basicAuthUsers(const YAML::Node&, const YAML::Node& value) {
  if (value.IsNull()) return true;
  if (!value.IsMap())
    return fail(value, "basic_auth_users must be a map of users to bcrypt hashes");
  std::set<std::string> seen;
  for (const auto& entry : value) {
    const YAML::Node& user = entry.first;
    if (!user.IsScalar()) return fail(user, "a user name in basic_auth_users must be a text");
    const std::string& name = user.Scalar();
    // Unlike header names, user names are compared with their case, so "Alice" and "alice" are two
    // users.
    if (!seen.insert(name).second) return fail(user, "user " + name + " given twice");
    // A client sends "user:password": a ':' in a name could never match.
    if (name.find(':') != std::string::npos) return fail(user, "user " + name + " holds a ':'");
    // The value is never quoted back: it may be a password written by
    // mistake where its hash belongs.
    if (!entry.second.IsScalar() || !bcryptHash(entry.second.Scalar())) {
      // Reported at the user's line, never at the value's.
      return fail(user, "the password of user " + name +
                            " is not a bcrypt hash ($2a$, $2b$ or $2y$, a cost from 04 to 31, "
                            "60 characters)");
    }
    // The hash is stored as written; it is only checked for shape here.
    m_config.users.emplace_back(name, entry.second.Scalar());
  }
  return true;
}

}  // namespace

std::vector<std::string> filesOf(const WebConfig& config) {
  // The configuration file itself always comes first.
  std::vector<std::string> files{config.path};
  // Certificate and key are listed only when TLS is on, and in that case checkTls has ensured both
  // are non-empty.
  if (config.tls) {
    files.push_back(config.tlsConfig.certFile);
    files.push_back(config.tlsConfig.keyFile);
    if (!config.tlsConfig.clientCaFile.empty()) files.push_back(config.tlsConfig.clientCaFile);
  }
  return files;
}

bool parseWebConfig(const std::string& text, const std::string& path, WebConfig& config,
                    std::string& error) {
  // Starts from defaults so nothing from an earlier configuration survives; path is set first so
  // the Reader can resolve relative names and filesOf can list it.
  config = WebConfig{};
  config.path = path;
  Reader reader(path, config);
  if (reader.read(text)) return true;
  error = reader.error();
  // A refused file leaves a default configuration, never a half-filled one.
  config = WebConfig{};
  return false;
}

bool readWebConfig(const std::string& path, WebConfig& config, std::string& error) {
  std::string text;
  std::string why;
  // The reason from readRegularFile is prefixed with the path, giving the same "PATH: ..." shape
  // as parse errors.
  if (!readRegularFile(path, kMaxFileBytes, text, why)) {
    error = path + ": cannot read the web configuration: " + why;
    return false;
  }
  return parseWebConfig(text, path, config, error);
}

// An exact, case-sensitive linear scan; the pointer refers into the constant table and stays
// valid.
const CipherSuiteName* findCipherSuite(const std::string& name) {
  for (const CipherSuiteName& c : kCipherSuites) {
    if (name == c.name) return &c;
  }
  return nullptr;
}

const char* findCurve(const std::string& name) {
  for (const auto& c : kCurves) {
    if (name == c.first) return c.second;
  }
  return nullptr;
}

// "?" for a value with no row in the table.
const char* clientAuthName(ClientAuth auth) {
  for (const auto& a : kClientAuths) {
    if (a.second == auth) return a.first;
  }
  return "?";
}

const char* tlsVersionName(TlsVersion version) {
  for (const auto& v : kVersions) {
    if (v.second == version) return v.first;
  }
  return "?";
}

}  // namespace rtstat::live
