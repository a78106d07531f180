// Whether the alarm processing has finished its start-up, as the query
// facade needs to know it: RealStatProcess::initialize() marks it once the
// statistics are loaded, and it is cleared when the processing singleton is
// destroyed (a new one starts not initialised). It is kept below both, so
// that the facade reads the fact without calling into the processing layer,
// which itself calls into the facade's layer.
//
// Thread safety: one atomic flag; every member from any thread.
#ifndef RTSTAT_MODEL_STARTUPSTATE_H
#define RTSTAT_MODEL_STARTUPSTATE_H

#include <atomic>

namespace quilmfm {

class StartupState {
 public:
  static bool loaded() { return s_loaded.load(); }
  static void setLoaded(bool loaded) { s_loaded.store(loaded); }

 private:
  static std::atomic<bool> s_loaded;
};

}  // namespace quilmfm

#endif
