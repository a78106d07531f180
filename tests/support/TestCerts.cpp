/*
 * Builds the test certificates with the openssl command line. The constructor writes an
 * openssl.cnf with one extension section for each kind of certificate. It then makes, in order,
 * the two CAs, the signed certificates, an encrypted copy of the server key and a stray key; the
 * signed certificates need their CA's key, which is why the CAs come first. The steps are chained
 * with &&, so the first failure stops the chain and leaves its message in m_error, which ok()
 * reads. TestCertsSuite shares one such set among a suite's tests.
 */
#include "support/TestCerts.h"

#include <crypt.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "support/LiveServices.h"

namespace rtstat_test {

std::string bcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Makes a bcrypt ($2y$) salt at cost 4. An empty string is returned when the salt or the hash
  // cannot be made.
  if (crypt_gensalt_rn("$2y$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_rn(password.c_str(), salt, data.get(), sizeof *data);
  return hash != nullptr ? hash : "";
}

namespace {

// Sections for the kinds of certificate; req needs the first two.
const char kConfig[] =
    "[req]\n"
    "distinguished_name = dn\n"
    "prompt = no\n"
    "[dn]\n"
    "[ca]\n"
    "basicConstraints = critical,CA:TRUE\n"
    "keyUsage = critical,keyCertSign,cRLSign\n"
    "subjectKeyIdentifier = hash\n"
    "[server]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = serverAuth\n"
    "subjectAltName = IP:127.0.0.1,DNS:localhost\n"
    "[client]\n"
    "basicConstraints = critical,CA:FALSE\n"
    "keyUsage = critical,digitalSignature\n"
    "extendedKeyUsage = clientAuth\n";

// Splits at whitespace, so no argument passed this way may contain a blank.
std::vector<std::string> words(const std::string& command) {
  std::istringstream in(command);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

}  // namespace

TestCerts::TestCerts(const std::string& dir) : m_dir(dir) {
  if (m_dir.empty()) {
    std::string pattern = "/tmp/rtstat-certs-XXXXXX";
    if (::mkdtemp(&pattern[0]) == nullptr) {
      m_error = "cannot make a temporary directory";
      return;
    }
    m_dir = pattern;
    m_own = true;
  }
  // The config is written first because every later openssl step reads it.
  std::ofstream(path("openssl.cnf")) << kConfig;
  (void)(makeCa("ca", "rtstat test CA") && makeCa("other-ca", "another CA") &&
         issue("server", "server", "ca", "server") && issue("server2", "server2", "ca", "server") &&
         issue("client", "client", "ca", "client") &&
         issue("other-client", "intruder", "other-ca", "client") &&
         issue("expired", "server", "ca", "server", -1) &&
         run("encrypted.key", "pkey -in " + path("server.key") +
                                  " -aes256 -passout pass:secret -out " + path("encrypted.key")) &&
         run("stray.key",
             "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " + path("stray.key")));
}

TestCerts::~TestCerts() {
  if (m_own) runProgram({"rm", "-rf", m_dir}, 10000);
}

std::string TestCerts::path(const std::string& name) const { return m_dir + "/" + name; }

bool TestCerts::run(const std::string& step, const std::string& command) {
  std::vector<std::string> argv = words(command);
  argv.insert(argv.begin(), "openssl");
  const std::string log = path("openssl.log");
  // Both output streams go to openssl.log. On failure, the log's text is copied into m_error after
  // the step's name.
  if (runProgram(argv, 30000, log, log) == 0) return true;
  std::ifstream in(log);
  std::stringstream text;
  text << in.rdbuf();
  m_error = "openssl failed making " + step + ": " + text.str();
  return false;
}

bool TestCerts::makeCa(const std::string& name, const std::string& cn) {
  // The subject goes as one argument: the name may hold blanks.
  std::vector<std::string> argv = words(
      "openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-extensions ca -config " +
      path("openssl.cnf") + " -keyout " + path(name + ".key") + " -out " + path(name + ".pem") +
      " -subj");
  argv.push_back("/CN=" + cn);
  const std::string log = path("openssl.log");
  if (runProgram(argv, 30000, log, log) == 0) return true;
  // Unlike run(), this message does not include the log text.
  m_error = "openssl failed making " + name + ".pem";
  return false;
}

bool TestCerts::issue(const std::string& name, const std::string& cn, const std::string& signer,
                      const std::string& usage, int days) {
  // A positive lifetime signs the new key in one req -x509 call with -CA. Zero or negative days
  // take three steps instead: key, request, then x509 -req with that many days. For example, days
  // -1 is used for expired.pem.
  if (days > 0) {
    return run(name + ".pem",
               "req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
               "-nodes -subj /CN=" +
                   cn + " -CA " + path(signer + ".pem") + " -CAkey " + path(signer + ".key") +
                   " -days " + std::to_string(days) + " -config " + path("openssl.cnf") +
                   " -extensions " + usage + " -keyout " + path(name + ".key") + " -out " +
                   path(name + ".pem"));
  }
  return run(name + ".key", "genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out " +
                                path(name + ".key")) &&
         run(name + ".csr", "req -new -key " + path(name + ".key") + " -subj /CN=" + cn +
                                " -config " + path("openssl.cnf") + " -out " +
                                path(name + ".csr")) &&
         run(name + ".pem",
             "x509 -req -in " + path(name + ".csr") + " -CA " + path(signer + ".pem") + " -CAkey " +
                 path(signer + ".key") + " -days " + std::to_string(days) + " -extfile " +
                 path("openssl.cnf") + " -extensions " + usage + " -out " + path(name + ".pem"));
}

TestCerts* TestCertsSuite::certs = nullptr;

void TestCertsSuite::SetUpTestSuite() {
  // Made once before the suite's first test and deleted after its last. Tests reach it through the
  // static certs pointer.
  certs = new TestCerts();
  ASSERT_TRUE(certs->ok()) << certs->error();
}

void TestCertsSuite::TearDownTestSuite() {
  delete certs;
  certs = nullptr;
}

}  // namespace rtstat_test
