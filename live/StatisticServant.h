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
// After each operation the servant tells `served` (when given) its name and
// result code (FM_OK for the operations without one), for the host's
// counts of requests.
//
// Thread safety: operations run on the ORB's threads, concurrently. When a
// gate is given, each operation holds it shared while it calls the library,
// so that a host that starts or stops the library under the gate held
// exclusively never has a query inside a library being torn down.
#ifndef RTSTAT_LIVE_STATISTICSERVANT_H
#define RTSTAT_LIVE_STATISTICSERVANT_H

#include <functional>
#include <shared_mutex>

#include "StatisticService.hh"

namespace quilmlive {

class StatisticServant : public POA_quilmfm::StatisticService {
 public:
  using Served = std::function<void(const char* operation, long code)>;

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

 private:
  std::shared_lock<std::shared_mutex> enter();
  // Tells `served`; returns code.
  CORBA::Long done(const char* operation, long code);

  std::function<void()> m_fullRefresh;
  std::shared_mutex* m_gate;
  Served m_served;
};

}  // namespace quilmlive

#endif
