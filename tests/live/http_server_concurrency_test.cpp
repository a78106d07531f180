// The HTTP server under clients that do not play along: one that sends a
// byte a second holds a worker, never the others, and is cut at the
// request deadline; more connections than workers and waiting places are
// turned away, not queued without end; stop() ends idle connections and
// requests in progress at once and lets a response being written finish;
// a streaming response is spared the deadline for a whole response.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "live/HttpServer.h"
#include "support/RawHttp.h"

namespace {

using rtstat::live::HttpLimits;
using rtstat::live::HttpServer;
using rtstat_test::connectLoopback;
using rtstat_test::httpGet;

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True when the server closes fd within timeoutMs; answered tells whether
// it wrote anything first.
bool closedByServer(int fd, int timeoutMs, bool* answered = nullptr) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  bool any = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p = {fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      if (answered != nullptr) *answered = any;
      return true;
    }
    any = true;
  }
  return false;
}

class HttpServerTest : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    server = std::make_unique<HttpServer>(limits);
    server->route({"GET", "/fast", "fast", [](const httplib::Request&, httplib::Response& res) {
                     res.set_content("fast", "text/plain");
                   }});
    server->route({"GET", "/slow", "slow", [this](const httplib::Request&, httplib::Response& res) {
                     ++slowEntered;
                     while (!server->stopping()) {
                       std::this_thread::sleep_for(std::chrono::milliseconds(10));
                     }
                     res.set_content("ended early", "text/plain");
                   }});
    std::string error;
    ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
    port = server->port();
  }
  // Stops the server on a thread of its own, waiting up to 5 s. A stop that
  // hangs cannot be undone here: the failure is printed and the binary ends
  // at once, rather than hanging until the test run's time-out.
  void stopWithin5s() {
    std::promise<void> done;
    std::future<void> stopped = done.get_future();
    std::thread stopper([&] {
      server->stop();
      done.set_value();
    });
    const std::future_status status = stopped.wait_for(std::chrono::seconds(5));
    EXPECT_EQ(status, std::future_status::ready) << "stop() still runs after 5 s";
    if (status != std::future_status::ready) {
      std::fflush(stdout);
      std::fflush(stderr);
      std::_Exit(1);
    }
    stopper.join();
  }
  void TearDown() override {
    if (server) server->stop();
  }

  std::unique_ptr<HttpServer> server;
  std::atomic<int> slowEntered{0};
  int port = 0;
};

TEST_F(HttpServerTest, AClientSendingAByteASecondHoldsOneWorkerUntilTheDeadline) {
  HttpLimits limits;
  limits.workers = 2;
  limits.requestMs = 4000;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const int slow = connectLoopback(port);
  ASSERT_GE(slow, 0);
  const std::string request =
      "GET /fast HTTP/1.1\r\nHost: x\r\nX-Slow: aaaaaaaaaaaaaaaaaaaa\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    for (char c : request) {
      if (::send(slow, &c, 1, MSG_NOSIGNAL) != 1) {
        cut = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
  });
  // Meanwhile the other worker answers every request at once.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(port, "/fast", "", 3000).body, "fast");
    EXPECT_LT(secondsSince(asked), 2.0);
  }
  // The slow request is cut at its deadline, without an answer.
  bool answered = true;
  EXPECT_TRUE(closedByServer(slow, 10000, &answered));
  EXPECT_FALSE(answered);
  const double took = secondsSince(start);
  EXPECT_GE(took, 3.5);
  EXPECT_LT(took, 9.0);
  ::shutdown(slow, SHUT_RDWR);
  trickle.join();
  ::close(slow);
}

TEST_F(HttpServerTest, ConnectionsBeyondTheWaitingPlacesAreTurnedAway) {
  HttpLimits limits;
  limits.workers = 1;
  limits.waiting = 1;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  // One connection takes the worker (its request never ends), one waits.
  const int busy = connectLoopback(port);
  const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(busy, slowRequest.data(), slowRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(slowRequest.size()));
  for (int i = 0; i < 500 && slowEntered == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slowEntered, 1);
  const int waiting = connectLoopback(port);
  ASSERT_GE(waiting, 0);
  // A third is closed at once.
  const int third = connectLoopback(port);
  ASSERT_GE(third, 0);
  bool answered = true;
  EXPECT_TRUE(closedByServer(third, 5000, &answered));
  EXPECT_FALSE(answered);

  // Stopping ends the request in progress and the waiting connection.
  stopWithin5s();
  const rtstat_test::HttpReply reply = rtstat_test::readReply(busy, 5000);
  EXPECT_EQ(reply.body, "ended early");
  EXPECT_TRUE(closedByServer(waiting, 5000));
  for (int fd : {busy, waiting, third}) ::close(fd);
}

