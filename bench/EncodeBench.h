// The live stack's cost of publishing a collection: the changed nodes turned
// into the CosNotification::StructuredEvent that rtstatd pushes (the status
// sequence, the Any that holds it, the NE status event, the structured event
// in its Any), and the cost of applying those statuses to rtstat-watch's
// view. Only measured when the live stack is built.
#ifndef RTSTAT_BENCH_ENCODEBENCH_H
#define RTSTAT_BENCH_ENCODEBENCH_H

#include <list>

#include "host/FMRecords.h"

#ifdef RTSTAT_BENCH_STORE  // set when rtstat_live is linked in
#include <omniORB4/CORBA.h>

#include <string>

#include "event/GXFMNEStatusEvent.h"
#include "host/NEStatusSeq.h"
#endif

namespace rtstat_bench {

struct LiveFigures {
  bool measured = false;  // false when the build has no live stack
  bool carried = false;   // the pushed event decodes to as many statuses
  double encodeMs = 0;    // the whole collection into the pushed event, best run
  double applyNs = 0;     // per status of an incremental event applied to a view
};

// Encodes statuses as rtstatd's publishing thread and event channel do,
// repeat times, and applies them to a view as an incremental event, repeat
// times; the best run of each counts. The view gets the statuses the watch
// would decode from the pushed event. statuses is left as it was.
LiveFigures measureLive(std::list<quilmfm::NEStatus_t>& statuses, int repeat);

#ifdef RTSTAT_BENCH_STORE
// The steps between rtstatd's collection and the push: those of the
// publishing thread (GXFMRealStatEvtSendTask::publish: the sequence, kept
// from cycle to cycle, and its Any set on the kept NE status event), then
// those of the event channel's back end (rtstat::live::encodeEvent). Nothing is
// pushed.
class PushEncoder {
 public:
  explicit PushEncoder(const std::string& server = "RtStat");
  // out receives the structured event of an incremental event.
  void encode(std::list<quilmfm::NEStatus_t>& statuses, CORBA::Any& out);

 private:
  std::string m_server;
  quilmfm::NEStatusSeq m_seq;
  quilmfm::GXFMNEStatusEvent m_event;
  int m_number = 1;
};
#endif

}  // namespace rtstat_bench

#endif
