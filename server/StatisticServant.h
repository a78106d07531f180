// The servant of quilmfm::StatisticService: the query facade and the board
// sessions for clients in other processes.
//
// Thin: each operation converts its arguments, calls the facade
// (quilmfm::RealTimeStatisticTask) and converts the answer; result codes are
// the facade's. The facade takes and releases the statistics' locks inside
// each call: no statistic lock is held while the ORB marshals a reply.
//
// requestFullRefresh() runs the function handed to the constructor (rtstatd:
// the send task's setStatAllNE(), so that the next cycle sends every status
// with StatusTimeStamp 0).
//
// A list of FDNs in a request (getNEStatusbyfdn, startBoardAlarmInfoStatistic)
// holds at most kMaxFdns names of kMaxFdnBytes together; a longer one is
// answered with BAD_PARAM, minor code kMinorFdnListTooLarge, completed no.
// From other processes the list is checked while it is read off the wire,
// before it is built, so a hostile request cannot make the server allocate
// more than that; after a request with a large list the memory it took is
// handed back to the system.
//
// Board sessions: the NE name of startBoardAlarmInfoStatistic is one FDN of
// at most kMaxFdnLength bytes,
// and at most kMaxBoardSessions sessions are open at once (starts that no
// end, session clean-up or deletion of their NE took back); beyond either a
// start is answered with BAD_PARAM, minor code kMinorFdnTooLong or
// kMinorTooManyBoardSessions, completed no, and nothing is kept. The memory
// of a session goes back to the system when it ends.
//
// After each operation the servant tells `served` (when given) its name,
// its result code (FM_OK for the operations without one) and how long it
// took in seconds, for the host's counts of requests.
//
// Thread safety: operations run on the ORB's threads, concurrently. When a
// gate is given, each operation holds it shared while it calls the library,
// so that a host that starts or stops the library under the gate held
// exclusively never has a query inside a library being torn down.
#ifndef RTSTAT_SERVER_STATISTICSERVANT_H
#define RTSTAT_SERVER_STATISTICSERVANT_H

#include <chrono>
#include <functional>
#include <mutex>
#include <shared_mutex>

#include "StatisticService.hh"

namespace rtstat::server {

class StatisticServant : public POA_quilmfm::StatisticService {
 public:
  static constexpr CORBA::ULong kMaxFdns = 100000;
  static constexpr size_t kMaxFdnBytes = 16u << 20;
  // "RT" and 1: BAD_PARAM for a list of FDNs beyond the limits above.
  static constexpr CORBA::ULong kMinorFdnListTooLarge = 0x52540001;
  // One FDN (a board session's NE name): at most as long as the HTTP API's
  // URL may be.
  static constexpr size_t kMaxFdnLength = 8192;
  static constexpr long kMaxBoardSessions = 1024;
  // "RT" and 2, 3: BAD_PARAM for an NE name beyond kMaxFdnLength, for a
  // board session beyond kMaxBoardSessions.
  static constexpr CORBA::ULong kMinorFdnTooLong = 0x52540002;
  static constexpr CORBA::ULong kMinorTooManyBoardSessions = 0x52540003;

  using Served = std::function<void(const char* operation, long code, double seconds)>;

  explicit StatisticServant(std::function<void()> fullRefresh, std::shared_mutex* gate = nullptr,
                            Served served = nullptr);

  CORBA::Long getNEStatus(quilmfm::NEStatusSeq_out statuses, CORBA::LongLong& timestamp) override;
  CORBA::Long getNEStatusbyfdn(CORBA::Long nodeType, const quilmfm::FdnSeq& fdns,
                               quilmfm::NEStatusSeq_out statuses) override;
  CORBA::Long getNEStatusbyLikefdn(const char* fdn, quilmfm::NEStatusSeq_out statuses,
                                   CORBA::LongLong& timestamp) override;
  CORBA::Long getNEAlarmInfo(const char* fdn, quilmfm::NEStatusRec_out status) override;
  void startBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn,
                                    const quilmfm::FdnSeq& boardFdns) override;
  CORBA::Long getBoardAlarmInfoStatistic(const char* neFdn,
                                         quilmfm::BoardAlarmInfoSeq_out boards) override;
  void endBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn) override;
  void requestFullRefresh() override;

  // Reads the FDN lists of requests from other processes within the limits.
  CORBA::Boolean _dispatch(omniCallHandle& handle) override;

 private:
  std::shared_lock<std::shared_mutex> enter();
  // query() run under the gate; its answer.
  template <typename Query>
  auto gated(Query query) {
    auto gate = enter();
    return query();
  }
  using Started = std::chrono::steady_clock::time_point;
  static Started now() { return std::chrono::steady_clock::now(); }
  // Tells `served` about an operation begun at started; returns code.
  CORBA::Long done(const char* operation, long code, Started started);

  std::function<void()> m_fullRefresh;
  std::shared_mutex* m_gate;
  Served m_served;
  std::mutex m_boardStarts;  // a session's count checked and the session opened as one
};

}  // namespace rtstat::server

#endif
