/*
 * Gives the message base its out-of-line destructor and builds the three concrete messages, each
 * passing its fixed type code to Message so that a consumer can choose the downcast from getType.
 */
#include "host/Messages.h"

namespace quilmFWMsg {

Message::~Message() = default;

}  // namespace quilmFWMsg

namespace quilmfm {

FaultPostProcessMessage::FaultPostProcessMessage(unsigned int opCode, long serial,
                                                 AlmRecordList alarms)
    : Message(quilmFWMsg::MSG_FAULT_POST_PROCESS),
      m_opCode(opCode),
      m_serial(serial),
      m_alarms(std::move(alarms)) {}

// Assignment replaces whatever out held; the message's own list stays unchanged.
void FaultPostProcessMessage::getAlarms(AlmRecordList& out) const { out = m_alarms; }

DeleteMOMessage::DeleteMOMessage(MODelInfo_t object)
    : Message(quilmFWMsg::MSG_DELETE_MO), m_object(std::move(object)) {}

SessionCleanMessage::SessionCleanMessage(unsigned long sessionId)
    : Message(quilmFWMsg::MSG_SESSION_CLEAN), m_sessionId(sessionId) {}

}  // namespace quilmfm
