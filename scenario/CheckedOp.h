// A checked line in the form its play needs: the alarm lines ("post" and
// "table", nearly every line of a busy feed) with their alarms as records,
// any other op as its checked JSON object (parseLine's result).
//
// readOp() reads the alarm lines with a fast reader (simdjson) when their
// text is plain: no backslash (no escaped character in any string), every
// key known and given once, every value of its type and in its range. Any other line,
// and any alarm line the fast reader does not take whole, is read by
// parseLine. The fast reader only ever takes lines that parseLine accepts,
// and gives what parseLine gives for them; so every line has the same
// result, and every refused line the same message, whichever reader took
// it (the fuzz target fuzz_scenario and tests/scenario check both).
//
// Thread safety: the functions may be called from any thread; each thread
// keeps a small reader of its own for lines of up to kReusedReaderBytes.
#ifndef RTSTAT_SCENARIO_CHECKEDOP_H
#define RTSTAT_SCENARIO_CHECKEDOP_H

#include <nlohmann/json.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/AlmRecord.h"
#include "scenario/Scenario.h"

namespace rtstat::scenario {

struct CheckedOp {
  enum Kind {
    POST,          // {"op":"post",...}: opcode, serial, table, alarms
    TABLE_SET,     // {"op":"table","set":[...]}: alarms
    TABLE_ADD,     // {"op":"table","add":[...]}: alarms
    TABLE_REMOVE,  // {"op":"table","remove":[...]}: listIds
    OTHER,         // any other op: op
  };
  Kind kind = OTHER;
  unsigned int opcode = 1;
  long serial = 0;
  bool table = true;  // a post changes the host's table too
  std::vector<quilmfm::AlmRecord_t> alarms;
  // A post's alarms as the library's message takes them, once share() has
  // moved them here from alarms.
  quilmfm::AlmRecordList shared;
  std::vector<long> listIds;
  nlohmann::json op;  // OTHER only
  // What playing the op left for its owner to free (a post's message with
  // its alarms), so that the thread that plays it does not spend its time
  // freeing them.
  std::shared_ptr<const void> leftover;

  // The op's name: "post", "table" or op["op"].
  std::string name() const;
  // True when playing it changes the host's alarm table.
  bool changesTable() const;
  // Moves a post's alarms into shared (on the thread that read it, so that
  // the thread that plays it only hands them on).
  void share();
  // Calls f with each alarm, in order, wherever they are held.
  template <class F>
  void forEachAlarm(F f) const {
    for (const quilmfm::AlmRecord_t& a : alarms) f(a);
    for (const quilmfm::AlmRecordPtr& a : shared) f(*a);
  }
};

// Lines up to this size are read with the calling thread's own reader,
// which keeps its buffers (some seven bytes for each byte of the longest
// line it read); a longer line gets a reader of its own, freed afterwards.
constexpr size_t kReusedReaderBytes = 64 * 1024;

// Reads and checks one non-blank, non-comment line (see Scenario.h);
// throws ScenarioError as parseLine does.
CheckedOp readOp(const std::string& text, Reader reader = Reader::SCENARIO);

// The op of a line that parseLine checked.
CheckedOp toCheckedOp(nlohmann::json&& op);

// The fast reader alone: true, with out set, when it took the line; false
// when the line is for parseLine, which may accept or refuse it. Exposed
// for the differential tests.
bool readAlarmLineFast(std::string_view text, CheckedOp& out);

// What an op does besides its own call (see effectsOf in Scenario.h).
OpEffects effectsOf(const CheckedOp& op);

// True when a and b are the same op with the same values.
bool operator==(const CheckedOp& a, const CheckedOp& b);
inline bool operator!=(const CheckedOp& a, const CheckedOp& b) { return !(a == b); }

}  // namespace rtstat::scenario

#endif
