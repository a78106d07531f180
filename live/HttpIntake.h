// The HTTP server's front: it holds every connection that no worker is
// serving, reads each request's head without a worker, and hands a request
// to a worker only once its head is in. A client that sends its head a
// byte at a time, or keeps a connection idle, holds no worker: only one of
// the places for connections, which are bounded in all and per peer
// address.
//
// Limits (IntakeLimits):
//   - a new connection's first byte must come within firstByteMs, a kept-
//     alive connection's next request within idleMs; a head must be in
//     within headMs of its first byte, and be at most headBytes (414 when
//     the request line alone is longer, 400 otherwise);
//     a connection past any of these is closed without an answer;
//   - connections: at most `connections`, and `perPeer` from one address.
//     A connection beyond either takes the place of the oldest connection
//     waiting for a head (of that peer, for the per-peer bound; any, for
//     the other); when none waits for a head, the new one is answered 503
//     and closed;
//   - a request whose head is in waits for a worker at most waitMs, and
//     `waiting` requests wait at most: beyond either, 503 and close;
//   - reserved workers serve only the requests that `reserved` picks (the
//     health and metrics routes), so those are answered when every other
//     worker is busy; the other workers take them too when free.
// With TLS (tlsFor gives a context), the handshake is made here too, within
// firstByteMs; a connection whose handshake fails is closed.
//
// A head that breaks the framing rules (live/HttpHead.h) is answered by
// the intake (400, 411) and its connection closed. Every close that may
// leave bytes unread is a lingering one: the sending side first, then what
// still comes is read and dropped for up to a second.
//
// Threads: one polls the connections waiting for a head or closing; the
// workers run serve() on requests, one at a time, and give the connection
// back for its next request.
//
// Thread safety: admit() and stop() from any thread; serve, reserved and
// answered run on the intake's threads, concurrently.
#ifndef RTSTAT_LIVE_HTTPINTAKE_H
#define RTSTAT_LIVE_HTTPINTAKE_H

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "live/HttpHead.h"
#include "live/TlsContext.h"
#include "live/TlsSession.h"

namespace rtstat::live {

struct IntakeLimits {
  size_t headBytes = 32 * 1024;
  size_t urlBytes = 8192;  // a request line longer than headBytes: 414 with this bound
  int firstByteMs = 5000;
  int idleMs = 5000;
  int headMs = 5000;
  int waitMs = 5000;
  size_t connections = 256;
  size_t perPeer = 64;
  size_t workers = 8;
  size_t reservedWorkers = 1;
  size_t waiting = 64;
  size_t requestsPerConnection = 100;
};

class HttpIntake {
 public:
  // A request whose head is in, for a worker.
  struct Job {
    int fd = -1;
    std::shared_ptr<TlsSession> tls;  // null: plain HTTP
    std::string peer;
    std::string bytes;      // received, not yet served: the head, maybe more
    size_t headBytes = 0;   // the head's length in bytes
    bool last = false;      // the connection's last request
    int64_t startedMs = 0;  // steady clock, the request's first byte
    size_t served = 0;      // requests served on the connection before
    bool reserved = false;
    int64_t queuedMs = 0;
  };
  // What becomes of the connection after serve(): its next request (the
  // bytes left in job.bytes begin it), a close, or a lingering close.
  enum class After { KEEP, CLOSE, LINGER };
  using Serve = std::function<After(Job& job)>;
  using Reserved = std::function<bool(const HeadCheck& head)>;
  // An answer the intake gave itself: the path asked for ("" when unknown),
  // the status, the seconds since the request's first byte.
  using Answered = std::function<void(const std::string& path, int status, double seconds)>;
  // The TLS context for a new connection; null: plain HTTP.
  using TlsFor = std::function<TlsContextPtr()>;

  HttpIntake(IntakeLimits limits, Serve serve, Reserved reserved, Answered answered,
             TlsFor tlsFor = nullptr);

  // What a read or a write without waiting gave: bytes (> 0), 0 at the
  // peer's end, kFailed, or kWait (wantWrite: until the socket is
  // writable, else readable). Through tls when it is not null.
  static constexpr ssize_t kFailed = -1;
  static constexpr ssize_t kWait = -2;
  static ssize_t receive(int fd, TlsSession* tls, char* buffer, size_t size, bool& wantWrite);
  static ssize_t transmit(int fd, TlsSession* tls, const char* buffer, size_t size,
                          bool& wantWrite);
  ~HttpIntake();  // stop()
  HttpIntake(const HttpIntake&) = delete;
  HttpIntake& operator=(const HttpIntake&) = delete;

  // Starts the threads; false with error when it cannot.
  bool start(std::string& error);
  // Takes an accepted connection (closes it when stopping).
  void admit(int fd);
  // Closes every connection that no worker serves, and returns once the
  // workers have finished their requests (the server's stop cuts those).
  void stop();

 private:
  // A connection the intake holds: waiting for a head, or closing.
  struct Open {
    int fd = -1;
    std::shared_ptr<TlsSession> tls;
    bool handshaking = false;
    bool wantWrite = false;  // the session waits for the socket to be writable
    std::string peer;
    std::string bytes;
    bool lingering = false;
    int64_t sinceMs = 0;     // waits since (for the choice of one to close)
    int64_t deadlineMs = 0;  // closed then
    int64_t startedMs = 0;   // the request's first byte (0: none yet)
    size_t served = 0;
    size_t dropped = 0;  // bytes dropped while lingering
  };

  void poller();
  void worker(bool reserved);
  void takeNew(int fd, int64_t now);
  bool makeRoom(const std::string& peer, int64_t now);
  void received(Open& open, int64_t now);
  void dispatch(std::list<Open>::iterator it, int64_t now);
  void expireWaiting(int64_t now);
  // Answers status with {"error":message} and closes lingering.
  void answer(Open&& open, int status, const std::string& message, const std::string& path,
              int64_t now);
  void linger(Open&& open, int64_t now);
  void closeCounted(int fd, const std::string& peer);  // m_mutex held
  void wake();

  const IntakeLimits m_limits;
  const Serve m_serve;
  const Reserved m_reserved;
  const Answered m_answered;
  const TlsFor m_tlsFor;

  std::list<Open> m_open;  // the poller's own

  std::mutex m_mutex;  // guards what follows
  std::condition_variable m_work;
  bool m_stopping = false;
  bool m_started = false;
  std::vector<int> m_admitted;
  std::vector<Open> m_returned;     // from workers: next request, or lingering
  std::deque<Job> m_queue;          // requests waiting for any worker
  std::deque<Job> m_reservedQueue;  // those the reserved workers take too
  size_t m_total = 0;
  std::map<std::string, size_t> m_perPeer;

  int m_wake[2] = {-1, -1};
  std::thread m_poller;
  std::vector<std::thread> m_workers;
};

}  // namespace rtstat::live

#endif
