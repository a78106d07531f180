// Certificates for tests, made with the openssl command (EC P-256 keys,
// quick to make) in a directory: a CA, certificates it signs for a server
// (127.0.0.1 and localhost) and for a client, and what the failure cases
// need.
//
//   ca.pem ca.key                 the test CA
//   server.pem server.key         CN=server, for 127.0.0.1 and localhost
//   server2.pem server2.key       CN=server2, the same names (a renewal)
//   client.pem client.key         CN=client, for client authentication
//   other-ca.pem other-ca.key     a second CA
//   other-client.pem .key         CN=intruder, signed by the second CA
//   expired.pem expired.key       CN=server, ended a day ago
//   stray.key                     a key of no certificate
//   encrypted.key                 server.key under a passphrase
//
// The others are valid for two days from now. issue() makes more.
//
// Thread safety: none; use an object from one thread.
#ifndef RTSTAT_TESTS_SUPPORT_TESTCERTS_H
#define RTSTAT_TESTS_SUPPORT_TESTCERTS_H

#include <gtest/gtest.h>

#include <string>

namespace rtstat_test {

class TestCerts {
 public:
  // Makes the files in dir (which exists), or in a temporary directory of
  // its own, removed by the destructor, when dir is empty.
  explicit TestCerts(const std::string& dir = "");
  ~TestCerts();
  TestCerts(const TestCerts&) = delete;
  TestCerts& operator=(const TestCerts&) = delete;

  // False when openssl failed; error() says which step.
  bool ok() const { return m_error.empty(); }
  const std::string& error() const { return m_error; }

  const std::string& dir() const { return m_dir; }
  // dir() + "/" + name.
  std::string path(const std::string& name) const;

  // Makes NAME.key and NAME.pem for common name cn, signed by signer
  // ("ca", "other-ca"), for a server (usage "server": 127.0.0.1 and
  // localhost) or a client ("client"), valid for days from now (0 or
  // negative: it ended that many days ago). False with error() set when
  // openssl failed.
  bool issue(const std::string& name, const std::string& cn, const std::string& signer,
             const std::string& usage, int days = 2);

 private:
  bool run(const std::string& step, const std::string& command);
  bool makeCa(const std::string& name, const std::string& cn);

  std::string m_dir;
  bool m_own = false;
  std::string m_error;
};

// A bcrypt hash of password (at the lowest cost, quick), as a web
// configuration's basic_auth_users holds it.
std::string bcryptHash(const std::string& password);

// A suite whose tests share one TestCerts, made before its first test.
class TestCertsSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  static TestCerts* certs;
};

}  // namespace rtstat_test

#endif
