// The ORB's SSL transport on loopback: a process serves the statistic
// service on giop:ssl alone, and clients in processes of their own (one ORB
// per process) call it: one with a certificate of the CA gets its answer;
// one without the transport, one with another CA's certificate and one that
// does not trust the server's CA get none. Bad files are refused before any
// ORB starts.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "StatisticService.hh"
#include "live/OrbSsl.h"
#include "support/TestCerts.h"

namespace {

using rtstat::live::OrbSslFiles;

// Answers getNEAlarmInfo with the FDN asked for; the rest answers nothing.
class EchoService : public POA_quilmfm::StatisticService {
 public:
  // Every operation but getNEAlarmInfo sets its out sequence to a new empty one and returns 0, so
  // only getNEAlarmInfo gives an answer a client can check.
  CORBA::Long getNEStatus(quilmfm::NEStatusSeq_out statuses, CORBA::LongLong&) override {
    statuses = new quilmfm::NEStatusSeq;
    return 0;
  }
  CORBA::Long getNEStatusbyfdn(CORBA::Long, const quilmfm::FdnSeq&,
                               quilmfm::NEStatusSeq_out statuses) override {
    statuses = new quilmfm::NEStatusSeq;
    return 0;
  }
  CORBA::Long getNEStatusbyLikefdn(const char*, quilmfm::NEStatusSeq_out statuses,
                                   CORBA::LongLong&) override {
    statuses = new quilmfm::NEStatusSeq;
    return 0;
  }
  // Echoes the FDN it is given; call compares the echo with what it sent to prove the request
  // crossed the SSL transport.
  CORBA::Long getNEAlarmInfo(const char* fdn, quilmfm::NEStatusRec_out status) override {
    status = new quilmfm::NEStatusRec;
    status->strFDN = fdn;
    return 0;
  }
  void startBoardAlarmInfoStatistic(CORBA::ULongLong, const char*,
                                    const quilmfm::FdnSeq&) override {}
  CORBA::Long getBoardAlarmInfoStatistic(const char*,
                                         quilmfm::BoardAlarmInfoSeq_out boards) override {
    boards = new quilmfm::BoardAlarmInfoSeq;
    return 0;
  }
  void endBoardAlarmInfoStatistic(CORBA::ULongLong, const char*) override {}
  void requestFullRefresh() override {}
};

// Puts the program name first as argv[0] and appends 5000 ms call and connect timeouts, so a
// client the server refuses ends in a CORBA exception well inside reap's 20 s. The char pointers
// point into the by-value arguments, which outlive ORB_init, and the trailing nullptr ends the
// list the way a main argv ends.
CORBA::ORB_ptr startOrb(std::vector<std::string> arguments) {
  arguments.insert(arguments.begin(), "orb_ssl_test");
  for (const char* option :
       {"-ORBclientCallTimeOutPeriod", "5000", "-ORBclientConnectTimeOutPeriod", "5000"}) {
    arguments.push_back(option);
  }
  std::vector<char*> argv;
  for (std::string& a : arguments) argv.push_back(&a[0]);
  argv.push_back(nullptr);
  int argc = static_cast<int>(arguments.size());
  return CORBA::ORB_init(argc, argv.data());
}

// The server's process: its reference into iorPath, then serving until
// killed. Never returns.
[[noreturn]] void serve(const OrbSslFiles& files, const std::string& iorPath) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The SSL files are set before startOrb runs ORB_init. Port 0 lets the system pick a free port,
  // which then appears only in the published reference.
  std::string error;
  std::vector<std::string> endpoint;
  if (!rtstat::live::useOrbSsl(files, error) ||
      !rtstat::live::orbSslEndpointOptions("127.0.0.1:0", endpoint, error)) {
    // _exit ends the forked copy without running the test framework's exit handlers.
    std::fprintf(stderr, "server: %s\n", error.c_str());
    ::_exit(2);
  }
  try {
    CORBA::ORB_var orb = startOrb(endpoint);
    CORBA::Object_var object = orb->resolve_initial_references("RootPOA");
    PortableServer::POA_var poa = PortableServer::POA::_narrow(object);
    auto* servant = new EchoService;
    PortableServer::ObjectId_var id = poa->activate_object(servant);
    CORBA::Object_var reference = servant->_this();
    CORBA::String_var ior = orb->object_to_string(reference);
    // The reference is written to a side file, then renamed over iorPath, so the test's polling
    // reader sees either no file or the whole line.
    std::ofstream(iorPath + ".new") << ior.in();
    std::rename((iorPath + ".new").c_str(), iorPath.c_str());
    poa->the_POAManager()->activate();
    // run blocks until the process is killed, so the _exit below is reached only after a start-up
    // failure or a CORBA exception.
    orb->run();
  } catch (const CORBA::Exception& e) {
    std::fprintf(stderr, "server: %s\n", e._name());
  }
  ::_exit(2);
}

// A client's process: 0 when the service answered with the FDN asked for,
// 1 when the call failed, 2 when the client could not start.
int call(const OrbSslFiles* files, const std::string& ior) {
  std::string error;
  // A null files leaves the ORB without SSL; its call to a reference that offers only giop:ssl
  // then fails, giving 1 rather than 2.
  if (files != nullptr && !rtstat::live::useOrbSsl(*files, error)) {
    std::fprintf(stderr, "client: %s\n", error.c_str());
    return 2;
  }
  try {
    CORBA::ORB_var orb = startOrb({});
    CORBA::Object_var object = orb->string_to_object(ior.c_str());
    quilmfm::StatisticService_var service = quilmfm::StatisticService::_narrow(object);
    quilmfm::NEStatusRec_var status;
    service->getNEAlarmInfo("NE=over-ssl", status.out());
    return std::string(status->strFDN.in()) == "NE=over-ssl" ? 0 : 1;
  } catch (const CORBA::Exception&) {
    return 1;
  }
}

