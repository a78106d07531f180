/*
 * Runs a poller thread that owns every connection waiting for a request head or lingering after an
 * answer, and a pool of worker threads that serve complete requests. admit() passes a connection
 * in through m_admitted and a byte on the wake pipe. The poller reads until headLength finds the
 * head, checks it with checkHead, and queues a Job in m_queue or m_reservedQueue. A worker runs
 * m_serve and hands a kept or lingering connection back through m_returned. m_mutex guards the
 * queues, the hand-over lists, the connection counts and the stop flag, while m_open is used only
 * on the poller's thread. start() must come before admit(), which otherwise closes the fd.
 */
#include "live/HttpIntake.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <nlohmann/json.hpp>

#include "live/HttpHelp.h"

namespace rtstat::live {

namespace {

// A lingering connection is closed after kLingerMs, or once kLingerBytes of input have been
// dropped, whichever comes first.
constexpr int64_t kLingerMs = 1000;
constexpr size_t kLingerBytes = 1024 * 1024;
constexpr size_t kReadChunk = 16384;

// Gives an empty string when the peer cannot be read or is neither IPv4 nor IPv6; all such
// connections then share one per-peer count under that key.
std::string peerOf(int fd) {
  sockaddr_storage sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (sa.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, text, sizeof text);
  } else if (sa.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_addr, text,
                sizeof text);
  }
  return text;
}

// An unknown status reads as "Error"; the status number itself still goes out.
const char* reason(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 411:
      return "Length Required";
    case 414:
      return "URI Too Long";
    case 503:
      return "Service Unavailable";
    default:
      return "Error";
  }
}

}  // namespace

// Both paths give a byte count, kWait when nothing can move now, 0 when the peer closed, and
// kFailed otherwise. wantWrite tells the poller to wait for POLLOUT, which TLS may need even in
// order to read.
ssize_t HttpIntake::receive(int fd, TlsSession* tls, char* buffer, size_t size, bool& wantWrite) {
  wantWrite = false;
  if (tls != nullptr) {
    size_t got = 0;
    switch (tls->read(buffer, size, got)) {
      case TlsSession::kDone:
        return static_cast<ssize_t>(got);
      case TlsSession::kWantRead:
        return kWait;
      case TlsSession::kWantWrite:
        wantWrite = true;
        return kWait;
      case TlsSession::kClosed:
        return 0;
      case TlsSession::kFailed:
        return kFailed;
    }
    return kFailed;
  }
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, size, MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWait : kFailed;
  }
}

