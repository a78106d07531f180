// The fan-out of the web view's Server-Sent Events: the watch's main thread
// publishes each message once; every subscribed client (one HTTP thread
// each) takes them from a queue of its own. The main thread never waits for
// a client: a client whose queue is full (it reads slower than events come)
// is dropped, its stream ends, and its browser connects again and reloads
// the view. So a slow client neither holds up the watch nor grows its
// memory beyond its queue's bound.
//
// Thread safety: every member may be called from any thread. m_mutex guards
// the list of clients and the counts; each Client's own m_mutex guards its
// queue. Lock order: the stream's m_mutex, then a client's.
#ifndef RTSTAT_WATCH_EVENTSTREAM_H
#define RTSTAT_WATCH_EVENTSTREAM_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace rtstat::watch {

class EventStream {
 public:
  struct Limits {
    size_t clients = 4;                // streams at once; more are refused
    size_t perPeer = 3;                // of them, from one client address
    size_t queueMessages = 1000;       // per client
    size_t queueBytes = 8u << 20;      // per client
  };

  class Client {
   public:
    // Moves the queued messages into out, waiting up to wait for one.
    // False once the client is closed (dropped, or the stream closed):
    // its reader should end the response.
    bool next(std::vector<std::string>& out, std::chrono::milliseconds wait);
    bool closed();

   private:
    friend class EventStream;
    // False when the queue would pass its bounds: the client is closed.
    bool push(const std::string& message, const Limits& limits);
    void close();

    std::string m_peer;  // its client's address; fixed at subscription
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::string> m_queue;  // guarded by m_mutex
    size_t m_bytes = 0;               // guarded by m_mutex
    bool m_closed = false;            // guarded by m_mutex
  };

  EventStream() = default;
  explicit EventStream(Limits limits) : m_limits(limits) {}
  ~EventStream();

  // A new client of the address peer, or null when limits.clients are
  // subscribed already, limits.perPeer of peer, or the stream is closed.
  std::shared_ptr<Client> subscribe(const std::string& peer = std::string());
  // Why subscribe(peer) would refuse now: "" when it would not.
  std::string refusal(const std::string& peer);
  // Its reader is done with client.
  void unsubscribe(const std::shared_ptr<Client>& client);
  // Queues message for every client; drops those whose queue is full.
  void publish(const std::string& message);
  // Closes every client; later subscriptions are refused.
  void close();

  size_t clients();
  unsigned long dropped();  // clients dropped for a full queue so far

 private:
  const Limits m_limits{};
  std::mutex m_mutex;
  std::vector<std::shared_ptr<Client>> m_clients;  // guarded by m_mutex
  unsigned long m_dropped = 0;                     // guarded by m_mutex
  bool m_closed = false;                           // guarded by m_mutex
};

}  // namespace rtstat::watch

#endif
