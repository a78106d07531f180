// rtstat-watch --recording: the view built from a recording of the event
// channel (watch/Recording.h), as a watch without --server would build it:
// gaps and restarts are warnings, since nothing can repair them. With json
// each event's line comes first; the view's line always ends the output,
// also after a record that cannot be read (the view of the records before
// it).
//
// Thread safety: none; the main thread.
#ifndef RTSTAT_WATCH_RECORDINGVIEW_H
#define RTSTAT_WATCH_RECORDINGVIEW_H

#include <ostream>
#include <string>

#include "live/Log.h"

namespace rtstat::watch {

// The exit status: 0 for a recording read whole, 1 otherwise.
int showRecording(const std::string& path, bool json, std::ostream& out, live::Log& log);

}  // namespace rtstat::watch

#endif