ssize_t HttpIntake::transmit(int fd, TlsSession* tls, const char* buffer, size_t size,
                             bool& wantWrite) {
  // A write normally waits for POLLOUT; only a TLS session that needs input first asks for POLLIN.
  wantWrite = true;
  if (tls != nullptr) {
    size_t put = 0;
    switch (tls->write(buffer, size, put)) {
      case TlsSession::kDone:
        return static_cast<ssize_t>(put);
      case TlsSession::kWantWrite:
        return kWait;
      case TlsSession::kWantRead:
        wantWrite = false;
        return kWait;
      case TlsSession::kClosed:
      case TlsSession::kFailed:
        return kFailed;
    }
    return kFailed;
  }
  for (;;) {
    // MSG_NOSIGNAL keeps a write to a closed peer from raising SIGPIPE; the error comes back as
    // kFailed instead.
    const ssize_t n = ::send(fd, buffer, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? kWait : kFailed;
  }
}

namespace {

// One try at sending a short answer, never waiting on the client.
void sendAnswer(int fd, TlsSession* tls, int status, const std::string& message) {
  // The body is {"error": message} built as JSON, so quotes and control characters in the message
  // are escaped.
  const std::string body = nlohmann::json{{"error", message}}.dump();
  const std::string text =
      "HTTP/1.1 " + std::to_string(status) + " " + reason(status) +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n\r\n" + body;
  size_t sent = 0;
  bool wantWrite = false;
  while (sent < text.size()) {
    const ssize_t n =
        HttpIntake::transmit(fd, tls, text.data() + sent, text.size() - sent, wantWrite);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
}

}  // namespace

HttpIntake::HttpIntake(IntakeLimits limits, Serve serve, Reserved reserved, Answered answered,
                       TlsFor tlsFor)
    : m_limits(limits),
      m_serve(std::move(serve)),
      m_reserved(std::move(reserved)),
      m_answered(std::move(answered)),
      m_tlsFor(std::move(tlsFor)) {}

HttpIntake::~HttpIntake() {
  // stop() runs first, so no thread still polls or writes to the pipe when its ends are closed.
  stop();
  for (int fd : m_wake) {
    if (fd >= 0) ::close(fd);
  }
}

bool HttpIntake::start(std::string& error) {
  // Nonblocking ends mean wake() never blocks on a full pipe, and the poller can drain the pipe to
  // empty.
  if (::pipe2(m_wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    error = std::string("no pipe: ") + std::strerror(errno);
    return false;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The flag is set before the threads exist, so from here on admit() queues the fd rather than
    // closing it.
    m_started = true;
  }
  m_poller = std::thread([this] { poller(); });
  // One poller, then workers that take from either queue, then reservedWorkers that take only
  // reserved jobs.
  for (size_t i = 0; i < m_limits.workers; ++i) m_workers.emplace_back([this] { worker(false); });
  for (size_t i = 0; i < m_limits.reservedWorkers; ++i) {
    m_workers.emplace_back([this] { worker(true); });
  }
  return true;
}

void HttpIntake::wake() {
  const char byte = 'w';
  // A failed write is harmless, because a full pipe already wakes the poller.
  [[maybe_unused]] const ssize_t n = ::write(m_wake[1], &byte, 1);
}

void HttpIntake::admit(int fd) {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // Once stopping, the poller may have left, so a late fd is closed here instead of being
    // stranded.
    if (m_started && !m_stopping) {
      m_admitted.push_back(fd);
      fd = -1;
    }
  }
  if (fd >= 0) {
    ::close(fd);
    return;
  }
  wake();
}

void HttpIntake::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // A second call, or one made before start(), does nothing.
    if (!m_started || m_stopping) return;
    m_stopping = true;
  }
  m_work.notify_all();
  wake();
  if (m_poller.joinable()) m_poller.join();
  for (std::thread& t : m_workers) t.join();
  m_workers.clear();
  // What the workers gave back after the poller left.
  std::lock_guard<std::mutex> lock(m_mutex);
  // The poller is gone, so connections that workers returned while it stopped have no one else to
  // close them.
  for (Open& o : m_returned) closeCounted(o.fd, o.peer);
  m_returned.clear();
}

// Each caller here holds m_mutex, which guards m_total and m_perPeer. A peer's entry is erased at
// zero, so the map holds only peers with open connections.
void HttpIntake::closeCounted(int fd, const std::string& peer) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  --m_total;
  const auto it = m_perPeer.find(peer);
  if (it != m_perPeer.end() && --it->second == 0) m_perPeer.erase(it);
}

// Closes the oldest connection that waits for a head (or is closing) of
// peer, or of any peer once the bound for all is reached, until the new
// connection from peer fits; false when it cannot.
bool HttpIntake::makeRoom(const std::string& peer, int64_t now) {
  (void)now;
  // Each round rechecks the counts and closes one connection from m_open, lingering ones before
  // waiting ones and older before newer. Connections that are queued or held by a worker are not
  // in m_open and cannot be chosen. Example: with perPeer 2 and the peer holding one connection
  // waiting since 10 and one lingering since 50, the lingering one goes.
  for (;;) {
    bool overAll = false;
    bool overPeer = false;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      overAll = m_total >= m_limits.connections;
      const auto it = m_perPeer.find(peer);
      overPeer = it != m_perPeer.end() && it->second >= m_limits.perPeer;
    }
    if (!overAll && !overPeer) return true;
    auto victim = m_open.end();
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
      if (overPeer && it->peer != peer) continue;
      if (victim == m_open.end() || (it->lingering && !victim->lingering) ||
          (it->lingering == victim->lingering && it->sinceMs < victim->sinceMs)) {
        victim = it;
      }
    }
    if (victim == m_open.end()) return false;
    std::lock_guard<std::mutex> lock(m_mutex);
    closeCounted(victim->fd, victim->peer);
    m_open.erase(victim);
  }
}

