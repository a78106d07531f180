// rtstatd under a service manager, played by the test: NOTIFY_SOCKET names
// a datagram socket of the test's own, which gets READY=1 once the ready
// line is out and STOPPING=1 at SIGTERM; JOURNAL_STREAM names the file its
// standard error goes to, so every line there starts with the journal's
// priority and carries no time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"

namespace {

using rtstat_live::bin;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::readFile;

// The next datagram within timeoutMs, or "" when none came.
std::string receive(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) != 1) return "";
  char buffer[4096];
  const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}

bool hasLine(const std::string& message, const std::string& line) {
  return ("\n" + message + "\n").find("\n" + line + "\n") != std::string::npos;
}

TEST(ServiceManagerLive, ReadyAfterTheReadyLineStoppingAtSigtermLinesForTheJournal) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();

  const std::string socketPath = dir + "/notify.sock";
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof address.sun_path);
  socketPath.copy(address.sun_path, socketPath.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);

  const std::string feed = dir + "/feed.jsonl";
  std::ofstream(feed) << "{\"op\":\"start\"}\nnot json\n";
  const std::string err = dir + "/rtstatd.err";
  std::ofstream(err).close();
  struct stat st {};
  ASSERT_EQ(::stat(err.c_str(), &st), 0);
  const std::string journal = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);

  ::setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
  ::setenv("JOURNAL_STREAM", journal.c_str(), 1);
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--no-channel", feed},
               dir + "/rtstatd.out", err);
  ::unsetenv("NOTIFY_SOCKET");
  ::unsetenv("JOURNAL_STREAM");

  const std::string ready = receive(fd, 20000);
  const std::string out = readFile(dir + "/rtstatd.out");
  EXPECT_TRUE(hasLine(ready, "READY=1")) << ready << "\n" << readFile(err);
  EXPECT_NE(out.find("{\"out\":\"ready\""), std::string::npos) << out;
  ASSERT_FALSE(rtstat_live::waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(err);

  server.signal(SIGTERM);
  const std::string stopping = receive(fd, 20000);
  EXPECT_TRUE(hasLine(stopping, "STOPPING=1")) << stopping;
  ASSERT_TRUE(server.wait(20000));
  EXPECT_EQ(server.status(), 0);
  EXPECT_EQ(receive(fd, 0), "");  // nothing more
  ::close(fd);

  // Standard error: the journal's form, the feed's error in its words.
  std::istringstream lines(readFile(err));
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    EXPECT_TRUE(line.rfind("<3>error rtstatd: ", 0) == 0 || line.rfind("<4>warning rtstatd: ", 0) == 0 ||
                line.rfind("<6>info rtstatd: ", 0) == 0)
        << line;
  }
  EXPECT_NE(readFile(err).find("<3>error rtstatd: " + feed + ":2: invalid JSON"), std::string::npos)
      << readFile(err);
  EXPECT_GE(count, 1);
}

// Not started by a service manager: nothing is sent, nothing breaks, and the
// lines carry the time.
TEST(ServiceManagerLive, WithoutNotifySocketTheServerRunsAsEver) {
  LiveServices services;
  if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
  const std::string dir = services.dir();
  const std::string feed = dir + "/feed.jsonl";
  std::ofstream(feed) << "not json\n";
  ::unsetenv("NOTIFY_SOCKET");
  Child server({bin("rtstatd"), "--naming", services.namingUri(), "--no-channel", feed},
               dir + "/rtstatd.out", dir + "/rtstatd.err");
  ASSERT_FALSE(rtstat_live::waitForLine(dir + "/rtstatd.out", "fed", 20000).is_null())
      << readFile(dir + "/rtstatd.err");
  EXPECT_EQ(server.stop(20000), 0);
  const std::string err = readFile(dir + "/rtstatd.err");
  // 2026-12-13T05:41:21.123Z error rtstatd: FILE:1: invalid JSON
  // (after the start's line)
  const size_t at = err.find(" error rtstatd: " + feed + ":1: invalid JSON");
  ASSERT_NE(at, std::string::npos) << err;
  const size_t line = err.rfind('\n', at) + 1;
  ASSERT_EQ(at - line, 24u) << err;
  EXPECT_EQ(err[line + 4], '-');
  EXPECT_EQ(err[line + 10], 'T');
  EXPECT_EQ(err[line + 19], '.');
  EXPECT_EQ(err[line + 23], 'Z');
  EXPECT_NE(err.find("info rtstatd: feed finished: 1 lines, 0 played, 1 refused"),
            std::string::npos)
      << err;
}

}  // namespace
