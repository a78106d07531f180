// The reference host: plays scenario ops through the statistics library and
// prints, as JSON Lines, everything the library produces.
//
// Threads: ops run on the caller's thread; the library's publishing thread
// prints its events, plug-in lists and trace lines itself. Every line goes
// through one Printer, so lines never interleave.
#ifndef RTSTAT_SCENARIO_REPLAY_H
#define RTSTAT_SCENARIO_REPLAY_H

#include <nlohmann/json.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include "host/AlmRecord.h"
#include "host/Clock.h"
#include "host/FMRecords.h"
#include "host/ManualClock.h"
#include "host/TraceClient.h"
#include "host/TraceSink.h"
#include "scenario/CheckedOp.h"

namespace rtstat::scenario {

// Writes one JSON object per line, from any thread.
class Printer {
 public:
  explicit Printer(std::ostream& out) : m_out(out) {}
  void print(const nlohmann::ordered_json& line);
  void setMuted(bool muted);

 private:
  std::mutex m_mutex;
  std::ostream& m_out;  // guarded by m_mutex
  bool m_muted = false; // guarded by m_mutex
};

struct Options {
  int traceLevel = 0;  // 0: no trace lines; 2..5: that level and above
  bool echo = false;
  // The real clock and the real 3-second publishing pause; otherwise the
  // virtual clock, which moves only when the scenario says so.
  bool realClock = false;
  std::string root;    // QUILM_ROOT for the run; empty: the environment's
  bool printPublished = true;  // print the events and plug-in lists the library sends
  // Where the library's trace lines of traceLevel and above go; null: they
  // are printed as {"out":"trace",...} lines with the rest.
  std::shared_ptr<quilmcommon::TraceSink> traceSink;
};

// A STATUS as every output line shows it:
// {"type":T,"fdn":"FDN","cells":[[count,status,level],...]}, and a list of them.
nlohmann::ordered_json statusJson(const quilmfm::NEStatus_t& status);
nlohmann::ordered_json statusesJson(const std::list<quilmfm::NEStatus_t>& statuses);

// Takes the value of the option arg, "--root" (a directory, into root) or
// "--trace" (a level from 2 to 5, into traceLevel), as every program of the
// reference host reads them. The usage error, or "" when the value is good.
std::string takeHostOption(const std::string& arg, const std::string& value, std::string& root,
                           int& traceLevel);

class Replay {
 public:
  Replay(const Options& options, std::ostream& out);
  ~Replay();  // shuts the library down quietly if no "stop" ran
  Replay(const Replay&) = delete;
  Replay& operator=(const Replay&) = delete;

  // Runs one checked op (see Scenario.h); line is its line number.
  void run(const nlohmann::json& op, long line);
  // The same for an op read by readOp (CheckedOp.h); its alarms are moved
  // out.
  void run(CheckedOp&& op, long line);

  // Sets the host's alarm table as a "table" op with "set" does (a table
  // kept by the host between runs, loaded before the first op); the records
  // are moved in.
  void loadTable(std::vector<quilmfm::AlmRecord_t>&& alarms);

  // Prints a line of the host's own with the others, from any thread.
  void print(const nlohmann::ordered_json& line);

 private:
  void runHost(const nlohmann::json& op);
  void runTable(CheckedOp&& op);
  void runQuery(const std::string& name, const nlohmann::json& op);
  void runPublishing(const std::string& name, const nlohmann::json& op);
  void post(CheckedOp&& op);
  void dump(const std::string& name);
  void cycle();
  void stop();
  void shutdown(bool print);
  // Marks that a publishing task may exist and waits until its thread sits
  // in its pause (or has ended), so that its output lands in a cycle.
  void taskTouched();
  void settle();
  void result(const std::string& name, long code, nlohmann::ordered_json extra = {});

  Options m_options;
  Printer m_printer;
  quilmcommon::ManualClock m_manualClock;
  quilmcommon::Clock* m_clock;
  std::shared_ptr<quilmcommon::TraceSink> m_traceSink;
  int m_channelSubscription = 0;
  bool m_taskMayExist = false;
  bool m_started = false;
};

}  // namespace rtstat::scenario

#endif