// Waits up to ms for pid's end; its exit status, or -1 (then killed).
int reap(pid_t pid, int ms) {
  // Polls every 10 ms with WNOHANG; ms=20000 allows up to 2000 polls. A child killed by a signal
  // also gives -1, just like a timeout.
  for (int waited = 0; waited < ms; waited += 10) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid)
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  return -1;
}

class OrbSslTest : public rtstat_test::TestCertsSuite {
 protected:
  // For example, files("client", "other-ca") yields client.pem, client.key and other-ca.pem as the
  // trusted CA.
  static OrbSslFiles files(const std::string& name, const std::string& ca = "ca") {
    return {certs->path(name + ".pem"), certs->path(name + ".key"), certs->path(ca + ".pem")};
  }
};

TEST_F(OrbSslTest, OnlyAClientWithACertificateOfTheCaReachesTheService) {
  const std::string iorPath = certs->path("service.ior");
  const pid_t server = ::fork();
  ASSERT_GE(server, 0);
  // serve never returns, so the forked child never runs the rest of the test.
  if (server == 0) serve(files("server"), iorPath);

  std::string ior;
  // Checks every 20 ms for up to 10 s; getline leaves ior empty while the file does not exist yet.
  for (int waited = 0; waited < 10000 && ior.empty(); waited += 20) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    std::ifstream in(iorPath);
    std::getline(in, ior);
  }
  ASSERT_FALSE(ior.empty()) << "the server wrote no reference";

  struct Case {
    const char* what;
    bool ssl;
    OrbSslFiles files;
    int expected;
  };
  // Only a client whose certificate is signed by the CA and that trusts the server's CA gets 0.
  // The other cases have valid files, so they start and fail at the call with 1, not 2.
  const Case cases[] = {
      {"a certificate of the CA", true, files("client"), 0},
      {"no SSL transport", false, {}, 1},
      {"another CA's certificate", true, files("other-client"), 1},
      {"trusting another CA", true, files("client", "other-ca"), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const pid_t client = ::fork();
    ASSERT_GE(client, 0);
    // Each client gets a fresh process, one ORB each; call's result becomes the exit status that
    // reap returns.
    if (client == 0) ::_exit(call(c.ssl ? &c.files : nullptr, ior));
    EXPECT_EQ(reap(client, 20000), c.expected);
  }
  ::kill(server, SIGKILL);
  // A process killed by a signal reaps as -1, which shows the server had not exited on its own
  // before the kill.
  EXPECT_EQ(reap(server, 5000), -1);  // it was still serving
}

TEST_F(OrbSslTest, BadFilesAndAddressesAreRefusedBeforeTheOrbStarts) {
  // Each expected error names the option and the full path given.
  const std::string dir = certs->dir() + "/";
  struct Case {
    OrbSslFiles files;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{dir + "missing.pem", dir + "server.key", dir + "ca.pem"},
       "--orb-ssl-cert " + dir + "missing.pem: No such file or directory"},
      {{dir + "server.pem", dir + "stray.key", dir + "ca.pem"},
       "--orb-ssl-key " + dir + "stray.key is not the key of the certificate in --orb-ssl-cert " +
           dir + "server.pem"},
      {{dir + "server.pem", dir + "encrypted.key", dir + "ca.pem"},
       "--orb-ssl-key " + dir +
           "encrypted.key: the key is encrypted; give it without a "
           "passphrase (readable by the program's user only)"},
      {{dir + "server.pem", dir + "server.key", dir + "ca.key"},
       "--orb-ssl-ca " + dir + "ca.key: holds no PEM certificate"},
  };
  for (const Case& c : cases) {
    std::string error;
    // Every case must fail and yield exactly its message.
    EXPECT_FALSE(rtstat::live::useOrbSsl(c.files, error));
    EXPECT_EQ(error, c.error);
  }

  struct Address {
    std::string text;
    std::string endpoint;  // "": refused
  };
  // Port 0 becomes an endpoint with an empty port. Host names, a missing port, ports above 65535,
  // negative ports and IPv6 addresses are refused.
  const std::vector<Address> addresses = {
      {"127.0.0.1:0", "giop:ssl:127.0.0.1:"},
      {"192.0.2.10:4000", "giop:ssl:192.0.2.10:4000"},
      {"localhost:4000", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:65536", ""},
      {"127.0.0.1:-1", ""},
      {"[::1]:4000", ""},
  };
  for (const Address& a : addresses) {
    SCOPED_TRACE(a.text);
    std::vector<std::string> options;
    std::string error;
    const bool ok = rtstat::live::orbSslEndpointOptions(a.text, options, error);
    EXPECT_EQ(ok, !a.endpoint.empty()) << error;
    if (ok) {
      EXPECT_EQ(options, (std::vector<std::string>{"-ORBendPoint", a.endpoint}));
    } else {
      // rfind from position 0 matches only at the start, so this checks the error begins with the
      // option, the address and the expectation.
      EXPECT_EQ(error.rfind("--orb-ssl-endpoint " + a.text + ": expected an IPv4 address", 0), 0u)
          << error;
    }
  }
}

}  // namespace
