// Status list <-> CORBA sequence, and the process's ORB.
#include "host/NEStatusSeq.h"

#include <cstdint>
#include <limits>
#include <mutex>

#include "host/FMResult.h"
#include "host/TraceClient.h"

namespace quilmcommon {

namespace {
// Kept for the lifetime of the process, as a server keeps its ORB: library
// threads may still copy events while the process exits. Being reachable
// from here, its allocations are not reported as leaks.
CORBA::ORB_ptr g_orb = CORBA::ORB::_nil();
}  // namespace

void ensureOrb() {
  static std::once_flag once;
  std::call_once(once, [] {
    int argc = 1;
    char name[] = "rtstat-host";
    char* argv[] = {name, nullptr};
    g_orb = CORBA::ORB_init(argc, argv);
  });
}

}  // namespace quilmcommon

namespace quilmfm {

namespace {

// A count as the sequence's 32-bit long carries it: beyond the type's range
// it saturates, as a wrapped count would show a wrong number, or a negative
// one.
CORBA::Long wireCount(long count, bool& saturated) {
  constexpr long kMax = std::numeric_limits<CORBA::Long>::max();
  constexpr long kMin = std::numeric_limits<CORBA::Long>::min();
  if (count > kMax || count < kMin) {
    saturated = true;
    return static_cast<CORBA::Long>(count > kMax ? kMax : kMin);
  }
  return static_cast<CORBA::Long>(count);
}

}  // namespace

void NeStatusListToStatuSeq(std::list<NEStatus_t>& list, NEStatusSeq& seq) {
  quilmcommon::ensureOrb();
  size_t saturatedCells = 0;
  const NEStatus_t* firstNode = nullptr;
  long firstCount = 0;
  CORBA::ULong index = seq.length();
  seq.length(index + static_cast<CORBA::ULong>(list.size()));
  for (const NEStatus_t& status : list) {
    NEStatusRec& rec = seq[index++];
    rec.lNodeType = static_cast<CORBA::Long>(status.lNodeType);
    rec.strFDN = status.strFDN.c_str();  // the member keeps its own copy
    rec.lstAlmStat.length(static_cast<CORBA::ULong>(status.lstAlmStat.size()));
    CORBA::ULong cell = 0;
    for (const AlmStatInfo_t& info : status.lstAlmStat) {
      AlmStatRec& out = rec.lstAlmStat[cell++];
      bool saturated = false;
      out.lNum = wireCount(info.lNum, saturated);
      if (saturated && saturatedCells++ == 0) {
        firstNode = &status;
        firstCount = info.lNum;
      }
      out.cStatus = static_cast<CORBA::Char>(info.cStatus);
      out.cLevel = static_cast<CORBA::Char>(info.cLevel);
    }
  }
  quilmcommon::TraceClient* trace = quilmcommon::TraceClient::Instance();
  if (saturatedCells > 0 && trace->checkValid(TRACE_WARN, FM_TRACE_MODULE)) {
    trace->trace(TRACE_WARN, FM_TRACE_MODULE,
                 trace->setBody("NeStatusListToStatuSeq: %zu counts beyond the 32-bit range sent "
                                "as %d or %d, the first %ld of %s",
                                saturatedCells, std::numeric_limits<CORBA::Long>::max(),
                                std::numeric_limits<CORBA::Long>::min(), firstCount,
                                firstNode->strFDN.c_str()));
  }
}

void StatuSeqToNeStatusList(const NEStatusSeq& seq, std::list<NEStatus_t>& list) {
  quilmcommon::ensureOrb();
  for (CORBA::ULong i = 0; i < seq.length(); ++i) {
    const NEStatusRec& rec = seq[i];
    NEStatus_t status;
    status.lNodeType = rec.lNodeType;
    status.strFDN = static_cast<const char*>(rec.strFDN);
    for (CORBA::ULong c = 0; c < rec.lstAlmStat.length(); ++c) {
      const AlmStatRec& in = rec.lstAlmStat[c];
      status.lstAlmStat.push_back(
          AlmStatInfo_t{in.lNum, static_cast<char>(in.cStatus), static_cast<char>(in.cLevel)});
    }
    list.push_back(std::move(status));
  }
}

}  // namespace quilmfm
