// Fuzzes the reader of recordings: any bytes as a recording, each record it
// returns decoded as rtstat-watch decodes it. Nothing may crash, trip a
// sanitizer or leak; a damaged record must end the reading with a
// RecordingError. The seeds are recordings of our own events.
#include <cstddef>
#include <cstdint>
#include <string>

#include "host/NEStatusSeq.h"
#include "watch/EventDecode.h"
#include "watch/Recording.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quilmcommon::ensureOrb();
  rtstat::watch::RecordingReader reader("fuzz",
                                        std::string(reinterpret_cast<const char*>(data), size));
  rtstat::watch::RecordedEvent record;
  try {
    while (reader.next(record)) {
      rtstat::watch::StatusEvent event;
      std::string reason;
      std::string server;
      rtstat::watch::decodeServerStart(record.event, server);
      rtstat::watch::decodeStatusEvent(record.event, event, reason);
    }
  } catch (const rtstat::watch::RecordingError&) {
  }
  return 0;
}
