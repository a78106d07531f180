// rtstatd as a hostile or careless client meets it: a request with a list
// of FDNs far beyond the limit is refused with the documented BAD_PARAM and
// leaves no memory behind; many large requests at once are served by the
// ORB's bounded pool, never all held in memory together. And the ORB's
// endpoints of both programs: an option that only says what to publish
// never takes away the loopback-only listening endpoint.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <omniORB4/CORBA.h>

#include "StatisticService.hh"
#include "server/StatisticServant.h"
#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using rtstat_live::alarm;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_MEMORY = false;  // the sanitizer keeps freed memory on purpose
#else
constexpr bool MEASURES_MEMORY = true;
#endif

// A figure of /proc/PID/status in kB ("VmRSS", "VmHWM"), -1 when missing.
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The local addresses ("0100007F:1F90", as the kernel writes them) of the
// TCP sockets pid listens on, IPv6 ones with a "6:" in front.
std::vector<std::string> listeningAddresses(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::set<std::string> inodes;
  for (int fd = 0; fd < 1024; ++fd) {
    char target[128];
    const std::string link = proc + "/fd/" + std::to_string(fd);
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    const std::string t(target, static_cast<size_t>(n));
    if (t.rfind("socket:[", 0) == 0) inodes.insert(t.substr(8, t.size() - 9));
  }
  std::vector<std::string> out;
  for (const char* table : {"tcp", "tcp6"}) {
    std::istringstream rows(readFile(proc + "/net/" + table));
    std::string row;
    std::getline(rows, row);  // the heading
    while (std::getline(rows, row)) {
      std::istringstream f(row);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      f >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (state == "0A" && inodes.count(inode) != 0) {
        out.push_back(std::string(table) == "tcp6" ? "6:" + local : local);
      }
    }
  }
  return out;
}

class ServerLimitsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    dir = services.dir();
    std::ofstream(dir + "/feed.jsonl") << "{\"op\":\"table\",\"set\":[" << alarm(1, 1, ".shelf1", 2)
                                       << "]}\n{\"op\":\"start\",\"sendTask\":false}\n";
  }
  std::string serviceUri() const {
    return "corbaname::127.0.0.1:" + std::to_string(services.namingPort()) + "#RtStat";
  }

  LiveServices services;
  std::string dir;
};

TEST_F(ServerLimitsLive, AHugeListIsRefusedAndLargeOnesAtOnceStayWithinThePool) {
  Child server({bin("rtstatd"), "--no-channel", "--naming", services.namingUri(),
                dir + "/feed.jsonl"},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(dir + "/rtstatd.err");

  // A connection for each call at once, as many clients would have.
  int argc = 7;
  char a0[] = "client", a1[] = "-ORBgiopMaxMsgSize", a2[] = "268435456",
       a3[] = "-ORBclientCallTimeOutPeriod", a4[] = "60000", a5[] = "-ORBmaxGIOPConnectionPerServer",
       a6[] = "64";
  char* argv[] = {a0, a1, a2, a3, a4, a5, a6, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  quilmfm::StatisticService_var service = quilmfm::StatisticService::_narrow(
      CORBA::Object_var(orb->string_to_object(serviceUri().c_str())));
  ASSERT_FALSE(CORBA::is_nil(service));
  {
    quilmfm::NEStatusSeq_var statuses;
    quilmfm::FdnSeq few;
    few.length(1);
    few[0] = "ne1";
    EXPECT_EQ(service->getNEStatusbyfdn(0, few, statuses.out()), 33000);
  }
  const long before = statusKb(server.pid(), "VmRSS");

  // Two million one-character names (some 16 MB on the wire).
  {
    quilmfm::FdnSeq huge;
    huge.length(2000000);
    for (CORBA::ULong i = 0; i < huge.length(); ++i) huge[i] = "n";
    quilmfm::NEStatusSeq_var statuses;
    try {
      service->getNEStatusbyfdn(0, huge, statuses.out());
      ADD_FAILURE() << "a list of two million names was served";
    } catch (const CORBA::BAD_PARAM& e) {
      EXPECT_EQ(e.minor(), rtstat::server::StatisticServant::kMinorFdnListTooLarge);
      EXPECT_EQ(e.completed(), CORBA::COMPLETED_NO);
    }
  }
  const long afterHuge = statusKb(server.pid(), "VmRSS");

  // Sixteen clients at once, each with a list at the limit of names and
  // bytes (some 40 MB in the server while it is served): all are served,
  // a pool's worth at a time. (Served all at once they took 650 MB.)
  constexpr int kClients = 16;
  quilmfm::FdnSeq large;
  large.length(rtstat::server::StatisticServant::kMaxFdns);
  const std::string name(rtstat::server::StatisticServant::kMaxFdnBytes /
                             rtstat::server::StatisticServant::kMaxFdns - 1,
                         'n');
  for (CORBA::ULong i = 0; i < large.length(); ++i) large[i] = name.c_str();
  std::atomic<int> served{0};
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      try {
        quilmfm::NEStatusSeq_var statuses;
        service->getNEStatusbyfdn(0, large, statuses.out());
        ++served;
      } catch (const CORBA::Exception& e) {
        ADD_FAILURE() << e._name();
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(served, kClients);
  const long peak = statusKb(server.pid(), "VmHWM");
  // The server hands the memory back as each request's call ends, which
  // may be just after its answer went out.
  long after = statusKb(server.pid(), "VmRSS");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (after - before >= 16 * 1024 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = statusKb(server.pid(), "VmRSS");
  }
  std::printf("rtstatd: %ld kB before, %ld kB after the refused list, peak %ld kB with %d large "
              "requests at once, %ld kB after them\n",
              before, afterHuge, peak, kClients, after);
  if (MEASURES_MEMORY) {
    EXPECT_LT(afterHuge - before, 16 * 1024);
    EXPECT_LT(peak, 320 * 1024);
    EXPECT_LT(after - before, 16 * 1024);
  }
  orb->destroy();
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

// Both programs keep listening on loopback alone when told to publish an
// address: only -ORBendPoint itself replaces that default.
TEST_F(ServerLimitsLive, PublishingAnAddressKeepsBothProgramsListeningOnLoopbackOnly) {
  // "addr": publish the address of each endpoint the ORB listens on.
  const std::string publish = "addr";
  Child server({bin("rtstatd"), "--naming", services.namingUri(), dir + "/feed.jsonl",
                "-ORBendPointPublish", publish},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  Child watch({bin("rtstat-watch"), "--naming", services.namingUri(), "--server", "RtStat",
               "--json", "-ORBendPointPublish", publish},
              dir + "/watch.out", dir + "/watch.err");
  ASSERT_FALSE(waitForLine(dir + "/watch.out", "view", 20000).is_null())
      << readFile(dir + "/watch.err");

  for (pid_t pid : {server.pid(), watch.pid()}) {
    SCOPED_TRACE(pid == server.pid() ? "rtstatd" : "rtstat-watch");
    const std::vector<std::string> addresses = listeningAddresses(pid);
    EXPECT_FALSE(addresses.empty()) << readFile("/proc/" + std::to_string(pid) + "/net/tcp");
    for (const std::string& a : addresses) {
      EXPECT_EQ(a.substr(0, 9), "0100007F:") << a;  // 127.0.0.1
    }
  }
  EXPECT_EQ(watch.stop(20000), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
