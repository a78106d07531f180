#include "scenario/Scenario.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "text/Text.h"

namespace rtstat::scenario {

using nlohmann::json;
using text::clipped;

namespace {

constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

enum class Kind { Integer, Boolean, String, Char, StringList, IntegerList, AlarmList, LinkMap };

struct Key {
  const char* name;
  Kind kind;
  bool required;
  json fallback;  // filled in when absent (null: left absent)
  int64_t lo = kMin;
  int64_t hi = kMax;
  // Every refusal of the value names the range, not only a number's that
  // lies outside it.
  bool rangeAlways = false;
};

// What an op does besides its own call, as a host that shares the library
// with other threads or runs on the real clock needs to know it.
enum Effect : unsigned {
  kNone = 0,
  kStarts = 1u << 0,         // builds the statistics (start)
  kStops = 1u << 1,          // ends the publishing task and the library (stop)
  kCreatesTask = 1u << 2,    // creates the publishing task when none exists
  kTaskOnRequest = 1u << 3,  // creates it when the op's "sendTask" is true
  kVirtualClock = 1u << 4,   // drives or reads the virtual clock
  kPauses = 1u << 5,         // pauses the line's source (a feed's only)
};

struct Op {
  const char* name;
  std::vector<Key> keys;
  unsigned effects = kNone;
};

const json kAbsent;  // null: an optional key without default

const std::vector<Op>& ops() {
  static const std::vector<Op> table = {
      {"host",
       {{"levels", Kind::Integer, false, kAbsent, 1, 127},
        {"splitter", Kind::Char, false, kAbsent},
        {"initCount", Kind::Integer, false, kAbsent, 0, kMax},
        {"pendingMessages", Kind::Integer, false, kAbsent, 0, kMax},
        {"serviceStatus", Kind::Integer, false, kAbsent, 0, kMax},
        {"channelFails", Kind::Boolean, false, kAbsent}}},
      {"table",
       {{"set", Kind::AlarmList, false, kAbsent},
        {"add", Kind::AlarmList, false, kAbsent},
        {"remove", Kind::IntegerList, false, kAbsent}}},
      {"linkData", {{"links", Kind::LinkMap, true, kAbsent}}},
      {"start", {{"sendTask", Kind::Boolean, false, true}}, kStarts | kTaskOnRequest},
      {"post",
       {{"opcode", Kind::Integer, false, 1, 0, 4294967295LL},
        {"serial", Kind::Integer, false, 0},
        {"alarms", Kind::AlarmList, true, kAbsent},
        {"table", Kind::Boolean, false, true}}},
      {"deleteMO", {{"fdn", Kind::String, true, kAbsent}}},
      {"sessionClean", {{"session", Kind::Integer, true, kAbsent, 0, kMax}}},
      {"message", {{"type", Kind::Integer, true, kAbsent, -2147483648LL, 2147483647LL}}},
      {"refresh", {}, kCreatesTask},
      {"refreshTime", {}},
      {"dumpAlarms", {}},
      {"dumpNodes", {}},
      {"stop", {}, kStops},
      {"getNEStatus", {{"timestamp", Kind::Integer, false, 0}}},
      {"getNEStatusbyfdn",
       {{"nodeType", Kind::Integer, true, kAbsent}, {"fdns", Kind::StringList, true, kAbsent}}},
      {"getNEStatusbyLikefdn", {{"fdn", Kind::String, true, kAbsent}}},
      {"getNewNEStatus", {}},
      {"clearNewNodesSet", {}},
      {"getNEAlarmInfo", {{"fdn", Kind::String, true, kAbsent}}},
      {"startBoard",
       {{"session", Kind::Integer, true, kAbsent, 0, kMax},
        {"ne", Kind::String, true, kAbsent},
        {"boards", Kind::StringList, true, kAbsent}}},
      {"getBoard", {{"ne", Kind::String, true, kAbsent}}},
      {"endBoard",
       {{"session", Kind::Integer, true, kAbsent, 0, kMax}, {"ne", Kind::String, true, kAbsent}}},
      {"getMOMaxLevel", {}},
      {"resetMOMaxLevelChange", {{"oid", Kind::String, true, kAbsent}}},
      {"setStatNodeTimestamp", {{"oid", Kind::String, true, kAbsent}}},
      {"cycle", {}, kVirtualClock},
      {"setStatAllNE", {}, kCreatesTask},
      {"startGetNeStatus", {}, kCreatesTask},
      {"finishGetNeStatus", {}, kCreatesTask},
      {"setChangeOid2FdnFlag", {{"fdns", Kind::StringList, true, kAbsent}}, kCreatesTask},
      {"eventTimeStamp", {}, kCreatesTask},
      {"advance", {{"seconds", Kind::Integer, true, kAbsent, 0, kMax}}, kVirtualClock},
      {"clock", {}, kVirtualClock},
      {"wait", {{"ms", Kind::Integer, true, kAbsent, 0, kMaxWaitMs, true}}, kPauses},
  };
  return table;
}

// The keys of an ALARM object. csn defaults to the list id (filled later).
const std::vector<Key>& alarmKeys() {
  static const std::vector<Key> keys = {
      {"listId", Kind::Integer, true, kAbsent},
      {"ne", Kind::String, true, kAbsent},
      {"fdn", Kind::String, false, ""},
      {"link", Kind::String, false, ""},
      {"level", Kind::Integer, false, 1, -128, 127},
      {"confirm", Kind::Integer, false, 0, 0, 255},
      {"restore", Kind::Integer, false, 0, 0, 255},
      {"operateTimes", Kind::Integer, false, 0, 0, kMax},
      {"category", Kind::Integer, false, 0, 0, 255},
      {"csn", Kind::Integer, false, kAbsent, 0, kMax},
      {"devCsn", Kind::Integer, false, 0, 0, kMax},
      {"eventFlag", Kind::Integer, false, 0, 0, kMax},
      {"special", Kind::Integer, false, 0, 0, kMax},
  };
  return keys;
}

// True when value nests more than depth levels deep; looks no deeper.
bool nestsDeeper(const json& value, int depth) {
  if (!value.is_structured()) return false;
  if (depth == 0) return true;
  for (const json& child : value) {
    if (nestsDeeper(child, depth - 1)) return true;
  }
  return false;
}

std::string shown(const json& value) {
  // Printing a value recurses once per level of nesting: a line of nested
  // brackets would exhaust the stack. Only 40 characters are shown anyway.
  if (nestsDeeper(value, 40)) {
    return value.is_array() ? "an array nested more than 40 deep"
                            : "an object nested more than 40 deep";
  }
  return clipped(value.dump());
}

std::string keyList(const std::vector<Key>& keys) {
  if (keys.empty()) return "none";
  std::string out;
  for (const Key& k : keys) {
    if (!out.empty()) out += ", ";
    out += k.name;
  }
  return out;
}

// Names (NEs, FDNs, links, boards) are text without NUL: the JSON escape
// \u0000 would carry one past the check of the line's bytes, and a NUL ends
// a name wherever it is passed on as a C string (CORBA strings), so that
// two objects could merge.
bool holdsNul(const std::string& name) { return name.find('\0') != std::string::npos; }
[[noreturn]] void refuseNul(const std::string& name, const std::string& where) {
  throw ScenarioError(where + " holds a NUL character (\\u0000) at byte " +
                      std::to_string(name.find('\0') + 1) +
                      ": names, FDNs and links are text without NUL");
}

std::string rangeText(int64_t lo, int64_t hi) {
  if (lo == kMin && hi == kMax) return "a 64-bit integer";
  if (hi == kMax) return "an integer of at least " + std::to_string(lo);
  return "an integer from " + std::to_string(lo) + " to " + std::to_string(hi);
}

// Checks an integer against its range; where names the value in messages.
void checkInteger(const json& v, const std::string& where, int64_t lo, int64_t hi,
                  bool rangeAlways = false) {
  if (!v.is_number_integer()) {
    throw ScenarioError(where + " must be " + (rangeAlways ? rangeText(lo, hi) : "an integer") +
                        ", got " + shown(v));
  }
  bool inRange;
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    inRange = u <= static_cast<uint64_t>(kMax) && static_cast<int64_t>(u) >= lo &&
              static_cast<int64_t>(u) <= hi;
  } else {
    const int64_t i = v.get<int64_t>();
    inRange = i >= lo && i <= hi;
  }
  if (!inRange) throw ScenarioError(where + " must be " + rangeText(lo, hi) + ", got " + shown(v));
}

void checkObject(json& object, const std::vector<Key>& keys, const std::string& where,
                 bool topLevel);

void checkAlarm(json& alarm, const std::string& where) {
  if (!alarm.is_object()) {
    throw ScenarioError(where + " must be an alarm object such as {\"listId\":1,\"ne\":\"1\"}, got " +
                        shown(alarm));
  }
  checkObject(alarm, alarmKeys(), where, false);
  if (!alarm.contains("csn")) alarm["csn"] = alarm["listId"];
}

void checkValue(json& v, const Key& key, const std::string& where) {
  switch (key.kind) {
    case Kind::Integer:
      checkInteger(v, where, key.lo, key.hi, key.rangeAlways);
      break;
    case Kind::Boolean:
      if (!v.is_boolean()) throw ScenarioError(where + " must be true or false, got " + shown(v));
      break;
    case Kind::String:
      if (!v.is_string()) throw ScenarioError(where + " must be a string, got " + shown(v));
      if (holdsNul(v.get_ref<const std::string&>())) refuseNul(v.get<std::string>(), where);
      break;
    case Kind::Char:
      if (!v.is_string() || v.get<std::string>().size() != 1) {
        throw ScenarioError(where + " must be a string of one character, got " + shown(v));
      }
      break;
    case Kind::StringList:
      if (!v.is_array()) throw ScenarioError(where + " must be a list of strings, got " + shown(v));
      for (size_t i = 0; i < v.size(); ++i) {
        if (!v[i].is_string()) {
          throw ScenarioError(where + "[" + std::to_string(i) + "] must be a string, got " +
                              shown(v[i]));
        }
        if (holdsNul(v[i].get_ref<const std::string&>())) {
          refuseNul(v[i].get<std::string>(), where + "[" + std::to_string(i) + "]");
        }
      }
      break;
    case Kind::IntegerList:
      if (!v.is_array()) throw ScenarioError(where + " must be a list of integers, got " + shown(v));
      for (size_t i = 0; i < v.size(); ++i) {
        checkInteger(v[i], where + "[" + std::to_string(i) + "]", key.lo, key.hi);
      }
      break;
    case Kind::AlarmList:
      if (!v.is_array()) throw ScenarioError(where + " must be a list of alarm objects, got " + shown(v));
      for (size_t i = 0; i < v.size(); ++i) {
        checkAlarm(v[i], where + "[" + std::to_string(i) + "]");
      }
      break;
    case Kind::LinkMap:
      if (!v.is_object()) {
        throw ScenarioError(where + " must be an object of link FDN to a list of counts, got " +
                            shown(v));
      }
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (holdsNul(it.key())) refuseNul(it.key(), where + ": a link FDN");
        const std::string at = where + "[\"" + clipped(it.key()) + "\"]";
        if (!it.value().is_array()) {
          throw ScenarioError(at + " must be a list of counts, got " + shown(it.value()));
        }
        for (size_t i = 0; i < it.value().size(); ++i) {
          checkInteger(it.value()[i], at + "[" + std::to_string(i) + "]", kMin, kMax);
        }
      }
      break;
  }
}