void HttpIntake::takeNew(int fd, int64_t now) {
  Open open;
  open.fd = fd;
  open.peer = peerOf(fd);
  // With no room, the 503 goes out without TLS, since no session exists yet. The fd is closed
  // without closeCounted because it was never counted.
  if (!makeRoom(open.peer, now)) {
    sendAnswer(fd, nullptr, 503, "too many connections");
    if (m_answered) m_answered("", 503, 0.0);
    ::shutdown(fd, SHUT_RDWR);
    ::close(fd);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_total;
    ++m_perPeer[open.peer];
  }
  open.sinceMs = now;
  // Until the first byte the deadline is firstByteMs; received() then switches it to headMs.
  open.deadlineMs = now + m_limits.firstByteMs;
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // m_tlsFor is asked anew for each connection; if it is absent or gives a null context, the
  // connection is plain HTTP.
  const TlsContextPtr context = m_tlsFor ? m_tlsFor() : nullptr;
  if (context) {
    open.tls = std::make_shared<TlsSession>(context.get(), fd);
    // received() drives the handshake one step at a time as the socket becomes ready.
    open.handshaking = true;
    if (!open.tls->valid()) {
      std::lock_guard<std::mutex> lock(m_mutex);
      closeCounted(fd, open.peer);
      return;
    }
  }
  m_open.push_back(std::move(open));
}

void HttpIntake::linger(Open&& open, int64_t now) {
  // Closing a socket with unread input can reset the connection and lose the answer just sent. So
  // the write side is shut (after TLS's close), and input is read and dropped for a while before
  // the close.
  if (open.tls) open.tls->shutdown();
  ::shutdown(open.fd, SHUT_WR);
  open.lingering = true;
  open.bytes.clear();
  open.bytes.shrink_to_fit();
  open.sinceMs = now;
  open.deadlineMs = now + kLingerMs;
  open.dropped = 0;
  m_open.push_back(std::move(open));
}

void HttpIntake::answer(Open&& open, int status, const std::string& message,
                        const std::string& path, int64_t now) {
  sendAnswer(open.fd, open.tls.get(), status, message);
  if (m_answered) {
    // Seconds from the head's first byte: startedMs 1000 and now 1250 give 0.25; 0 when no byte
    // was recorded.
    m_answered(path, status, open.startedMs != 0 ? (now - open.startedMs) / 1000.0 : 0.0);
  }
  linger(std::move(open), now);
}

// The head is in (or too long): checked, then queued for a worker.
void HttpIntake::dispatch(std::list<Open>::iterator it, int64_t now) {
  Open open = std::move(*it);
  m_open.erase(it);
  const size_t length = headLength(open.bytes);
  // A length of 0 here means the bytes passed headBytes with no end found; a head exactly
  // headBytes long is still accepted.
  if (length == 0 || length > m_limits.headBytes) {
    // The request line alone too long: its URL is.
    const size_t line = open.bytes.find('\n');
    // The request line is measured to its LF, method and version included: with urlBytes 100, an
    // LF at 150, or no LF yet, gives 414.
    if (line == std::string::npos || line > m_limits.urlBytes) {
      answer(std::move(open), 414,
             "the URL is longer than " + std::to_string(m_limits.urlBytes) + " bytes", "", now);
    } else {
      answer(std::move(open), 400,
             "bad request: the request line and headers are longer than " +
                 std::to_string(m_limits.headBytes) + " bytes",
             "", now);
    }
    return;
  }
  // Only the head is checked; any bytes after it stay in job.bytes, and headBytes marks the split.
  const HeadCheck head = checkHead(std::string_view(open.bytes).substr(0, length));
  if (head.status != 0) {
    answer(std::move(open), head.status, head.error, head.path, now);
    return;
  }
  Job job;
  job.fd = open.fd;
  job.tls = open.tls;
  job.peer = open.peer;
  job.bytes = std::move(open.bytes);
  job.headBytes = length;
  job.startedMs = open.startedMs;
  job.served = open.served;
  // Example: with requestsPerConnection 100, the request served after 99 others is the last, and
  // the worker will not return the connection for another one.
  job.last = open.served + 1 >= m_limits.requestsPerConnection;
  // m_reserved decides which requests go to the reserved queue, which reserved workers serve and
  // every worker takes first.
  job.reserved = m_reserved && m_reserved(head);
  job.queuedMs = now;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    std::deque<Job>& queue = job.reserved ? m_reservedQueue : m_queue;
    // The queue is bounded by waiting; once it is full, a request is answered at once rather than
    // held.
    if (queue.size() < m_limits.waiting) {
      queue.push_back(std::move(job));
      m_work.notify_all();
      return;
    }
  }
  // The job took the fd and the session, so they are moved back for the 503 to go out on the same
  // connection.
  open.fd = job.fd;
  open.tls = std::move(job.tls);
  open.peer = job.peer;
  answer(std::move(open), 503, "busy: every worker is taken", head.path, now);
}

