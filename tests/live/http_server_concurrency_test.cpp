// The HTTP server under clients that do not play along: one that sends its
// head a byte a second holds no worker and is cut at the head's deadline;
// requests beyond the workers and the waiting places get 503 at once, and
// a waiting one 503 after its wait, while the health route keeps its own
// worker; connections beyond a peer's bound take the place of that peer's
// oldest waiting one; a body slower than the minimum rate is cut; the
// framing rules refuse what a proxy could read differently; stop() ends
// idle connections and requests in progress at once and lets a response
// being written finish; a streaming response is spared the deadline for a
// whole response.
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
    server->route(
        {"GET", "/healthz", "health", [](const httplib::Request&, httplib::Response& res) {
           res.set_content("ok", "text/plain");
         }});
    server->route(
        {"POST", "/echo", "echo", [](const httplib::Request& req, httplib::Response& res) {
           res.set_content(std::to_string(req.body.size()), "text/plain");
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

TEST_F(HttpServerTest, AClientSendingItsHeadAByteASecondHoldsNoWorker) {
  HttpLimits limits;
  limits.workers = 1;
  limits.headMs = 3000;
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
  // Meanwhile the only worker answers every request at once.
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(httpGet(port, "/fast", "", 3000).body, "fast");
    EXPECT_LT(secondsSince(asked), 1.0);
  }
  // The slow head is cut at its deadline, counted from its first byte,
  // without an answer.
  bool answered = true;
  EXPECT_TRUE(closedByServer(slow, 10000, &answered));
  EXPECT_FALSE(answered);
  const double took = secondsSince(start);
  EXPECT_GE(took, 2.5);
  EXPECT_LT(took, 6.0);
  ::shutdown(slow, SHUT_RDWR);
  trickle.join();
  ::close(slow);
}

// One worker, one waiting place, 1.5 s of wait: the worker held by a
// request that never ends, the next request waits, the one after is
// answered 503 at once and the waiting one 503 after its wait; the health
// route has a worker of its own all along.
TEST_F(HttpServerTest, RequestsBeyondTheWorkersWaitBoundedAndHealthIsStillAnswered) {
  HttpLimits limits;
  limits.workers = 1;
  limits.waiting = 1;
  limits.waitMs = 1500;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const int busy = connectLoopback(port);
  const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(busy, slowRequest.data(), slowRequest.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(slowRequest.size()));
  for (int i = 0; i < 500 && slowEntered == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slowEntered, 1);
  const auto waitStart = std::chrono::steady_clock::now();
  const int waiting = connectLoopback(port);
  const std::string fast = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(waiting, fast.data(), fast.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(fast.size()));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const rtstat_test::HttpReply turned = httpGet(port, "/fast", "", 1000);
  EXPECT_EQ(turned.status, 503) << turned.head;
  EXPECT_EQ(httpGet(port, "/healthz", "", 1000).body, "ok");

  const rtstat_test::HttpReply late = rtstat_test::readReply(waiting, 5000);
  EXPECT_EQ(late.status, 503) << late.head;
  EXPECT_GE(secondsSince(waitStart), 1.4);
  EXPECT_TRUE(closedByServer(waiting, 3000));

  // Stopping ends the request in progress.
  stopWithin5s();
  EXPECT_EQ(rtstat_test::readReply(busy, 5000).body, "ended early");
  for (int fd : {busy, waiting}) ::close(fd);
}

// A peer at its bound: a new connection takes the place of its oldest one
// still waiting for a head; when every one of them is on a worker, the new
// one is answered 503.
TEST_F(HttpServerTest, APeerAtItsBoundGivesUpItsOldestWaitingConnection) {
  HttpLimits limits;
  limits.perPeer = 3;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  std::vector<int> partial;
  for (int i = 0; i < 3; ++i) {
    partial.push_back(connectLoopback(port));
    ::send(partial.back(), "GET /fa", 7, MSG_NOSIGNAL);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(httpGet(port, "/fast", "", 3000).body, "fast");
  EXPECT_TRUE(closedByServer(partial[0], 2000));
  EXPECT_FALSE(closedByServer(partial[1], 300));
  for (int fd : partial) ::close(fd);

  std::vector<int> busy;
  const std::string slowRequest = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";
  for (int i = 0; i < 3; ++i) {
    busy.push_back(connectLoopback(port));
    ::send(busy.back(), slowRequest.data(), slowRequest.size(), MSG_NOSIGNAL);
  }
  for (int i = 0; i < 500 && slowEntered < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_EQ(slowEntered, 3);
  const rtstat_test::HttpReply refused = httpGet(port, "/fast", "", 3000);
  EXPECT_EQ(refused.status, 503);
  EXPECT_NE(refused.body.find("too many connections"), std::string::npos) << refused.body;
  stopWithin5s();
  for (int fd : busy) ::close(fd);
}

// After a grace, a body must keep up a minimum rate: one sent a byte every
// 100 ms is cut, and its worker is free again.
TEST_F(HttpServerTest, ABodyBelowTheMinimumRateIsCut) {
  HttpLimits limits;
  limits.workers = 1;
  limits.minBodyBytesPerSecond = 100;
  limits.bodyGraceMs = 1000;
  ASSERT_NO_FATAL_FAILURE(start(limits));
  const int fd = connectLoopback(port);
  const std::string head = "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const auto start = std::chrono::steady_clock::now();
  std::atomic<bool> done{false};
  std::thread trickle([&] {
    while (!done && ::send(fd, "x", 1, MSG_NOSIGNAL) == 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_TRUE(closedByServer(fd, 8000));
  EXPECT_LT(secondsSince(start), 4.0);
  done = true;
  ::shutdown(fd, SHUT_RDWR);
  trickle.join();
  ::close(fd);
  EXPECT_EQ(httpGet(port, "/fast", "", 3000).body, "fast");
}

// What a proxy in front could read differently from this server is
// refused and the connection closed, so that nothing after it is taken for
// a request; each answer says Connection: close once.
TEST_F(HttpServerTest, DoubtfulFramingIsRefusedAndTheConnectionClosed) {
  ASSERT_NO_FATAL_FAILURE(start(HttpLimits()));
  const std::string next = "GET /fast HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::string body;
    int status;
  };
  const std::vector<Case> cases = {
      {"two lengths",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 5\r\n", "abcde",
       400},
      {"a length list that differs", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3, 5\r\n",
       "abcde", 400},
      {"a length that is not a number", "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: +3\r\n",
       "abc", 400},
      {"length and chunks",
       "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n",
       "3\r\nabc\r\n0\r\n\r\n", 400},
      {"a POST with neither", "POST /echo HTTP/1.1\r\nHost: x\r\n", "", 411},
      {"NUL in a value",
       std::string("GET /fast HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t") + '\0' + "junk\r\n",
       "", 400},
      {"ESC in a value", "GET /fast HTTP/1.1\r\nHost: x\r\nX-A: a\x1b[2J\r\n", "", 400},
      {"a bare CR in a value", "GET /fast HTTP/1.1\r\nHost: x\r\nX-A: a\rb\r\n", "", 400},
      {"a folded line", "GET /fast HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n", "", 400},
      {"an error asked to close", "GET /nowhere HTTP/1.1\r\nHost: x\r\nConnection: close\r\n", "",
       404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = connectLoopback(port);
    ASSERT_GE(fd, 0);
    const std::string wire = c.head + "\r\n" + c.body + next;
    ASSERT_EQ(::send(fd, wire.data(), wire.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(wire.size()));
    const rtstat_test::HttpReply reply = rtstat_test::readReply(fd, 5000);
    EXPECT_EQ(reply.status, c.status) << reply.head;
    size_t closes = 0;
    for (size_t at = reply.head.find("\nConnection: close"); at != std::string::npos;
         at = reply.head.find("\nConnection: close", at + 1)) {
      ++closes;
    }
    EXPECT_EQ(closes, 1u) << reply.head;
    // The request after it is never answered.
    bool answered = true;
    EXPECT_TRUE(closedByServer(fd, 3000, &answered));
    EXPECT_FALSE(answered);
    ::close(fd);
  }
  // What the rules allow: the same length twice, a tab in a value.
  const rtstat_test::HttpReply same = rtstat_test::exchange(
      port,
      "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 3\r\n"
      "Connection: close\r\n\r\nabc");
  EXPECT_EQ(same.body, "3");
  EXPECT_EQ(httpGet(port, "/fast", "X-A: a\tb\r\n").body, "fast");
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
