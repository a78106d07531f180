#include "server/StatisticServant.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>

#include <list>
#include <string>

#include <omniORB4/callDescriptor.h>
#include <omniORB4/callHandle.h>

#include "board/BoardAlarmStatistic.h"
#include "host/FMResult.h"
#include "host/NEStatusSeq.h"
#include "query/RealTimeStatisticTask.h"

namespace rtstat::server {

namespace {

using quilmfm::RealTimeStatisticTask;

// Lists of more names or bytes than these are followed by handing freed
// memory back, whether they were served or refused.
constexpr CORBA::ULong TRIM_AFTER_FDNS = 10000;
constexpr size_t TRIM_AFTER_BYTES = 1u << 20;

// What one request's list took while it was read. Its destructor hands the
// freed memory back after a large one: declared before the call descriptor,
// it runs after the descriptor has freed the list and the answer, also when
// the list was refused half read.
struct ListRead {
  size_t names = 0;
  size_t bytes = 0;
  ~ListRead() {
    if (names > TRIM_AFTER_FDNS || bytes > TRIM_AFTER_BYTES) ::malloc_trim(0);
  }
};

[[noreturn]] void tooLarge() {
  throw CORBA::BAD_PARAM(StatisticServant::kMinorFdnListTooLarge, CORBA::COMPLETED_NO);
}

void checkNeName(const char* neFdn) {
  if (std::strlen(neFdn) > StatisticServant::kMaxFdnLength) {
    throw CORBA::BAD_PARAM(StatisticServant::kMinorFdnTooLong, CORBA::COMPLETED_NO);
  }
}

void checkLimits(const quilmfm::FdnSeq& fdns) {
  if (fdns.length() > StatisticServant::kMaxFdns) tooLarge();
  size_t bytes = 0;
  for (CORBA::ULong i = 0; i < fdns.length(); ++i) bytes += std::strlen(fdns[i].in());
  if (bytes > StatisticServant::kMaxFdnBytes) tooLarge();
}

// Reads an FDN list off the wire: the count and then each name are checked
// against the limits before anything is allocated for them.
void readFdns(cdrStream& in, quilmfm::FdnSeq& out, ListRead& read) {
  CORBA::ULong n;
  n <<= in;
  if (n > StatisticServant::kMaxFdns) tooLarge();
  // Each name takes 5 bytes at least (its length and NUL).
  if (!in.checkInputOverrun(5, n)) {
    throw CORBA::MARSHAL(omni::MARSHAL_PassEndOfMessage, CORBA::COMPLETED_NO);
  }
  out.length(n);
  size_t left = StatisticServant::kMaxFdnBytes;
  for (CORBA::ULong i = 0; i < n; ++i) {
    try {
      // The ORB refuses a longer name before it allocates it (a bound of 0
      // would mean none: 1, and the check below).
      out[i] = in.unmarshalString(static_cast<int>(std::max<size_t>(left, 1)));
    } catch (const CORBA::MARSHAL& e) {
      if (e.minor() == omni::MARSHAL_StringIsTooLong) tooLarge();
      throw;
    }
    const size_t len = std::strlen(out[i].in());
    read.names = i + 1;
    read.bytes += len;
    if (len > left) tooLarge();
    left -= len;
  }
}

// The call descriptors of the two operations that take an FDN list, as the
// IDL compiler writes them but for the list's reading. Only the server's
// side is used: an upcall without user exceptions.
class UpcallDescriptor : public omniCallDescriptor {
 public:
  UpcallDescriptor(LocalCallFn fn, const char* op, size_t len, ListRead& read)
      : omniCallDescriptor(fn, op, len, 0, nullptr, 0, 1), m_read(read) {}
  static quilmfm::_impl_StatisticService* service(omniServant* servant) {
    return static_cast<quilmfm::_impl_StatisticService*>(
        servant->_ptrToInterface(quilmfm::StatisticService::_PD_repoId));
  }