// Answers 503 to requests that waited too long for a worker.
void HttpIntake::expireWaiting(int64_t now) {
  std::vector<Job> late;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (std::deque<Job>* queue : {&m_queue, &m_reservedQueue}) {
      // Jobs are pushed in queuedMs order, so the front is the oldest and the scan can stop at the
      // first job that may still wait.
      while (!queue->empty() && now - queue->front().queuedMs >= m_limits.waitMs) {
        late.push_back(std::move(queue->front()));
        queue->pop_front();
      }
    }
  }
  for (Job& job : late) {
    Open open;
    open.fd = job.fd;
    open.tls = std::move(job.tls);
    open.peer = job.peer;
    open.startedMs = job.startedMs;
    // The head is checked again only to recover the path for m_answered.
    const HeadCheck head = checkHead(std::string_view(job.bytes).substr(0, job.headBytes));
    answer(std::move(open), 503, "busy: no worker was free in time", head.path, now);
  }
}

// Reads what came on a connection waiting for a head, or drops it while
// lingering; a connection that is done is closed (and erased by the caller
// through its fd of -1).
void HttpIntake::received(Open& open, int64_t now) {
  char chunk[kReadChunk];
  // No application bytes can be read until the handshake is done; each ready event advances it by
  // one step.
  if (open.handshaking && !open.lingering) {
    switch (open.tls->handshake()) {
      case TlsSession::kDone:
        open.handshaking = false;
        open.wantWrite = false;
        break;
      case TlsSession::kWantRead:
        open.wantWrite = false;
        return;
      case TlsSession::kWantWrite:
        open.wantWrite = true;
        return;
      case TlsSession::kClosed:
      case TlsSession::kFailed: {
        std::lock_guard<std::mutex> lock(m_mutex);
        closeCounted(open.fd, open.peer);
        open.fd = -1;
        return;
      }
    }
  }
  for (;;) {
    // Lingering, the raw bytes are dropped: TLS has said its last.
    bool wantWrite = false;
    const ssize_t n =
        receive(open.fd, open.lingering ? nullptr : open.tls.get(), chunk, sizeof chunk, wantWrite);
    open.wantWrite = wantWrite;
    if (n == kWait) return;
    // A client may close its sending side once its request is out.
    if (n == 0 && !open.lingering && headLength(open.bytes) != 0) return;
    if (n <= 0) {
      std::lock_guard<std::mutex> lock(m_mutex);
      closeCounted(open.fd, open.peer);
      open.fd = -1;
      return;
    }
    if (open.lingering) {
      open.dropped += static_cast<size_t>(n);
      if (open.dropped >= kLingerBytes) {
        std::lock_guard<std::mutex> lock(m_mutex);
        closeCounted(open.fd, open.peer);
        open.fd = -1;
        return;
      }
      continue;
    }
    // The first byte starts the request's clock and sets the head deadline, replacing firstByteMs
    // or idleMs.
    if (open.startedMs == 0) {
      open.startedMs = now;
      open.deadlineMs = now + m_limits.headMs;
    }
    open.bytes.append(chunk, static_cast<size_t>(n));
    // The head's end is looked for by the caller; enough has come for it,
    // or for the head to be too long.
    if (headLength(open.bytes) != 0 || open.bytes.size() > m_limits.headBytes) return;
  }
}

