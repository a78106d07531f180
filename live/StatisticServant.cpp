#include "live/StatisticServant.h"

#include <list>
#include <string>

#include "host/FMResult.h"
#include "host/NEStatusSeq.h"
#include "query/RealTimeStatisticTask.h"

namespace quilmlive {

namespace {

using quilmfm::RealTimeStatisticTask;

std::list<std::string> toList(const quilmfm::FdnSeq& fdns) {
  std::list<std::string> out;
  for (CORBA::ULong i = 0; i < fdns.length(); ++i) out.emplace_back(fdns[i].in());
  return out;
}

quilmfm::NEStatusSeq* toSeq(std::list<quilmfm::NEStatus_t>& statuses) {
  quilmfm::NEStatusSeq_var seq = new quilmfm::NEStatusSeq;
  quilmfm::NeStatusListToStatuSeq(statuses, seq.inout());
  return seq._retn();
}

}  // namespace

StatisticServant::StatisticServant(std::function<void()> fullRefresh, std::shared_mutex* gate,
                                   Served served)
    : m_fullRefresh(std::move(fullRefresh)), m_gate(gate), m_served(std::move(served)) {}

CORBA::Long StatisticServant::done(const char* operation, long code) {
  if (m_served) m_served(operation, code);
  return static_cast<CORBA::Long>(code);
}

std::shared_lock<std::shared_mutex> StatisticServant::enter() {
  return m_gate != nullptr ? std::shared_lock<std::shared_mutex>(*m_gate)
                           : std::shared_lock<std::shared_mutex>();
}

CORBA::Long StatisticServant::getNEStatus(quilmfm::NEStatusSeq_out statuses,
                                          CORBA::LongLong& timestamp) {
  std::list<quilmfm::NEStatus_t> list;
  long stamp = static_cast<long>(timestamp);
  long rc;
  {
    auto gate = enter();
    rc = RealTimeStatisticTask::instance()->getNEStatus(list, stamp);
  }
  timestamp = stamp;
  statuses = toSeq(list);
  return done("getNEStatus", rc);
}

CORBA::Long StatisticServant::getNEStatusbyfdn(CORBA::Long nodeType, const quilmfm::FdnSeq& fdns,
                                               quilmfm::NEStatusSeq_out statuses) {
  std::list<quilmfm::NEStatus_t> list;
  const std::list<std::string> names = toList(fdns);
  long rc;
  {
    auto gate = enter();
    rc = RealTimeStatisticTask::instance()->getNEStatusbyfdn(nodeType, names, list);
  }
  statuses = toSeq(list);
  return done("getNEStatusbyfdn", rc);
}

CORBA::Long StatisticServant::getNEStatusbyLikefdn(const char* fdn,
                                                   quilmfm::NEStatusSeq_out statuses,
                                                   CORBA::LongLong& timestamp) {
  std::list<quilmfm::NEStatus_t> list;
  long stamp = static_cast<long>(timestamp);
  long rc;
  {
    auto gate = enter();
    rc = RealTimeStatisticTask::instance()->getNEStatusbyLikefdn(fdn, list, stamp);
  }
  timestamp = stamp;
  statuses = toSeq(list);
  return done("getNEStatusbyLikefdn", rc);
}

CORBA::Long StatisticServant::getNEAlarmInfo(const char* fdn, quilmfm::NEStatusRec_out status) {
  quilmfm::NEStatus_t node;
  long rc;
  {
    auto gate = enter();
    rc = RealTimeStatisticTask::instance()->getNEAlarmInfo(fdn, node);
  }
  // An unknown node still answers with a record, an empty one.
  quilmfm::NEStatusRec_var rec = new quilmfm::NEStatusRec;
  rec->lNodeType = 0;
  if (rc == quilmfm::FM_OK) {
    std::list<quilmfm::NEStatus_t> one{node};
    quilmfm::NEStatusSeq seq;
    quilmfm::NeStatusListToStatuSeq(one, seq);
    rec = new quilmfm::NEStatusRec(seq[0]);
  }
  status = rec._retn();
  return done("getNEAlarmInfo", rc);
}

void StatisticServant::startBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn,
                                                    const quilmfm::FdnSeq& boardFdns) {
  const std::list<std::string> boards = toList(boardFdns);
  {
    auto gate = enter();
    RealTimeStatisticTask::instance()->startBoardAlarmInfoStatistic(
        static_cast<unsigned long>(sessionId), neFdn, boards);
  }
  done("startBoardAlarmInfoStatistic", quilmfm::FM_OK);
}

CORBA::Long StatisticServant::getBoardAlarmInfoStatistic(const char* neFdn,
                                                         quilmfm::BoardAlarmInfoSeq_out boards) {
  std::list<quilmfm::FMBoardAlarmInfo> list;
  long rc;
  {
    auto gate = enter();
    rc = RealTimeStatisticTask::instance()->getBoardAlarmInfoStatistic(neFdn, list);
  }
  quilmfm::BoardAlarmInfoSeq_var seq = new quilmfm::BoardAlarmInfoSeq;
  seq->length(static_cast<CORBA::ULong>(list.size()));
  CORBA::ULong i = 0;
  for (const quilmfm::FMBoardAlarmInfo& b : list) {
    seq[i].strOid = b.strOid.c_str();
    seq[i].lMaxLevel = static_cast<CORBA::Long>(b.lMaxLevel);
    ++i;
  }
  boards = seq._retn();
  return done("getBoardAlarmInfoStatistic", rc);
}

void StatisticServant::endBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn) {
  {
    auto gate = enter();
    RealTimeStatisticTask::instance()->endBoardAlarmInfoStatistic(
        static_cast<unsigned long>(sessionId), neFdn);
  }
  done("endBoardAlarmInfoStatistic", quilmfm::FM_OK);
}

void StatisticServant::requestFullRefresh() {
  if (m_fullRefresh) m_fullRefresh();
  done("requestFullRefresh", quilmfm::FM_OK);
}

}  // namespace quilmlive
