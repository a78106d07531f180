// The library's start and stop in the order a server must keep: the one
// place that writes it out.
//
// Start, once the server's current alarm table is loaded: the statistics
// (RealStatProcess::initialize(), which announces the start-up when it
// completes the server's init count), then the publishing thread
// (GXFMRealStatEvtSendTask::instance()).
//
// Stop: the publishing thread first (it reads the statistics through the
// query facade), then the statistics (RealStatProcess::finalize()), the
// query facade (RealTimeStatisticTask::destroy()) and the processing
// singleton (RealStatProcess::Destroy()). The thread ends after its cycle in
// progress, up to one 3-second pause on the real clock; a host that drives
// the clock by hand (host/ManualClock.h) releases its pauses first, or the
// stop waits for ever.
//
// Thread safety: call start() and stop() from one thread of the server (its
// start-up and shutdown), not from the publishing thread; other threads may
// go on using the library until stop() is called.
#ifndef RTSTAT_PROCESS_REALSTATLIFECYCLE_H
#define RTSTAT_PROCESS_REALSTATLIFECYCLE_H

namespace quilmfm {

class RealStatLifecycle {
 public:
  // Loads the statistics and, with publishing, starts the publishing thread
  // (whatever the load answered: the statistics serve what they hold).
  // initialize()'s result: FM_OK, or FM_FAIL when a statistic failed to load.
  static long start(bool publishing = true);
  // Stops everything start() began, in order; parts that never started are
  // skipped. finalize()'s result (always 0).
  static long stop();
};

}  // namespace quilmfm

#endif
