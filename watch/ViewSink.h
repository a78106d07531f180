// Where rtstat-watch's view goes. Each output (the JSON Lines, the terminal
// panel; more may come) implements this one small interface, and several
// may be active at once: the watch loop tells a ViewSinks set what happens,
// and each sink shows what it shows of it.
//
// Thread safety: the watch's main thread alone calls sinks.
#ifndef RTSTAT_WATCH_VIEWSINK_H
#define RTSTAT_WATCH_VIEWSINK_H

#include <string>
#include <vector>

#include "watch/EventDecode.h"
#include "watch/ServerChecks.h"
#include "watch/ViewVerify.h"
#include "watch/WatchView.h"

namespace rtstat::watch {

class ViewSink {
 public:
  virtual ~ViewSink();

  // The view once the watch has joined (after the first resyncs).
  virtual void joined(const WatchView& /*view*/) {}
  // event was applied; view holds it.
  virtual void applied(const StatusEvent& /*event*/,
                       const WatchView& /*view*/) {}
  // A resync of server begins; reason: join, gap, restart, reconnect or drift.
  virtual void resync(const std::string& /*server*/, const std::string& /*reason*/) {}
  // A verify of server was judged (ViewVerify.h).
  virtual void verified(const std::string& /*server*/, const VerifyOutcome& /*outcome*/) {}
  // A liveness check of a server ended (ServerChecks.h); changed: it
  // answered where the one before did not, or the other way round (the
  // first check counts as a change only when it failed).
  virtual void serverChecked(const ServerCheck& /*check*/, bool /*changed*/) {}
  // A warning, for whoever looks at this sink.
  virtual void note(const std::string& /*text*/) {}
  // The end of one turn of the watch loop: the view as it stands, and the
  // skipped events' summary ("" when none was skipped).
  virtual void turn(const WatchView& /*view*/, const std::string& /*skipped*/) {}
  // True once the sink asks the watch to end (a key pressed, its output gone).
  virtual bool quitRequested() { return false; }
  // True while the sink holds the terminal: warnings must not be written
  // to standard error then, they would draw over it.
  virtual bool holdsTerminal() const { return false; }
};

// Every active sink, told in the order they were added.
class ViewSinks : public ViewSink {
 public:
  void add(ViewSink* sink);  // borrowed; outlives the set's use

  void joined(const WatchView& view) override;
  void applied(const StatusEvent& event, const WatchView& view) override;
  void resync(const std::string& server, const std::string& reason) override;
  void verified(const std::string& server, const VerifyOutcome& outcome) override;
  void serverChecked(const ServerCheck& check, bool changed) override;
  void note(const std::string& text) override;
  void turn(const WatchView& view, const std::string& skipped) override;
  bool quitRequested() override;        // any sink asks
  bool holdsTerminal() const override;  // any sink holds it

 private:
  std::vector<ViewSink*> m_sinks;
};

}  // namespace rtstat::watch

#endif
