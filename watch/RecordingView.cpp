/*
 * Replays a recording into a WatchView as a watch without a server would, then prints the view as
 * one line. Each record is read in order: a server-start record marks that server as started, a
 * status event is decoded and applied, and one that cannot be decoded is reported as skipped. With
 * json, each applied event also gets its own line first. Gaps, restarts and conflicts become
 * warnings. A record that cannot be read stops the loop, but the view of the records before it is
 * still printed.
 */
#include "watch/RecordingView.h"

#include <memory>

#include "live/FileRead.h"
#include "watch/EventDecode.h"
#include "watch/JsonLinesSink.h"
#include "watch/Recording.h"
#include "watch/Warnings.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

int showRecording(const std::string& path, bool json, std::ostream& out, live::Log& log) {
  std::unique_ptr<RecordingReader> reader;
  // A FIFO or a device is a usage error, as for every file option.
  const std::string notRegular = live::notRegularFile(path);
  // Checked here as well as in the reader so that a FIFO or a device exits with 2, a usage error;
  // the reader's own refusal would give 1.
  if (!notRegular.empty()) {
    log.error(path + ": cannot open the recording: " + notRegular);
    return 2;
  }
  try {
    reader = std::make_unique<RecordingReader>(path);
  } catch (const RecordingError& e) {
    log.error(e.what());
    return 1;
  }
  WatchView view;
  SkipReporter skips(log);
  int status = 0;
  try {
    RecordedEvent record;
    while (reader->next(record)) {
      const std::string where = "record " + std::to_string(reader->records()) + ": ";
      StatusEvent e;
      std::string reason;
      std::string started;
      if (decodeServerStart(record.event, started)) {
        view.serverStarted(started);
        // The warning is given when the view still holds statuses of that server once its start
        // has been noted.
        if (!view.serverStatuses(started).empty()) {
          log.warning(where + "server \"" + started +
                      "\" started again: a recording cannot be repaired");
        }
        continue;
      }
      const bool decoded = decodeStatusEvent(record.event, e, reason);
      record.event = CORBA::Any();  // e holds what is needed: one copy at a time
      if (!decoded) {
        skips.skipped(where + reason);
        continue;
      }
      const WatchView::ApplyResult r = view.apply(e.server, e.statusTimeStamp, e.statuses);
      if (json)
        printLine(out, eventLine(e.server, e.statusTimeStamp, e.statuses.length(),
                                            recordTime(record.seconds,
                                                                  record.nanoseconds)));
      // A recording has no server to query, so a gap or a restart can only be reported, never
      // resynced.
      if (r.resync != WatchView::Resync::NONE) {
        log.warning(where +
                    (r.resync == WatchView::Resync::GAP
                         ? "events of server \"" + e.server + "\" are missing"
                         : "server \"" + e.server + "\" started again") +
                    " (StatusTimeStamp " + std::to_string(e.statusTimeStamp) +
                    "): a recording cannot be repaired");
      }
      for (const std::string& w : conflictWarnings(r.conflicts, "server \"" + e.server + "\"")) {
        log.warning(w);
      }
    }
  } catch (const RecordingError& e) {
    // records() counts only the records returned, so the failing record is not among them.
    log.error(std::string(e.what()) + "; the view below holds the " +
              std::to_string(reader->records()) + " records before it");
    status = 1;
  }
  // Reached both after a full read and after a RecordingError, so the view's line always ends the
  // output.
  printLine(out, viewLine(view.statuses()));
  return status;
}

}  // namespace rtstat::watch
