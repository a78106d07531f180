// Messages of the server's alarm pipeline that the statistics consume.
#ifndef RTSTAT_HOST_MESSAGES_H
#define RTSTAT_HOST_MESSAGES_H

#include <memory>
#include <utility>

#include "host/AlmRecord.h"
#include "host/FMRecords.h"

namespace quilmFWMsg {

// Base of every pipeline message; type is the message's integer type code.
class Message {
 public:
  explicit Message(int type) : type(type) {}
  virtual ~Message();
  int getType() const { return type; }

  const int type;
};

// Message type codes.
constexpr int MSG_FAULT_POST_PROCESS = 2;
constexpr int MSG_DELETE_MO = 4;
constexpr int MSG_SESSION_CLEAN = 5;

}  // namespace quilmFWMsg

// Shared reference to a message.
template <typename T>
class CountedRef {
 public:
  CountedRef() = default;
  explicit CountedRef(T* p) : m_p(p) {}
  explicit CountedRef(std::shared_ptr<T> p) : m_p(std::move(p)) {}

  T* operator->() const { return m_p.get(); }
  T& operator*() const { return *m_p; }
  T* get() const { return m_p.get(); }
  explicit operator bool() const { return static_cast<bool>(m_p); }

 private:
  std::shared_ptr<T> m_p;
};

namespace quilmfm {

// Op codes of post-processed lists that remove alarms.
constexpr unsigned int OPCODE_DELETE_A = 7;
constexpr unsigned int OPCODE_DELETE_B = 9;
// Op code of lists the statistics ignore.
constexpr unsigned int OPCODE_IGNORED = 16;

// A post-processed alarm list (type 2).
class FaultPostProcessMessage : public quilmFWMsg::Message {
 public:
  FaultPostProcessMessage(unsigned int opCode, long serial, AlmRecordList alarms);
  // Copies the message's alarms into out (out is replaced).
  void getAlarms(AlmRecordList& out) const;
  unsigned int getOpCode() const { return m_opCode; }
  long getRealStaticSerial() const { return m_serial; }

 private:
  unsigned int m_opCode;
  long m_serial;
  AlmRecordList m_alarms;
};

// A managed object was deleted (type 4).
class DeleteMOMessage : public quilmFWMsg::Message {
 public:
  explicit DeleteMOMessage(MODelInfo_t object);
  MODelInfo_t getObject() const { return m_object; }

 private:
  MODelInfo_t m_object;
};

// A client session ended (type 5).
class SessionCleanMessage : public quilmFWMsg::Message {
 public:
  explicit SessionCleanMessage(unsigned long sessionId);
  unsigned long getSessionId() const { return m_sessionId; }

 private:
  unsigned long m_sessionId;
};

// Any other message type (ignored by the statistics).
class OtherMessage : public quilmFWMsg::Message {
 public:
  explicit OtherMessage(int type) : Message(type) {}
};

}  // namespace quilmfm

#endif
