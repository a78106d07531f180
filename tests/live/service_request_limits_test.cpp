// The service's FDN lists as another process sends them: a list beyond the
// limits (or a board session's NE name beyond one FDN's) is refused with
// BAD_PARAM and its minor code before the server builds it, and a large
// list that is served leaves no memory behind.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <omniORB4/CORBA.h>

#include "server/StatisticServant.h"

namespace {

using rtstat::server::StatisticServant;

struct Request {
  const char* name;
  bool boards;         // startBoardAlarmInfoStatistic, else getNEStatusbyfdn
  CORBA::ULong count;  // names
  size_t length;       // bytes each
  bool refused;        // BAD_PARAM with our minor code, else answered
  size_t neLength = 4;  // the board session's NE name, bytes
  CORBA::ULong minor = StatisticServant::kMinorFdnListTooLarge;
};

const Request REQUESTS[] = {
    {"warm-up", false, 10, 10, false},
    {"the most names, long ones", false, StatisticServant::kMaxFdns, 150, false},
    {"one name too many", false, StatisticServant::kMaxFdns + 1, 1, true},
    {"two million names", false, 2000000, 1, true},
    {"too many bytes in two names", false, 2, StatisticServant::kMaxFdnBytes / 2 + 1, true},
    {"boards: one name too many", true, StatisticServant::kMaxFdns + 1, 1, true},
    {"boards: a few", true, 3, 20, false},
    {"boards: an NE name of 8 MiB", true, 1, 10, true, size_t{8} << 20,
     StatisticServant::kMinorFdnTooLong},
};

long statusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size() + 1);
  }
  return -1;
}

// The client: sends each request, answers one line per request ("ok" or
// "refused" or the exception) and waits for the server's go between them.
void runClient(int in, int out) {
  char ior[8192];
  const ssize_t n = ::read(in, ior, sizeof ior - 1);
  ior[n > 0 ? n : 0] = '\0';
  int argc = 3;
  char a0[] = "client", a1[] = "-ORBgiopMaxMsgSize", a2[] = "268435456";
  char* argv[] = {a0, a1, a2, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  quilmfm::StatisticService_var service =
      quilmfm::StatisticService::_narrow(CORBA::Object_var(orb->string_to_object(ior)));
  for (const Request& r : REQUESTS) {
    std::string answer;
    {
      quilmfm::FdnSeq fdns;
      fdns.length(r.count);
      const std::string name(r.length, 'n');
      for (CORBA::ULong i = 0; i < r.count; ++i) fdns[i] = name.c_str();
      try {
        if (r.boards) {
          const std::string ne = r.neLength == 4 ? "NE=1" : std::string(r.neLength, 'e');
          service->startBoardAlarmInfoStatistic(7, ne.c_str(), fdns);
        } else {
          quilmfm::NEStatusSeq_var statuses;
          service->getNEStatusbyfdn(0, fdns, statuses.out());
        }
        answer = "ok";
      } catch (const CORBA::BAD_PARAM& e) {
        answer = e.minor() == r.minor &&
                         e.completed() == CORBA::COMPLETED_NO
                     ? "refused"
                     : "BAD_PARAM minor " + std::to_string(e.minor());
      } catch (const CORBA::Exception& e) {
        answer = e._name();
      }
    }
    answer += "\n";
    if (::write(out, answer.data(), answer.size()) < 0) break;
    char go;
    if (::read(in, &go, 1) != 1) break;
  }
  orb->destroy();
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool MEASURES_MEMORY = false;  // the sanitizer keeps freed memory on purpose
#else
constexpr bool MEASURES_MEMORY = true;
#endif

TEST(ServiceRequestLimits, ListsBeyondTheLimitsAreRefusedAndLargeOnesLeaveNoMemoryBehind) {
  // The client is forked before this process has an ORB: an ORB does not
  // survive a fork.
  int toClient[2];
  int fromClient[2];
  ASSERT_EQ(::pipe(toClient), 0);
  ASSERT_EQ(::pipe(fromClient), 0);
  const pid_t client = ::fork();
  ASSERT_GE(client, 0);
  if (client == 0) {
    ::close(toClient[1]);
    ::close(fromClient[0]);
    runClient(toClient[0], fromClient[1]);
    ::_exit(0);
  }
  ::close(toClient[0]);
  ::close(fromClient[1]);

  int argc = 5;
  char a0[] = "server", a1[] = "-ORBendPoint", a2[] = "giop:tcp:127.0.0.1:",
       a3[] = "-ORBgiopMaxMsgSize", a4[] = "268435456";
  char* argv[] = {a0, a1, a2, a3, a4, nullptr};
  CORBA::ORB_var orb = CORBA::ORB_init(argc, argv);
  PortableServer::POA_var poa =
      PortableServer::POA::_narrow(CORBA::Object_var(orb->resolve_initial_references("RootPOA")));
  PortableServer::Servant_var<StatisticServant> servant = new StatisticServant(nullptr);
  PortableServer::ObjectId_var id = poa->activate_object(servant);
  CORBA::String_var ior = orb->object_to_string(CORBA::Object_var(poa->id_to_reference(id)));
  PortableServer::POAManager_var(poa->the_POAManager())->activate();
  ASSERT_GT(::write(toClient[1], ior.in(), std::strlen(ior.in())), 0);

  FILE* answers = ::fdopen(fromClient[0], "r");
  long rssBefore = statusKb("VmRSS:");
  long peakBefore = statusKb("VmHWM:");
  for (const Request& r : REQUESTS) {
    SCOPED_TRACE(r.name);
    char line[256] = {0};
    ASSERT_NE(std::fgets(line, sizeof line, answers), nullptr) << "the client ended";
    const std::string answer(line, std::strcspn(line, "\n"));
    EXPECT_EQ(answer, r.refused ? "refused" : "ok");
    // The answer is out before the server's thread has freed the request:
    // a bounded wait for the memory to come back.
    long rss = statusKb("VmRSS:");
    for (int i = 0; i < 250 && rss - rssBefore >= 8 * 1024; ++i) {
      ::usleep(20000);
      rss = statusKb("VmRSS:");
    }
    const long peak = statusKb("VmHWM:");
    std::printf("%s: RSS %ld kB (before %ld kB), peak %ld kB\n", r.name, rss, rssBefore, peak);
    if (MEASURES_MEMORY && std::string(r.name) != "warm-up") {
      // 15 MB of names served, or 16 MB refused: the memory is given back,
      // and a refused list was never built.
      EXPECT_LT(rss - rssBefore, 8 * 1024);
      if (r.refused) {
        EXPECT_LT(peak - peakBefore, 8 * 1024);
      }
    }
    rssBefore = rss;
    peakBefore = peak;
    ASSERT_EQ(::write(toClient[1], "g", 1), 1);
  }
  int status = 0;
  EXPECT_EQ(::waitpid(client, &status, 0), client);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::fclose(answers);
  ::close(toClient[1]);
  orb->destroy();
}

}  // namespace
