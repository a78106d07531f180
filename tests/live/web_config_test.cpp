// The web configuration file: everything a good file says is taken (paths
// from the file's folder, the exporters' defaults), and every bad file is
// refused with its name and the reason, the files it names included, without
// ever blocking on a FIFO or quoting a password back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "live/WebSecurity.h"
#include "support/TestCerts.h"

namespace {

using rtstat::live::ClientAuth;
using rtstat::live::TlsVersion;
using rtstat::live::WebSecurity;

// A bcrypt hash of "secret" at cost 4.
const char kHash[] = "$2b$04$0C5TyBI.tF7W/1QqPSx0zuJiqYzLi0REgX5.59qRvzHOMU7A1Dnhu";

// Every test loads files from the suite's shared certificate folder, so the bad inputs made once
// here (an undecodable certificate, a folder and two FIFOs) are there for every case that names
// them.
class WebConfigTest : public rtstat_test::TestCertsSuite {
 protected:
  // The base setup runs first because certs is only set there; when the certificates could not be
  // made, the extra files are not made either.
  static void SetUpTestSuite() {
    TestCertsSuite::SetUpTestSuite();
    if (certs == nullptr || !certs->ok()) return;
    // The block has PEM armour around a body that is not a certificate, so the loader finds a
    // certificate marker and then fails to decode it; the case naming junk.pem expects that
    // reason, not "holds no PEM certificate".
    std::ofstream(certs->path("junk.pem"))
        << "-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n";
    ::mkdir(certs->path("folder.pem").c_str(), 0700);
    // The FIFOs have no writer, so a loader that opens one for reading blocks until loadPath
    // releases it. mkfifo fails with EEXIST when the name is already there, so the assertion needs
    // a folder without these names.
    ASSERT_EQ(::mkfifo(certs->path("fifo.pem").c_str(), 0600), 0);
    // fifo.yml is passed as the configuration path itself, fifo.pem as a cert_file.
    ASSERT_EQ(::mkfifo(certs->path("fifo.yml").c_str(), 0600), 0);
  }
  // Writes text as the configuration file and loads it, bounded: a load
  // that blocks is released (a writer opens the FIFOs) and reported.
  static bool load(const std::string& text, WebSecurity& security, std::string& error) {
    // Every call overwrites the same web.yml in the certificate folder, so relative names such as
    // server.pem in the text resolve to the generated files.
    const std::string path = certs->path("web.yml");
    // The temporary stream is flushed and closed at the end of the statement, before loadPath
    // reads the file.
    std::ofstream(path, std::ios::trunc) << text;
    return loadPath(path, security, error);
  }
  static bool loadPath(const std::string& path, WebSecurity& security, std::string& error) {
    // The load runs on its own thread so a blocking open cannot hang the test. The lambda captures
    // by reference, so security, error and path must outlive the future, which done.get() ensures
    // on both paths below.
    auto done = std::async(std::launch::async, [&] { return security.load(path, error); });
    // A load that finishes within ten seconds returns its own result and error text untouched.
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    for (const char* fifo : {"fifo.pem", "fifo.yml"}) {
      // Opening each FIFO for writing with O_NONBLOCK gives a blocked reader its writer; for a
      // FIFO that nobody is reading the open fails with ENXIO, so only an end that opened is
      // closed.
      const int fd = ::open(certs->path(fifo).c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    // Once the writer has closed, the reader sees end of file and the load returns; its result is
    // discarded and its error replaced, so a load that blocked always fails with a BLOCKED
    // message.
    done.get();
    error = "BLOCKED reading " + path;
    return false;
  }
};

TEST_F(WebConfigTest, AFullFileIsTakenWithPathsFromItsFolder) {
  WebSecurity security;
  std::string error;
  // Relative cert_file and client_ca_file are joined to the file's folder, while key_file is
  // written as an absolute path and kept as given; both kinds come out as the full paths compared
  // below.
  ASSERT_TRUE(load(
      "tls_server_config:\n"
      "  cert_file: server.pem\n"
      "  key_file: " +
          certs->path("server.key") +
          "\n"
          "  client_ca_file: ca.pem\n"
          "  client_auth_type: RequireAndVerifyClientCert\n"
          "  min_version: TLS13\n"
          "  cipher_suites: [TLS_AES_256_GCM_SHA384, TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256]\n"
          "  prefer_server_cipher_suites: false\n"
          "  curve_preferences: [X25519, CurveP256]\n"
          "http_server_config:\n"
          "  http2: true\n"
          "  headers:\n"
          "    Strict-Transport-Security: max-age=31536000\n"
          "    X-Frame-Options: deny\n"
          "basic_auth_users:\n"
          "  alice: " +
          std::string(kHash) +
          "\n"
          "  bob: '" +
          kHash + "'\n",
      security, error))
      << error;
  // current() hands back the loaded state by pointer: config holds the parsed settings, while tls
  // and auth are built from them and are null when no TLS or no users are configured (see the next
  // test).
  const auto state = security.current();
  const auto& config = state->config;
  EXPECT_TRUE(config.tls);
  EXPECT_NE(state->tls, nullptr);
  EXPECT_EQ(config.tlsConfig.certFile, certs->path("server.pem"));
  EXPECT_EQ(config.tlsConfig.keyFile, certs->path("server.key"));
  EXPECT_EQ(config.tlsConfig.clientCaFile, certs->path("ca.pem"));
  EXPECT_EQ(config.tlsConfig.clientAuth, ClientAuth::kRequireAndVerifyClientCert);
  EXPECT_EQ(config.tlsConfig.minVersion, TlsVersion::kTls13);
  // The file gives no max_version, yet the maximum still comes out as TLS13.
  EXPECT_EQ(config.tlsConfig.maxVersion, TlsVersion::kTls13);
  EXPECT_FALSE(config.tlsConfig.preferServerCipherSuites);
  EXPECT_EQ(config.tlsConfig.curvePreferences, (std::vector<std::string>{"X25519", "CurveP256"}));
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Headers and users are vectors of pairs that keep the file's order. bob's quoted hash compares
  // equal to alice's bare one, so quoting does not change the value.
  EXPECT_EQ(config.headers, (Pairs{{"Strict-Transport-Security", "max-age=31536000"},
                                   {"X-Frame-Options", "deny"}}));
  EXPECT_EQ(config.users, (Pairs{{"alice", kHash}, {"bob", kHash}}));
  EXPECT_NE(state->auth, nullptr);
  // TLS 1.2's suite cannot be used when TLS 1.3 alone is allowed: said, not
  // refused (the exporters ignore it).
  ASSERT_EQ(state->warnings.size(), 1u);
  EXPECT_NE(state->warnings[0].find("TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256 cannot be used"),
            std::string::npos)
      << state->warnings[0];
}

TEST_F(WebConfigTest, PlainHttpWithoutUsersWhenNothingAsksForMore) {
  // The loop variable is a std::string made from each literal: an empty file, a comment only, keys
  // with null values and an empty users map, and an empty headers key. None asks for TLS or users.
  for (const std::string text : {"", "# nothing\n", "tls_server_config:\nbasic_auth_users: {}\n",
                                 "http_server_config:\n  headers:\n"}) {
    SCOPED_TRACE(text);
    WebSecurity security;
    std::string error;
    ASSERT_TRUE(load(text, security, error)) << error;
    // Each must load as plain HTTP with no TLS context and no authenticator.
    EXPECT_FALSE(security.current()->config.tls);
    EXPECT_EQ(security.current()->tls, nullptr);
    EXPECT_EQ(security.current()->auth, nullptr);
  }
}

TEST_F(WebConfigTest, WhatWorksButDeservesALogLineIsAWarning) {
  WebSecurity security;
  std::string error;
  ASSERT_TRUE(
      load("tls_server_config:\n  cert_file: expired.pem\n  key_file: expired.key\n"
           "  min_version: TLS10\n",
           security, error))
      << error;
  const auto& warnings = security.current()->warnings;
  // Risky settings that still work are warnings, not errors; the version warning is asserted first
  // and the expired certificate second, in the order the loader reports them.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("min_version TLS10: this system's OpenSSL speaks TLS 1.2 and above"),
            std::string::npos)
      << warnings[0];
  EXPECT_NE(warnings[1].find("expired.pem: the certificate (CN=server) expired on "),
            std::string::npos)
      << warnings[1];

  // Loading into the same WebSecurity replaces its state: the new list holds only the warning
  // about users without TLS, nothing left over from the earlier load.
  ASSERT_TRUE(load("basic_auth_users:\n  alice: " + std::string(kHash) + "\n", security, error))
      << error;
  ASSERT_EQ(security.current()->warnings.size(), 1u);
  EXPECT_NE(security.current()->warnings[0].find(
                "basic_auth_users without tls_server_config: passwords cross the network"),
            std::string::npos);
}

TEST_F(WebConfigTest, EveryBadFileIsRefusedWithItsNameAndTheReason) {
  const std::string tls = "tls_server_config:\n  cert_file: server.pem\n  key_file: server.key\n";
  // With the trailing slash, dir + name builds the absolute paths that the file-related reasons
  // quote.
  const std::string dir = certs->dir() + "/";
  struct Case {
    const char* what;
    std::string text;
    std::string reason;
  };
  // Reasons that begin with "line N" also check the reported line of the offending key; those
  // without it match only the message fragment.
  const std::vector<Case> cases = {
      // The file itself.
      {"YAML that does not parse", "tls_server_config: [cert_file\n", "line 2: not valid YAML"},
      {"two documents", "basic_auth_users:\n---\nbasic_auth_users:\n",
       "more than one YAML document"},
      {"a list at the top", "- tls_server_config\n", "line 1: the file must be a map"},
      {"an unknown key", "tls_server_confg:\n  cert_file: a\n",
       "line 1: unknown key tls_server_confg in the file (known: tls_server_config, "
       "http_server_config, basic_auth_users)"},
      {"an unknown key inside", tls + "  client_ca: ca.pem\n",
       "line 4: unknown key client_ca in tls_server_config"},
      {"a key twice", tls + "  cert_file: server2.pem\n", "line 4: key cert_file given twice"},
      {"a map for a text", "tls_server_config:\n  cert_file: {a: b}\n",
       "line 2: cert_file must be a text"},
      {"a text for a list", tls + "  cipher_suites: TLS_AES_128_GCM_SHA256\n",
       "cipher_suites must be a list"},
      {"a text for a flag", tls + "  prefer_server_cipher_suites: maybe\n",
       "prefer_server_cipher_suites must be true or false"},
      {"a list for the users", "basic_auth_users: [alice]\n",
       "basic_auth_users must be a map of users to bcrypt hashes"},
      // TLS settings.
      {"a certificate without its key", "tls_server_config:\n  cert_file: server.pem\n",
       "tls_server_config needs key_file"},
      {"a client policy alone", "tls_server_config:\n  client_auth_type: RequestClientCert\n",
       "tls_server_config needs cert_file"},
      {"an unknown client_auth_type", tls + "  client_auth_type: RequireClientCertificate\n",
       "line 4: unknown client_auth_type \"RequireClientCertificate\""},
      {"an unknown TLS version", tls + "  min_version: TLS14\n",
       "unknown TLS version \"TLS14\" for min_version"},
      {"a minimum above the maximum", tls + "  min_version: TLS13\n  max_version: TLS12\n",
       "line 4: min_version TLS13 is above max_version TLS12"},
      {"versions OpenSSL will not speak", tls + "  min_version: TLS10\n  max_version: TLS11\n",
       "max_version TLS11: this system's OpenSSL speaks TLS 1.2 and above only"},
      {"verifying without a CA", tls + "  client_auth_type: VerifyClientCertIfGiven\n",
       "client_auth_type VerifyClientCertIfGiven needs client_ca_file"},
      {"a CA without a policy", tls + "  client_ca_file: ca.pem\n",
       "client_ca_file is given but client_auth_type does not ask for a client certificate"},
      {"an unknown cipher suite", tls + "  cipher_suites: [TLS_RSA_WITH_AES_128_CCM]\n",
       "line 4: unknown cipher suite \"TLS_RSA_WITH_AES_128_CCM\""},
      {"a suite OpenSSL does not offer", tls + "  cipher_suites: [TLS_RSA_WITH_RC4_128_SHA]\n",
       "cipher suite TLS_RSA_WITH_RC4_128_SHA is not offered by this system's OpenSSL"},
      {"an unknown curve", tls + "  curve_preferences: [CurveP224]\n",
       "unknown curve \"CurveP224\""},
      // The files it names.
      {"a missing certificate",
       "tls_server_config:\n  cert_file: missing.pem\n  key_file: server.key\n",
       "cert_file " + dir + "missing.pem: No such file or directory"},
      {"a folder for a certificate",
       "tls_server_config:\n  cert_file: folder.pem\n  key_file: server.key\n",
       "cert_file " + dir + "folder.pem: not a regular file (a directory)"},
      {"a FIFO for a certificate",
       "tls_server_config:\n  cert_file: fifo.pem\n  key_file: server.key\n",
       "cert_file " + dir + "fifo.pem: not a regular file (a FIFO)"},
      {"a key for a certificate",
       "tls_server_config:\n  cert_file: server.key\n  key_file: server.key\n",
       "cert_file " + dir + "server.key: holds no PEM certificate"},
      {"a certificate that does not decode",
       "tls_server_config:\n  cert_file: junk.pem\n  key_file: server.key\n",
       "cert_file " + dir + "junk.pem: a certificate does not decode"},
      {"a missing key", "tls_server_config:\n  cert_file: server.pem\n  key_file: missing.key\n",
       "key_file " + dir + "missing.key: No such file or directory"},
      {"a certificate for a key",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: server.pem\n",
       "key_file " + dir + "server.pem: holds no PEM private key"},
      {"an encrypted key",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: encrypted.key\n",
       "key_file " + dir + "encrypted.key: the key is encrypted"},
      {"a key that does not match",
       "tls_server_config:\n  cert_file: server.pem\n  key_file: stray.key\n",
       "key_file " + dir + "stray.key is not the key of the certificate in cert_file " + dir +
           "server.pem"},
      {"a missing client CA",
       tls + "  client_ca_file: missing-ca.pem\n  client_auth_type: RequireAndVerifyClientCert\n",
       "client_ca_file " + dir + "missing-ca.pem: No such file or directory"},
      // Users and headers.
      {"a password where its hash belongs", "basic_auth_users:\n  alice: hunter2\n",
       "line 2: the password of user alice is not a bcrypt hash"},
      {"an MD5 crypt hash", "basic_auth_users:\n  alice: $1$abcdefgh$0123456789abcdefghijkl\n",
       "the password of user alice is not a bcrypt hash"},
      {"a bcrypt cost out of range",
       "basic_auth_users:\n  alice: $2b$03$0C5TyBI.tF7W/1QqPSx0zuJiqYzLi0REgX5.59qRvzHOMU7A1Dnhu\n",
       "the password of user alice is not a bcrypt hash"},
      {"a user twice",
       "basic_auth_users:\n  alice: " + std::string(kHash) + "\n  alice: " + kHash + "\n",
       "line 3: user alice given twice"},
      {"a ':' in a user's name", "basic_auth_users:\n  'al:ice': " + std::string(kHash) + "\n",
       "user al:ice holds a ':'"},
      {"a header the server writes",
       "http_server_config:\n  headers:\n    content-type: text/html\n",
       "line 3: header content-type cannot be set: the server writes it"},
      {"a header twice", "http_server_config:\n  headers:\n    X-A: 1\n    x-a: 2\n",
       "line 4: header x-a given twice"},
      {"a header value that breaks the line",
       "http_server_config:\n  headers:\n    X-A: \"1\\r\\nSet-Cookie: a=b\"\n",
       "header X-A holds a control character"},
      {"a frame option no browser knows",
       "http_server_config:\n  headers:\n    X-Frame-Options: allow\n",
       "header X-Frame-Options takes deny or sameorigin only"},
      {"a header name with a blank", "http_server_config:\n  headers:\n    'X A': 1\n",
       "\"X A\" is not a header name"},
  };
  const std::string path = certs->path("web.yml");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh WebSecurity per case, so no earlier success can leave a state behind.
    WebSecurity security;
    std::string error;
    EXPECT_FALSE(load(c.text, security, error));
    // rfind starting at position 0 can only match at the very start, so this checks that the error
    // begins with the configuration path and a colon.
    EXPECT_EQ(error.rfind(path + ": ", 0), 0u) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    // A refused load leaves current() null, so nothing from a bad file becomes the state in force.
    EXPECT_EQ(security.current(), nullptr);
  }
}

// Here the path itself is bad, so loadPath is called directly instead of writing web.yml, and the
// error must equal the path, a colon and the reason exactly.
TEST_F(WebConfigTest, TheFileItselfMustBeARegularReadableFile) {
  struct Case {
    std::string path;
    std::string reason;
  };
  // folder.pem is the directory made for the suite, and fifo.yml has no writer, so a loader that
  // opened it would block until loadPath releases it.
  const std::vector<Case> cases = {
      {certs->path("missing.yml"), "cannot read the web configuration: No such file or directory"},
      {certs->path("folder.pem"),
       "cannot read the web configuration: not a regular file (a directory)"},
      {certs->path("fifo.yml"), "cannot read the web configuration: not a regular file (a FIFO)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    WebSecurity security;
    std::string error;
    EXPECT_FALSE(loadPath(c.path, security, error));
    EXPECT_EQ(error, c.path + ": " + c.reason);
  }
}

TEST_F(WebConfigTest, ARefusedHashIsNeverQuotedBack) {
  WebSecurity security;
  std::string error;
  // The value is a plain password rather than a hash; not even its first words may appear in the
  // error.
  EXPECT_FALSE(load("basic_auth_users:\n  alice: correct-horse-battery\n", security, error));
  EXPECT_EQ(error.find("correct-horse"), std::string::npos) << error;
}

}  // namespace