void checkObject(json& object, const std::vector<Key>& keys, const std::string& where,
                 bool topLevel) {
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (topLevel && it.key() == "op") continue;
    bool known = false;
    for (const Key& k : keys) known = known || it.key() == k.name;
    if (!known) {
      throw ScenarioError(where + ": unknown key \"" + clipped(it.key()) + "\"; allowed keys: " +
                          keyList(keys));
    }
  }
  for (const Key& k : keys) {
    const std::string at = where + ": \"" + k.name + "\"";
    if (object.contains(k.name)) {
      checkValue(object[k.name], k, at);
    } else if (k.required) {
      throw ScenarioError(where + ": missing required key \"" + k.name + "\"");
    } else if (!k.fallback.is_null()) {
      object[k.name] = k.fallback;
    }
  }
}

// A scenario has no source to pause: rtstat-replay does not know "wait".
bool knows(Reader reader, const Op& op) {
  return reader == Reader::FEED || (op.effects & kPauses) == 0;
}

}  // namespace

bool isSkipped(const std::string& text) {
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\r') continue;
    return c == '#';
  }
  return true;
}

std::string lineTooLong(size_t max) {
  return "line longer than " + std::to_string(max) + " bytes";
}

size_t checkLineBytes(const std::string& text, long line) {
  if (text.size() > kMaxLineBytes) throw ScenarioError(lineTooLong());
  static const char kByteOrderMark[] = "\xEF\xBB\xBF";
  const size_t start = line == 1 && text.compare(0, 3, kByteOrderMark) == 0 ? 3 : 0;
  const void* nul = std::memchr(text.data(), '\0', text.size());
  if (nul != nullptr) {
    const size_t at = static_cast<const char*>(nul) - text.data();
    throw ScenarioError("a NUL byte at column " + std::to_string(at + 1) +
                        ": a line is text without NUL bytes");
  }
  const size_t mark = text.find(kByteOrderMark, start);
  if (mark != std::string::npos) {
    throw ScenarioError("a byte-order mark (EF BB BF) at column " + std::to_string(mark + 1) +
                        ": it may only open the file");
  }
  return start;
}