void HttpIntake::poller() {
  std::vector<pollfd> fds;
  std::vector<std::list<Open>::iterator> which;
  for (;;) {
    const int64_t now = steadyNowMs();
    std::vector<int> admitted;
    std::vector<Open> returned;
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (m_stopping) break;
      admitted.swap(m_admitted);
      returned.swap(m_returned);
    }
    for (Open& o : returned) {
      if (o.lingering) {
        linger(std::move(o), now);
        continue;
      }
      o.sinceMs = now;
      // Bytes handed back with a kept connection count as the start of the next head, so it gets a
      // start time and headMs; with no bytes it waits idleMs.
      o.startedMs = o.bytes.empty() ? 0 : now;
      o.deadlineMs = now + (o.bytes.empty() ? m_limits.idleMs : m_limits.headMs);
      m_open.push_back(std::move(o));
      auto it = std::prev(m_open.end());
      // Decrypted bytes may wait in the session, which the socket does not
      // show.
      if (it->tls) {
        received(*it, now);
        if (it->fd < 0) {
          m_open.erase(it);
          continue;
        }
      }
      // Bytes handed back may already hold a whole head, which no poll event would announce.
      if (headLength(it->bytes) != 0 || it->bytes.size() > m_limits.headBytes) dispatch(it, now);
    }
    for (int fd : admitted) takeNew(fd, now);
    expireWaiting(now);

    // Deadlines.
    int64_t next = now + 1000;
    // An expired connection is closed without an answer, whether it was waiting for a first byte,
    // a head, or a lingering close.
    for (auto it = m_open.begin(); it != m_open.end();) {
      if (it->deadlineMs <= now) {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          closeCounted(it->fd, it->peer);
        }
        it = m_open.erase(it);
        continue;
      }
      next = std::min(next, it->deadlineMs);
      ++it;
    }
    {
      std::lock_guard<std::mutex> lock(m_mutex);
      for (const std::deque<Job>* queue : {&m_queue, &m_reservedQueue}) {
        // Queued jobs have deadlines too, so the poll must wake in time for expireWaiting.
        if (!queue->empty()) next = std::min(next, queue->front().queuedMs + m_limits.waitMs);
      }
    }

    fds.clear();
    which.clear();
    fds.push_back({m_wake[0], POLLIN, 0});
    for (auto it = m_open.begin(); it != m_open.end(); ++it) {
      // which[i-1] keeps the list position of fds[i]. std::list iterators stay valid while other
      // elements are erased, so the loop below can erase or dispatch one entry without disturbing
      // the rest.
      fds.push_back({it->fd, static_cast<short>(it->wantWrite ? POLLOUT : POLLIN), 0});
      which.push_back(it);
    }
    // Example: now 5000 with the nearest deadline at 5300 gives a 300 ms wait; with nothing due,
    // the poller still wakes each second.
    const int wait = static_cast<int>(std::clamp<int64_t>(next - now, 0, 1000));
    const int r = ::poll(fds.data(), fds.size(), wait);
    // A poll error other than EINTR ends the loop and closes everything, as a stop would.
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if ((fds[0].revents & POLLIN) != 0) {
      char sink[64];
      // The pipe's bytes only wake the poller and carry nothing, so all of them are drained.
      while (::read(m_wake[0], sink, sizeof sink) > 0) {
      }
    }
    // The time is read again after poll, since the wait may have lasted up to a second.
    const int64_t then = steadyNowMs();
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const auto it = which[i - 1];
      received(*it, then);
      if (it->fd < 0) {
        m_open.erase(it);
      } else if (!it->lingering &&
                 (headLength(it->bytes) != 0 || it->bytes.size() > m_limits.headBytes)) {
        dispatch(it, then);
      }
    }
  }
  // Stopping: every connection held here, and every request not yet taken,
  // is closed without a word.
  std::lock_guard<std::mutex> lock(m_mutex);
  for (Open& o : m_open) closeCounted(o.fd, o.peer);
  m_open.clear();
  // Admitted fds were never counted, so they are closed directly.
  for (int fd : m_admitted) ::close(fd);
  m_admitted.clear();
  for (std::deque<Job>* queue : {&m_queue, &m_reservedQueue}) {
    for (Job& job : *queue) closeCounted(job.fd, job.peer);
    queue->clear();
  }
}

void HttpIntake::worker(bool reserved) {
  std::unique_lock<std::mutex> lock(m_mutex);
  for (;;) {
    m_work.wait(lock, [&] {
      // A reserved worker wakes only for the reserved queue; a normal worker wakes for either.
      return m_stopping || !m_reservedQueue.empty() || (!reserved && !m_queue.empty());
    });
    if (m_stopping) return;
    // Every worker takes from the reserved queue first.
    std::deque<Job>& queue = !m_reservedQueue.empty() ? m_reservedQueue : m_queue;
    Job job = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    const After after = m_serve(job);
    lock.lock();
    // LINGER wins over job.last, so the answer's lingering close still happens. CLOSE, stopping,
    // or a last request without LINGER closes the connection at once.
    if (m_stopping || after == After::CLOSE || job.last) {
      if (after == After::LINGER && !m_stopping) {
        // handed to the poller below
      } else {
        closeCounted(job.fd, job.peer);
        continue;
      }
    }
    Open open;
    open.fd = job.fd;
    open.tls = std::move(job.tls);
    open.peer = std::move(job.peer);
    open.lingering = after == After::LINGER;
    open.served = job.served + 1;
    // A lingering connection needs no bytes; a kept one carries whatever is left toward its next
    // head.
    if (!open.lingering) open.bytes = std::move(job.bytes);
    m_returned.push_back(std::move(open));
    lock.unlock();
    // The poller may be blocked in poll(), and this byte makes it pick up m_returned.
    wake();
    lock.lock();
  }
}

}  // namespace rtstat::live