 protected:
  ListRead& m_read;
};

class ByFdnCall : public UpcallDescriptor {
 public:
  using UpcallDescriptor::UpcallDescriptor;
  void unmarshalArguments(cdrStream& in) override {
    nodeType <<= in;
    readFdns(in, fdns, m_read);
  }
  void marshalReturnedValues(cdrStream& out) override {
    result >>= out;
    (const quilmfm::NEStatusSeq&)statuses >>= out;
  }
  static void call(omniCallDescriptor* cd, omniServant* servant) {
    ByFdnCall* c = static_cast<ByFdnCall*>(cd);
    c->result = service(servant)->getNEStatusbyfdn(c->nodeType, c->fdns, c->statuses.out());
  }
  CORBA::Long nodeType = 0;
  quilmfm::FdnSeq fdns;
  quilmfm::NEStatusSeq_var statuses;
  CORBA::Long result = 0;
};

class StartBoardsCall : public UpcallDescriptor {
 public:
  using UpcallDescriptor::UpcallDescriptor;
  void unmarshalArguments(cdrStream& in) override {
    sessionId <<= in;
    // The ORB refuses a longer name before it allocates it.
    try {
      neFdn = in.unmarshalString(static_cast<int>(StatisticServant::kMaxFdnLength + 1));
    } catch (const CORBA::MARSHAL& e) {
      if (e.minor() == omni::MARSHAL_StringIsTooLong) {
        throw CORBA::BAD_PARAM(StatisticServant::kMinorFdnTooLong, CORBA::COMPLETED_NO);
      }
      throw;
    }
    readFdns(in, boards, m_read);
  }
  void marshalReturnedValues(cdrStream&) override {}
  static void call(omniCallDescriptor* cd, omniServant* servant) {
    StartBoardsCall* c = static_cast<StartBoardsCall*>(cd);
    service(servant)->startBoardAlarmInfoStatistic(c->sessionId, c->neFdn.in(), c->boards);
  }
  CORBA::ULongLong sessionId = 0;
  CORBA::String_var neFdn;
  quilmfm::FdnSeq boards;
};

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

CORBA::Long StatisticServant::done(const char* operation, long code, Started started) {
  if (m_served) {
    m_served(operation, code, std::chrono::duration<double>(now() - started).count());
  }
  return static_cast<CORBA::Long>(code);
}

std::shared_lock<std::shared_mutex> StatisticServant::enter() {
  return m_gate != nullptr ? std::shared_lock<std::shared_mutex>(*m_gate)
                           : std::shared_lock<std::shared_mutex>();
}

CORBA::Long StatisticServant::getNEStatus(quilmfm::NEStatusSeq_out statuses,
                                          CORBA::LongLong& timestamp) {
  const Started started = now();
  std::list<quilmfm::NEStatus_t> list;
  long stamp = static_cast<long>(timestamp);
  const long rc =
      gated([&] { return RealTimeStatisticTask::instance()->getNEStatus(list, stamp); });
  timestamp = stamp;
  statuses = toSeq(list);
  return done("getNEStatus", rc, started);
}

CORBA::Boolean StatisticServant::_dispatch(omniCallHandle& handle) {
  const char* op = handle.operation_name();
  // The list and the answer are freed in many small blocks (or one large
  // one) that the allocator would otherwise keep for the process.
  ListRead read;
  if (std::strcmp(op, "getNEStatusbyfdn") == 0) {
    ByFdnCall call(&ByFdnCall::call, "getNEStatusbyfdn", 17, read);
    handle.upcall(this, call);
  } else if (std::strcmp(op, "startBoardAlarmInfoStatistic") == 0) {
    StartBoardsCall call(&StartBoardsCall::call, "startBoardAlarmInfoStatistic", 29, read);
    handle.upcall(this, call);
  } else {
    return POA_quilmfm::StatisticService::_dispatch(handle);
  }
  return 1;
}

CORBA::Long StatisticServant::getNEStatusbyfdn(CORBA::Long nodeType, const quilmfm::FdnSeq& fdns,
                                               quilmfm::NEStatusSeq_out statuses) {
  const Started started = now();
  checkLimits(fdns);
  std::list<quilmfm::NEStatus_t> list;
  const std::list<std::string> names = toList(fdns);
  const long rc = gated(
      [&] { return RealTimeStatisticTask::instance()->getNEStatusbyfdn(nodeType, names, list); });
  statuses = toSeq(list);
  return done("getNEStatusbyfdn", rc, started);
}

CORBA::Long StatisticServant::getNEStatusbyLikefdn(const char* fdn,
                                                   quilmfm::NEStatusSeq_out statuses,
                                                   CORBA::LongLong& timestamp) {
  const Started started = now();
  std::list<quilmfm::NEStatus_t> list;
  long stamp = static_cast<long>(timestamp);
  const long rc = gated(
      [&] { return RealTimeStatisticTask::instance()->getNEStatusbyLikefdn(fdn, list, stamp); });
  timestamp = stamp;
  statuses = toSeq(list);
  return done("getNEStatusbyLikefdn", rc, started);
}

CORBA::Long StatisticServant::getNEAlarmInfo(const char* fdn, quilmfm::NEStatusRec_out status) {
  const Started started = now();
  quilmfm::NEStatus_t node;
  const long rc =
      gated([&] { return RealTimeStatisticTask::instance()->getNEAlarmInfo(fdn, node); });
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
  return done("getNEAlarmInfo", rc, started);
}

void StatisticServant::startBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn,
                                                    const quilmfm::FdnSeq& boardFdns) {
  const Started started = now();
  checkNeName(neFdn);
  checkLimits(boardFdns);
  const std::list<std::string> boards = toList(boardFdns);
  {
    std::lock_guard<std::mutex> one(m_boardStarts);
    if (quilmfm::BoardAlarmStatistic::openSessions() >= kMaxBoardSessions) {
      throw CORBA::BAD_PARAM(kMinorTooManyBoardSessions, CORBA::COMPLETED_NO);
    }
    auto gate = enter();
    RealTimeStatisticTask::instance()->startBoardAlarmInfoStatistic(
        static_cast<unsigned long>(sessionId), neFdn, boards);
  }
  done("startBoardAlarmInfoStatistic", quilmfm::FM_OK, started);
}

CORBA::Long StatisticServant::getBoardAlarmInfoStatistic(const char* neFdn,
                                                         quilmfm::BoardAlarmInfoSeq_out boards) {
  const Started started = now();
  std::list<quilmfm::FMBoardAlarmInfo> list;
  const long rc = gated(
      [&] { return RealTimeStatisticTask::instance()->getBoardAlarmInfoStatistic(neFdn, list); });
  quilmfm::BoardAlarmInfoSeq_var seq = new quilmfm::BoardAlarmInfoSeq;
  seq->length(static_cast<CORBA::ULong>(list.size()));
  CORBA::ULong i = 0;
  for (const quilmfm::FMBoardAlarmInfo& b : list) {
    seq[i].strOid = b.strOid.c_str();
    seq[i].lMaxLevel = static_cast<CORBA::Long>(b.lMaxLevel);
    ++i;
  }
  boards = seq._retn();
  return done("getBoardAlarmInfoStatistic", rc, started);
}

void StatisticServant::endBoardAlarmInfoStatistic(CORBA::ULongLong sessionId, const char* neFdn) {
  const Started started = now();
  {
    auto gate = enter();
    RealTimeStatisticTask::instance()->endBoardAlarmInfoStatistic(
        static_cast<unsigned long>(sessionId), neFdn);
  }
  // The session's names and board nodes were freed in many small blocks
  // that the allocator would otherwise keep for the process.
  ::malloc_trim(0);
  done("endBoardAlarmInfoStatistic", quilmfm::FM_OK, started);
}

void StatisticServant::requestFullRefresh() {
  const Started started = now();
  if (m_fullRefresh) m_fullRefresh();
  done("requestFullRefresh", quilmfm::FM_OK, started);
}

}  // namespace rtstat::server
