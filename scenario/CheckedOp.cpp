/*
 * Turns one alarm line of a scenario, a JSON object, into a CheckedOp: a post of alarms, a set,
 * add or remove on the table, or any other op kept as its JSON. readOp first tries the fast reader
 * (simdjson), which accepts only lines with no backslash whose keys are all known and given once,
 * with every integer in its range. Anything it refuses is parsed again by the slow reader,
 * parseLine and toCheckedOp over nlohmann::json. Both readers build their alarm records through
 * record(), and share() and operator== then work on the resulting op.
 */
#include "scenario/CheckedOp.h"

#include <simdjson.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <utility>

namespace rtstat::scenario {

using nlohmann::json;

namespace {

// The keys of an alarm object, as bits of a mask.
enum AlarmKey : unsigned {
  LIST_ID,
  // The order matters: readAlarm puts NE, FDN and LINK at names[0..2] by subtracting NE, and
  // NO_ALARM_KEY, being last, sizes AlarmValues' arrays.
  NE,
  FDN,
  LINK,
  LEVEL,
  CONFIRM,
  RESTORE,
  OPERATE_TIMES,
  CATEGORY,
  CSN,
  DEV_CSN,
  EVENT_FLAG,
  SPECIAL,
  NO_ALARM_KEY,
};

// Switches on the key's length first, so each key is compared with at most three names of that
// length; e.g. "level" (5) is checked only against "level". Any other key gives NO_ALARM_KEY.
AlarmKey alarmKey(std::string_view k) {
  switch (k.size()) {
    case 2:
      if (k == "ne") return NE;
      break;
    case 3:
      if (k == "fdn") return FDN;
      if (k == "csn") return CSN;
      break;
    case 4:
      if (k == "link") return LINK;
      break;
    case 5:
      if (k == "level") return LEVEL;
      break;
    case 6:
      if (k == "listId") return LIST_ID;
      if (k == "devCsn") return DEV_CSN;
      break;
    case 7:
      if (k == "confirm") return CONFIRM;
      if (k == "restore") return RESTORE;
      if (k == "special") return SPECIAL;
      break;
    case 8:
      if (k == "category") return CATEGORY;
      break;
    case 9:
      if (k == "eventFlag") return EVENT_FLAG;
      break;
    case 12:
      if (k == "operateTimes") return OPERATE_TIMES;
      break;
    default:
      break;
  }
  return NO_ALARM_KEY;
}

constexpr int64_t kMaxInt = INT64_MAX;

// The range of each integer key of an alarm (listId: any 64-bit integer).
struct Range {
  int64_t lo;
  int64_t hi;
};
// Level fits a signed char and confirm, restore and category fit a byte, so record() can narrow
// them to char; every other number must be non-negative.
Range alarmRange(AlarmKey key) {
  switch (key) {
    case LEVEL: return {-128, 127};
    case CONFIRM:
    case RESTORE:
    case CATEGORY: return {0, 255};
    case LIST_ID: return {INT64_MIN, kMaxInt};
    default: return {0, kMaxInt};
  }
}

// The values of an alarm object, as both readers find them.
struct AlarmValues {
  // Indexed by AlarmKey and zeroed, so a number the fast reader never met reads as 0 and is marked
  // not given.
  int64_t number[NO_ALARM_KEY] = {};
  bool given[NO_ALARM_KEY] = {};
};

// The record of an alarm whose values are checked; the names are moved in.
quilmfm::AlmRecord_t record(const AlarmValues& v, std::string&& ne, std::string&& fdn,
                            std::string&& link) {
  quilmfm::AlmRecord_t r;
  r.lListId = static_cast<long>(v.number[LIST_ID]);
  r.strNEFDN = std::move(ne);
  r.strFDN = std::move(fdn);
  r.strLinkFDN = std::move(link);
  // An alarm without a level is counted at level 1.
  r.cLevel = static_cast<char>(static_cast<int>(v.given[LEVEL] ? v.number[LEVEL] : 1));
  r.cConfirm = static_cast<char>(static_cast<int>(v.number[CONFIRM]));
  r.cRestore = static_cast<char>(static_cast<int>(v.number[RESTORE]));
  r.cCategory = static_cast<char>(static_cast<int>(v.number[CATEGORY]));
  r.lOperateTimes = static_cast<long>(v.number[OPERATE_TIMES]);
  // The alarm's serial number is its list id unless given.
  r.lCsn = static_cast<long>(v.given[CSN] ? v.number[CSN] : v.number[LIST_ID]);
  r.lDevCsn = static_cast<long>(v.number[DEV_CSN]);
  r.lAlarmEventFlag = static_cast<long>(v.number[EVENT_FLAG]);
  r.lSpecialAlmStatus = static_cast<long>(v.number[SPECIAL]);
  return r;
}

// ---- the slow reader's results as ops ----

quilmfm::AlmRecord_t recordOf(const json& a) {
  AlarmValues v;
  // The slow reader reads every number and every name and marks each number as given, so
  // record()'s defaults for level and csn never apply on this path.
  static const std::pair<AlarmKey, const char*> kNumbers[] = {
      {LIST_ID, "listId"},   {LEVEL, "level"},   {CONFIRM, "confirm"},
      {RESTORE, "restore"},  {CATEGORY, "category"}, {OPERATE_TIMES, "operateTimes"},
      {CSN, "csn"},          {DEV_CSN, "devCsn"}, {EVENT_FLAG, "eventFlag"},
      {SPECIAL, "special"},
  };
  for (const auto& [key, name] : kNumbers) {
    v.number[key] = a[name].get<int64_t>();
    v.given[key] = true;
  }
  return record(v, a["ne"].get<std::string>(), a["fdn"].get<std::string>(),
                a["link"].get<std::string>());
}

std::vector<quilmfm::AlmRecord_t> recordsOf(const json& list) {
  std::vector<quilmfm::AlmRecord_t> out;
  out.reserve(list.size());
  for (const json& a : list) out.push_back(recordOf(a));
  return out;
}

// ---- the fast reader ----

// True when the line holds no backslash: then every string of the line is
// its bytes between quotes, as both readers read it. (A control character
// inside a string, which JSON forbids, is refused by both readers.)
bool plainText(std::string_view text) {
  return std::memchr(text.data(), '\\', text.size()) == nullptr;
}

namespace dom = simdjson::dom;

// False when the value is not an integer that fits int64 (a fraction, a string, a larger number)
// or when it lies outside lo..hi.
bool integer(dom::element e, int64_t lo, int64_t hi, int64_t& out) {
  return !e.get_int64().get(out) && out >= lo && out <= hi;
}

bool readAlarm(dom::element e, quilmfm::AlmRecord_t& out) {
  dom::object object;
  if (e.get_object().get(object)) return false;
  AlarmValues v;
  std::string_view names[3];  // ne, fdn, link
  // Any unknown or repeated key refuses the whole alarm, and with it the line, which then goes to
  // the slow reader.
  for (const dom::key_value_pair field : object) {
    const AlarmKey key = alarmKey(field.key);
    if (key == NO_ALARM_KEY || v.given[key]) return false;
    v.given[key] = true;
    if (key == NE || key == FDN || key == LINK) {
      // The views point into the parser's document; they become strings in record() before this
      // thread's parser is used again.
      if (field.value.get_string().get(names[key - NE])) return false;
    } else {
      const Range range = alarmRange(key);
      if (!integer(field.value, range.lo, range.hi, v.number[key])) return false;
    }
  }
  // listId and ne are the only keys an alarm must have; a missing fdn or link becomes an empty
  // string, since its view stays empty.
  if (!v.given[LIST_ID] || !v.given[NE]) return false;
  out = record(v, std::string(names[0]), std::string(names[1]), std::string(names[2]));
  return true;
}

bool readAlarms(dom::element e, std::vector<quilmfm::AlmRecord_t>& out) {
  dom::array list;
  if (e.get_array().get(list)) return false;
  // Sized up front and filled in place; after a refused alarm the vector is left partly filled,
  // but readDocument then drops the whole op.
  out.resize(list.size());
  size_t i = 0;
  for (const dom::element a : list) {
    if (!readAlarm(a, out[i++])) return false;
  }
  return true;
}

bool readListIds(dom::element e, std::vector<long>& out) {
  dom::array list;
  if (e.get_array().get(list)) return false;
  out.reserve(list.size());
  for (const dom::element id : list) {
    int64_t n = 0;
    if (!integer(id, INT64_MIN, kMaxInt, n)) return false;
    out.push_back(static_cast<long>(n));
  }
  return true;
}

// The keys of the alarm lines.
enum LineKey : unsigned { OP, OPCODE, SERIAL, ALARMS, TABLE, SET, ADD, REMOVE, NO_LINE_KEY };

LineKey lineKey(std::string_view k) {
  if (k == "op") return OP;
  if (k == "alarms") return ALARMS;
  if (k == "serial") return SERIAL;
  if (k == "opcode") return OPCODE;
  if (k == "table") return TABLE;
  if (k == "set") return SET;
  if (k == "add") return ADD;
  if (k == "remove") return REMOVE;
  return NO_LINE_KEY;
}

bool readDocument(dom::element root, CheckedOp& out) {
  dom::object object;
  if (root.get_object().get(object)) return false;
  // The op may come last: each key's value is taken as the op that has
  // the key needs it, and the keys are matched with the op at the end.
  unsigned given = 0;
  std::string_view name;
  CheckedOp op;
  for (const dom::key_value_pair field : object) {
    const LineKey key = lineKey(field.key);
    // given holds one bit per LineKey, so a repeated key is refused just like an unknown one.
    if (key == NO_LINE_KEY || (given & (1u << key)) != 0) return false;
    given |= 1u << key;
    int64_t n = 0;
    switch (key) {
      case OP:
        // Any op name other than post or table is refused here and left to the slow reader.
        if (field.value.get_string().get(name) || (name != "post" && name != "table")) return false;
        break;
      case OPCODE:
        if (!integer(field.value, 0, 4294967295LL, n)) return false;
        op.opcode = static_cast<unsigned int>(n);
        break;
      case SERIAL:
        if (!integer(field.value, INT64_MIN, kMaxInt, n)) return false;
        op.serial = static_cast<long>(n);
        break;
      case TABLE:
        if (field.value.get_bool().get(op.table)) return false;
        break;
      case ALARMS:
      case SET:
      case ADD:
        // alarms, set and add all fill op.alarms; the checks after the loop let a line keep only
        // one of them.
        if (!readAlarms(field.value, op.alarms)) return false;
        break;
      case REMOVE:
        if (!readListIds(field.value, op.listIds)) return false;
        break;
      case NO_LINE_KEY:
        return false;
    }
  }
  // A post may carry only op, opcode, serial, alarms and table, and it must carry alarms; opcode,
  // serial and table keep CheckedOp's own values when they are absent.
  const unsigned postKeys = (1u << OPCODE) | (1u << SERIAL) | (1u << ALARMS) | (1u << TABLE);
  if (name == "post") {
    if ((given & ~(postKeys | 1u << OP)) != 0 || (given & (1u << ALARMS)) == 0) return false;
    op.kind = CheckedOp::POST;
  } else if (name == "table") {
    // A table line needs exactly one of set, add and remove besides op: e.g. op with set gives
    // TABLE_SET, while set with add, or set with serial, is refused.
    const unsigned rest = given & ~(1u << OP);
    if (rest == 1u << SET) {
      op.kind = CheckedOp::TABLE_SET;
    } else if (rest == 1u << ADD) {
      op.kind = CheckedOp::TABLE_ADD;
    } else if (rest == 1u << REMOVE) {
      op.kind = CheckedOp::TABLE_REMOVE;
    } else {
      return false;
    }
    // Table ops get opcode 1, serial 0 and the table flag set, because a table line may hold none
    // of these keys.
    op.opcode = 1;
    op.serial = 0;
    op.table = true;
  } else {
    // No op key, so name stayed empty.
    return false;
  }
  out = std::move(op);
  return true;
}

}  // namespace

std::string CheckedOp::name() const {
  switch (kind) {
    case POST: return "post";
    case TABLE_SET:
    case TABLE_ADD:
    case TABLE_REMOVE: return "table";
    case OTHER: break;
  }
  // Only OTHER ops keep their JSON, and it holds an op string, since toCheckedOp read the name
  // from there.
  return op["op"].get<std::string>();
}

bool CheckedOp::changesTable() const {
  // Every table op changes the table; a post changes it only when its table flag is set.
  return kind == TABLE_SET || kind == TABLE_ADD || kind == TABLE_REMOVE || (kind == POST && table);
}

void CheckedOp::share() {
  // Only a post's alarms are shared: each is moved, in order, into a shared_ptr appended to
  // shared, and then alarms' storage is released.
  if (kind != POST) return;
  for (quilmfm::AlmRecord_t& a : alarms) {
    shared.emplace_back(std::make_shared<quilmfm::AlmRecord_t>(std::move(a)));
  }
  alarms.clear();
  alarms.shrink_to_fit();
}

OpEffects effectsOf(const CheckedOp& op) {
  // The alarm ops give an empty OpEffects; only an OTHER op is examined, through its JSON.
  return op.kind == CheckedOp::OTHER ? effectsOf(op.op) : OpEffects();
}

bool operator==(const CheckedOp& a, const CheckedOp& b) {
  auto same = [](const quilmfm::AlmRecord_t& x, const quilmfm::AlmRecord_t& y) {
    return x.lListId == y.lListId && x.strNEFDN == y.strNEFDN && x.strFDN == y.strFDN &&
           x.strLinkFDN == y.strLinkFDN && x.cLevel == y.cLevel && x.cConfirm == y.cConfirm &&
           x.cRestore == y.cRestore && x.cCategory == y.cCategory &&
           x.lOperateTimes == y.lOperateTimes && x.lCsn == y.lCsn && x.lDevCsn == y.lDevCsn &&
           x.lAlarmEventFlag == y.lAlarmEventFlag && x.lSpecialAlmStatus == y.lSpecialAlmStatus;
  };
  if (a.kind != b.kind || a.opcode != b.opcode || a.serial != b.serial || a.table != b.table ||
      a.listIds != b.listIds || a.op != b.op) {
    return false;
  }
  // Alarms are compared pairwise in the order forEachAlarm visits them, so the same alarms in
  // another order make the ops unequal.
  std::vector<const quilmfm::AlmRecord_t*> left;
  std::vector<const quilmfm::AlmRecord_t*> right;
  a.forEachAlarm([&](const quilmfm::AlmRecord_t& r) { left.push_back(&r); });
  b.forEachAlarm([&](const quilmfm::AlmRecord_t& r) { right.push_back(&r); });
  if (left.size() != right.size()) return false;
  for (size_t i = 0; i < left.size(); ++i) {
    if (!same(*left[i], *right[i])) return false;
  }
  return true;
}

CheckedOp toCheckedOp(json&& object) {
  CheckedOp op;
  // A table op with neither set nor add is read as a remove.
  const std::string name = object["op"].get<std::string>();
  if (name == "post") {
    op.kind = CheckedOp::POST;
    op.opcode = object["opcode"].get<unsigned int>();
    op.serial = object["serial"].get<long>();
    op.table = object["table"].get<bool>();
    op.alarms = recordsOf(object["alarms"]);
  } else if (name == "table") {
    if (object.contains("set")) {
      op.kind = CheckedOp::TABLE_SET;
      op.alarms = recordsOf(object["set"]);
    } else if (object.contains("add")) {
      op.kind = CheckedOp::TABLE_ADD;
      op.alarms = recordsOf(object["add"]);
    } else {
      op.kind = CheckedOp::TABLE_REMOVE;
      for (const json& id : object["remove"]) op.listIds.push_back(id.get<long>());
    }
  } else {
    op.op = std::move(object);
  }
  return op;
}

bool readAlarmLineFast(std::string_view text, CheckedOp& out) {
  if (!plainText(text)) return false;
  dom::element root;
  // Lines up to kReusedReaderBytes use this thread's parser, which is kept between calls so its
  // buffers are allocated only once; a longer line gets its own parser sized to it. The true
  // argument lets simdjson copy the text into a padded buffer, because a string_view carries no
  // padding.
  if (text.size() <= kReusedReaderBytes) {
    thread_local dom::parser reused(kReusedReaderBytes);
    return !reused.parse(text.data(), text.size(), true).get(root) && readDocument(root, out);
  }
  dom::parser own(text.size());
  return !own.parse(text.data(), text.size(), true).get(root) && readDocument(root, out);
}

CheckedOp readOp(const std::string& text, Reader reader) {
  CheckedOp op;
  // The fast reader writes op only after accepting the whole line; any refused line is parsed
  // again in full by the slow reader, with the given reader.
  if (readAlarmLineFast(text, op)) return op;
  return toCheckedOp(parseLine(text, reader));
}

}  // namespace rtstat::scenario
