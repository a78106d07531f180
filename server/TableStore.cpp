#include "server/TableStore.h"

#include <string>
#include <vector>

#include "host/Messages.h"
#include "scenario/Replay.h"

namespace rtstat::server {

using nlohmann::json;

namespace {

// True when a checked op changes the host's alarm table.
bool changesTable(const json& op) {
  const std::string name = op["op"].get<std::string>();
  return name == "table" || (name == "post" && op["table"].get<bool>());
}

}  // namespace

bool storeTableChange(AlarmStore& store, const json& op) {
  if (!changesTable(op)) return false;
  store.begin();
  try {
    if (op["op"] == "table") {
      if (op.contains("set")) {
        std::vector<quilmfm::AlmRecord_t> alarms;
        for (const json& a : op["set"]) alarms.push_back(scenario::alarmRecord(a));
        store.replaceAll(alarms);
      } else if (op.contains("add")) {
        for (const json& a : op["add"]) store.put(scenario::alarmRecord(a));
      } else {
        for (const json& id : op["remove"]) store.remove(id.get<long>());
      }
    } else {
      const unsigned int opCode = op["opcode"].get<unsigned int>();
      const bool removes = opCode == quilmfm::OPCODE_DELETE_A || opCode == quilmfm::OPCODE_DELETE_B;
      for (const json& a : op["alarms"]) {
        if (removes) {
          store.remove(a["listId"].get<long>());
        } else {
          store.put(scenario::alarmRecord(a));
        }
      }
    }
    store.commit();
  } catch (...) {
    store.rollback();
    throw;
  }
  return true;
}

}  // namespace rtstat::server