LineRead readLine(std::istream& in, std::string& text, size_t max) {
  text.clear();
  bool any = false;      // a byte (or the newline) of this line was read
  bool tooLong = false;  // its bytes are being dropped
  for (;;) {
    char chunk[65536];
    in.getline(chunk, sizeof chunk);
    const size_t got = static_cast<size_t>(in.gcount());
    const bool end = in.eof() || in.bad();
    // Neither end nor failbit: the newline was read, and counted in gcount.
    // failbit alone: the chunk is full and the line goes on.
    const bool ended = !end && !in.fail();
    const size_t bytes = ended ? got - 1 : got;
    any = any || got > 0;
    if (!tooLong && text.size() + bytes > max) {
      tooLong = true;
      text.clear();
      text.shrink_to_fit();
    }
    if (!tooLong) text.append(chunk, bytes);
    if (ended || end) {
      // At the end, a last line without its newline; the next call finds
      // the end.
      if (!any) return LineRead::END;
      return tooLong ? LineRead::TOO_LONG : LineRead::LINE;
    }
    in.clear();
  }
}

OpEffects effectsOf(const json& op) {
  const std::string name = op["op"].get<std::string>();
  for (const Op& o : ops()) {
    if (name != o.name) continue;
    OpEffects e;
    e.startsLibrary = (o.effects & kStarts) != 0;
    e.stopsLibrary = (o.effects & kStops) != 0;
    e.createsTask = (o.effects & kCreatesTask) != 0 ||
                    ((o.effects & kTaskOnRequest) != 0 && op["sendTask"].get<bool>());
    e.needsVirtualClock = (o.effects & kVirtualClock) != 0;
    e.pausesSource = (o.effects & kPauses) != 0;
    return e;
  }
  return OpEffects();
}

