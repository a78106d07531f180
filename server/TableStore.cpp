/*
 * Writes a checked feed operation's alarm-table change into the alarm store. writeTableChange()
 * maps each op kind onto replaceAll, put or remove. storeTableChange() wraps that in its own begin
 * and commit, and rolls back before it rethrows any failure.
 */
#include "server/TableStore.h"

#include "host/Messages.h"

namespace rtstat::server {

using scenario::CheckedOp;

void writeTableChange(AlarmStore& store, const CheckedOp& op) {
  switch (op.kind) {
    case CheckedOp::TABLE_SET:
      store.replaceAll(op.alarms);
      break;
    case CheckedOp::TABLE_ADD:
      for (const quilmfm::AlmRecord_t& a : op.alarms) store.put(a);
      break;
    case CheckedOp::TABLE_REMOVE:
      for (const long id : op.listIds) store.remove(id);
      break;
    case CheckedOp::POST:
      // A post whose table flag is off leaves the store unchanged.
      if (!op.table) break;
      // The two delete opcodes remove by list id; every other opcode of a post puts, that is, adds
      // or replaces, each alarm.
      if (op.opcode == quilmfm::OPCODE_DELETE_A || op.opcode == quilmfm::OPCODE_DELETE_B) {
        op.forEachAlarm([&store](const quilmfm::AlmRecord_t& a) { store.remove(a.lListId); });
      } else {
        op.forEachAlarm([&store](const quilmfm::AlmRecord_t& a) { store.put(a); });
      }
      break;
    case CheckedOp::OTHER:
      break;
  }
}

bool storeTableChange(AlarmStore& store, const CheckedOp& op) {
  if (!op.changesTable()) return false;
  store.begin();
  try {
    writeTableChange(store, op);
    store.commit();
  } catch (...) {
    // Rolled back before the rethrow, so a failed change leaves the store as it was.
    store.rollback();
    throw;
  }
  return true;
}

}  // namespace rtstat::server
