// omniEvents binds every interface: with the transport rules that the
// scripts and fixtures give it, a peer that is not a loopback address gets
// no answer. Checked in a network namespace of the test's own, where the
// loopback interface also carries 192.0.2.1: a connection to that address
// comes from it, a non-loopback peer, without any traffic leaving the
// namespace.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/LiveServices.h"

namespace {

using rtstat_test::Child;

const char* const OTHER_ADDRESS = "192.0.2.1";

// The answer to a GIOP 1.2 LocateRequest for the event service's object:
// 'R' a LocateReply, 'X' none (the connection closed, or nothing within 3 s),
// 'N' no connection.
char locate(const char* address, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 'N';
  timeval timeout{3, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address, &to.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return 'N';
  }
  const std::string key = "omniEvents";
  std::string body;
  auto ulong = [&body](uint32_t v) { body.append(reinterpret_cast<const char*>(&v), 4); };
  ulong(1);                          // request id
  body.append("\0\0\0\0", 4);        // key address, padded
  ulong(static_cast<uint32_t>(key.size()));
  body += key;
  std::string message("GIOP\x01\x02\x01\x03", 8);  // 1.2, little-endian, LocateRequest
  const uint32_t size = static_cast<uint32_t>(body.size());
  message.append(reinterpret_cast<const char*>(&size), 4);
  message += body;
  char reply[12] = {0};
  char result = 'X';
  if (::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size())) {
    const ssize_t n = ::recv(fd, reply, sizeof reply, MSG_WAITALL);
    if (n >= 8 && std::memcmp(reply, "GIOP", 4) == 0 && reply[7] == 4) result = 'R';
  }
  ::close(fd);
  return result;
}

// In the namespace: starts omniEvents with extra options and reports what
// the loopback and the other address get, as two letters.
std::string probe(const std::vector<std::string>& extra, const std::string& dir) {
  ::mkdir(dir.c_str(), 0700);  // a data directory of its own: it keeps the port
  const int port = rtstat_test::freeLoopbackPort();
  std::vector<std::string> args = {"omniEvents", "-f", "-p", std::to_string(port), "-l", dir,
                                   "-ORBendPointPublish", "giop:tcp:127.0.0.1:" + std::to_string(port)};
  args.insert(args.end(), extra.begin(), extra.end());
  Child events(args, "", dir + "/events.err");
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  char loopback = 'N';
  while (events.running() && std::chrono::steady_clock::now() < end) {
    loopback = locate("127.0.0.1", port);
    if (loopback == 'R') break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const char other = locate(OTHER_ADDRESS, port);
  events.stop();
  return std::string{loopback, other};
}

TEST(EventsTransportRule, APeerThatIsNotLoopbackGetsNoAnswer) {
  char dir[] = "/tmp/rtstat-netns-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string report;
    if (::unshare(CLONE_NEWNET) != 0) {
      report = std::string("skip: cannot make a network namespace: ") + std::strerror(errno);
    } else if (std::system((std::string("ip link set lo up && ip addr add ") + OTHER_ADDRESS +
                            "/32 dev lo").c_str()) != 0) {
      report = "skip: cannot set up the namespace's loopback interface with ip";
    } else {
      // Without the rules, as a control: the other address is answered.
      report = probe({}, std::string(dir) + "/open") + " " +
               probe(rtstat_test::eventsLoopbackOnlyArgs(), std::string(dir) + "/ruled");
    }
    if (::write(pipeFds[1], report.data(), report.size()) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  std::string report;
  char buf[256];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0) report.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  rtstat_test::runProgram({"rm", "-rf", dir}, 10000);
  if (report.rfind("skip: ", 0) == 0) GTEST_SKIP() << report.substr(6);
  // R: a reply; X: none.
  EXPECT_EQ(report, "RR RX") << "loopback and " << OTHER_ADDRESS
                             << ", without the rules then with them";
}

}  // namespace
