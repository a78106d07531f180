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
  quilmlive::RecordingReader reader("fuzz", std::string(reinterpret_cast<const char*>(data), size));
  quilmlive::RecordedEvent record;
  try {
    while (reader.next(record)) {
      quilmlive::StatusEvent event;
      std::string reason;
      std::string server;
      quilmlive::decodeServerStart(record.event, server);
      quilmlive::decodeStatusEvent(record.event, event, reason);
    }
  } catch (const quilmlive::RecordingError&) {
  }
  return 0;
}