TEST_F(HttpServerTest, StopCutsReadsAndIdleConnectionsAtOnce) {
  ASSERT_NO_FATAL_FAILURE(start(HttpLimits()));
  // An idle kept-alive connection, and one in the middle of its head.
  const int idle = connectLoopback(port);
  const std::string first = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ::send(idle, first.data(), first.size(), MSG_NOSIGNAL);
  EXPECT_EQ(rtstat_test::readReply(idle, 5000).body, "fast");
  const int partial = connectLoopback(port);
  const std::string half = "GET /fast HTTP/1.1\r\nHost:";
  ::send(partial, half.data(), half.size(), MSG_NOSIGNAL);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  const auto start = std::chrono::steady_clock::now();
  stopWithin5s();
  EXPECT_LT(secondsSince(start), 2.0);
  // The idle one without a word; the other may be told its request failed.
  bool answered = true;
  EXPECT_TRUE(closedByServer(idle, 2000, &answered));
  EXPECT_FALSE(answered);
  EXPECT_TRUE(closedByServer(partial, 2000));
  ::close(idle);
  ::close(partial);
}

// A kept-alive connection carries requestsPerConnection requests, as the
// Keep-Alive header announces: the last answer says that the connection
// closes, and the server closes it.
TEST_F(HttpServerTest, AKeptAliveConnectionEndsAfterItsRequests) {
  HttpLimits limits;
  limits.requestsPerConnection = 3;
  start(limits);
  const int fd = connectLoopback(port);
  ASSERT_GE(fd, 0);
  const std::string request = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 1; i <= 3; ++i) {
    SCOPED_TRACE(i);
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    const rtstat_test::HttpReply reply = rtstat_test::readReply(fd, 5000);
    EXPECT_EQ(reply.body, "fast");
    EXPECT_EQ(reply.header("Connection") == "close", i == 3) << reply.head;
    if (i < 3) {
      EXPECT_NE(reply.header("Keep-Alive").find("max=3"), std::string::npos) << reply.head;
    }
  }
  bool answered = true;
  EXPECT_TRUE(closedByServer(fd, 2000, &answered));
  EXPECT_FALSE(answered);
  ::close(fd);
}

TEST_F(HttpServerTest, ManyClientsAtOnceAreAllAnswered) {
  ASSERT_NO_FATAL_FAILURE(start(HttpLimits()));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < 6; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (httpGet(port, "/fast").body == "fast") ++answered;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  EXPECT_EQ(answered, 120);
}

// An event stream goes on for as long as its client keeps up: a route that
// streams is spared the deadline for the whole response, so a client that
// pauses past it still gets each write's own time-out to catch up. Any
// other response is cut once the deadline has passed and a write has to
// wait.
TEST_F(HttpServerTest, AStreamingRouteOutlivesTheResponseDeadline) {
  HttpLimits limits;
  limits.requestMs = 300;
  server = std::make_unique<HttpServer>(limits);
  constexpr int kChunks = 256;  // 16 MiB: more than the sockets' buffers hold
  const auto chunks = [](const httplib::Request&, httplib::Response& res) {
    auto sent = std::make_shared<int>(0);
    res.set_chunked_content_provider("text/plain", [sent](size_t, httplib::DataSink& sink) {
      if (*sent == kChunks) {
        sink.done();
        return true;
      }
      ++*sent;
      const std::string chunk(64 * 1024, 'x');
      return sink.write(chunk.data(), chunk.size());
    });
  };
  HttpServer::Route stream{"GET", "/stream", "stream", chunks};
  stream.streams = true;
  server->route(stream);
  server->route({"GET", "/bounded", "bounded", chunks});
  std::string error;
  ASSERT_TRUE(server->start("127.0.0.1", 0, error)) << error;
  port = server->port();

  // Asks for target, reads nothing for a second, then reads until the end.
  const auto pausingClient = [this](const std::string& target) {
    const int fd = connectLoopback(port);
    EXPECT_GE(fd, 0);
    const std::string request =
        "GET " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
    EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(request.size()));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    size_t bytes = 0;
    char buffer[65536];
    for (;;) {
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      bytes += static_cast<size_t>(n);
    }
    ::close(fd);
    return bytes;
  };
  const size_t body = size_t{kChunks} * 64 * 1024;
  EXPECT_GT(pausingClient("/stream"), body);
  EXPECT_LT(pausingClient("/bounded"), body);
}

}  // namespace
