// Both programs' HTTP servers under a slow-head attack: 72 connections
// from one address each send one byte of a head a second (and connect
// again when cut), and a probe with a 3 s time-out is still answered at
// least 9 times in 10: rtstatd's /healthz, and the watch's web view.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/LiveOutput.h"
#include "support/LiveServices.h"
#include "support/RawHttp.h"

namespace {

using nlohmann::json;
using rtstat_live::bin;
using rtstat_live::waitForLine;
using rtstat_test::Child;
using rtstat_test::LiveServices;
using rtstat_test::portOf;
using rtstat_test::readFile;

// 72 connections sending a head's bytes one a second each; a connection
// the server closes is opened again.
class SlowHeads {
 public:
  explicit SlowHeads(int port) : m_port(port), m_thread([this] { run(); }) {}
  ~SlowHeads() {
    m_stop = true;
    m_thread.join();
    for (int fd : m_fds) {
      if (fd >= 0) ::close(fd);
    }
  }

 private:
  static constexpr int kConnections = 72;
  void run() {
    const std::string head = "GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: ";
    std::vector<size_t> sent(kConnections, 0);
    m_fds.assign(kConnections, -1);
    while (!m_stop) {
      for (int i = 0; i < kConnections; ++i) {
        int& fd = m_fds[static_cast<size_t>(i)];
        pollfd p = {fd, POLLIN, 0};
        if (fd >= 0 && ::poll(&p, 1, 0) > 0) {  // closed (or answered) by the server
          ::close(fd);
          fd = -1;
        }
        if (fd < 0) {
          fd = rtstat_test::connectLoopback(m_port);
          sent[static_cast<size_t>(i)] = 0;
        }
        if (fd < 0) continue;
        const size_t at = sent[static_cast<size_t>(i)]++;
        const char c = at < head.size() ? head[at] : 'a';
        ::send(fd, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      }
      for (int t = 0; t < 10 && !m_stop; ++t) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
    }
  }
  const int m_port;
  std::atomic<bool> m_stop{false};
  std::vector<int> m_fds;
  std::thread m_thread;
};

// Probes target 10 times, 300 ms apart, with a 3 s time-out each; the
// number answered 200.
int probes(int port, const std::string& target) {
  int answered = 0;
  for (int i = 0; i < 10; ++i) {
    if (rtstat_test::httpGet(port, target, "", 3000).status == 200) ++answered;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  return answered;
}

class SlowClientsLive : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!services.ok()) GTEST_SKIP() << "services: " << services.error();
    dir = services.dir();
  }
  LiveServices services;
  std::string dir;
};

TEST_F(SlowClientsLive, HealthIsAnsweredWhileSeventyTwoClientsSendAByteASecond) {
  Child server(
      {bin("rtstatd"), "--naming", services.namingUri(), "--http", "127.0.0.1:0", "/dev/null"},
      dir + "/rtstatd.out", dir + "/rtstatd.err");
  const json ready = waitForLine(dir + "/rtstatd.out", "ready", 20000);
  ASSERT_FALSE(ready.is_null()) << readFile(dir + "/rtstatd.err");
  const int port = portOf(ready["http"].get<std::string>());
  {
    SlowHeads attack(port);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GE(probes(port, "/healthz"), 9);
  }

  Child watch(
      {bin("rtstat-watch"), "--naming", services.namingUri(), "--json", "--http", "127.0.0.1:0"},
      dir + "/watch.out", dir + "/watch.err");
  ASSERT_TRUE(rtstat_live::waitForText(dir + "/watch.err", "web view on http://127.0.0.1:", 20000))
      << readFile(dir + "/watch.err");
  const std::string err = readFile(dir + "/watch.err");
  const size_t at = err.find("web view on http://") + 19;
  const int watchPort = portOf(err.substr(at, err.find_first_of("/\n", at) - at));
  {
    SlowHeads attack(watchPort);
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_GE(probes(watchPort, "/api/v1/summary"), 9);
  }
  EXPECT_EQ(watch.stop(20000), 0) << readFile(dir + "/watch.err");
  EXPECT_EQ(server.stop(20000), 0) << readFile(dir + "/rtstatd.err");
}

}  // namespace
