// Controls of the reference host as a whole. None of this is part of the
// platform interface that the library calls. The reference host's other
// controls: host/ManualClock.h, host/TraceSink.h, EventChannel in
// host/EventBase.h, and the "reference host controls" sections of
// host/Clock.h, host/TraceClient.h, host/HostServices.h and host/CurAlmMgr.h.
#ifndef RTSTAT_HOST_REFERENCEHOST_H
#define RTSTAT_HOST_REFERENCEHOST_H

namespace quilmhost {

// Puts every host singleton back to its initial state: 4 levels, splitter
// '.', an empty alarm table without link-data override, board hook or call
// records, service status 0 and init count 0, every pipeline counter 0, the
// event channel without subscribers or faults, the plug-in manager without
// subscriber, fault or calls, trace threshold 6 with no sink and no function
// or timing marks, and the real clock. Meant for test set-up, while no
// library thread runs.
void resetReferenceHost();

// Sets every pipeline counter (CFMCounter) back to 0.
void resetCounters();

}  // namespace quilmhost

#endif