std::string opNames(Reader reader) {
  std::string out;
  for (const Op& op : ops()) {
    if (!knows(reader, op)) continue;
    // A feed refuses the virtual clock's ops: not among those it takes.
    if (reader == Reader::FEED && (op.effects & kVirtualClock) != 0) continue;
    if (!out.empty()) out += ", ";
    out += op.name;
  }
  return out;
}

json parseLine(const std::string& text, Reader reader) {
  json object;
  try {
    object = json::parse(text);
  } catch (const json::exception& e) {
    // Syntax errors, and numbers that no double holds (1e400): the reader
    // reports the latter as out of range rather than as a parse error.
    std::string what = e.what();
    const size_t cut = what.find("] ");
    if (cut != std::string::npos) what = what.substr(cut + 2);
    // The reader's message quotes the token it stopped in, which may be a
    // string of megabytes.
    throw ScenarioError("invalid JSON: " + clipped(what, 160));
  }
  if (!object.is_object()) {
    throw ScenarioError("a line must be one JSON object such as {\"op\":\"clock\"}, got " +
                        shown(object));
  }
  if (!object.contains("op")) {
    throw ScenarioError("missing \"op\": every line names its operation, e.g. {\"op\":\"start\"}");
  }
  if (!object["op"].is_string()) {
    throw ScenarioError("\"op\" must be a string, got " + shown(object["op"]));
  }
  const std::string name = object["op"].get<std::string>();
  for (const Op& op : ops()) {
    if (name != op.name || !knows(reader, op)) continue;
    checkObject(object, op.keys, "op \"" + name + "\"", true);
    if (name == "table") {
      const int given = static_cast<int>(object.contains("set")) +
                        static_cast<int>(object.contains("add")) +
                        static_cast<int>(object.contains("remove"));
      if (given != 1) {
        throw ScenarioError("op \"table\": give exactly one of \"set\", \"add\" or \"remove\"");
      }
    }
    return object;
  }
  throw ScenarioError("unknown op \"" + clipped(name) + "\"; known ops: " + opNames(reader));
}

}  // namespace rtstat::scenario
