// The server's alarm record and its reference-counted handle.
#ifndef RTSTAT_HOST_ALMRECORD_H
#define RTSTAT_HOST_ALMRECORD_H

#include <list>
#include <memory>
#include <string>
#include <utility>

namespace quilmfm {

// One alarm of the server's current alarm table. The statistics read the
// public members below directly and the rest through the accessors.
struct AlmRecord_t {
  char cCategory = 0;  // alarm category
  char cLevel = 1;     // alarm level
  char cRestore = 0;   // restore flag
  char cConfirm = 0;   // confirm flag
  long lCsn = 0;       // alarm serial number
  long lDevCsn = 0;    // device serial number
  std::string strNEFDN;
  std::string strFDN;
  std::string strLinkFDN;

  // Read through the accessors.
  long lListId = 0;
  long lOperateTimes = 0;
  long lSpecialAlmStatus = 0;
  long lAlarmEventFlag = 0;

  long getListId() const { return lListId; }
  long getAlmOperateTimes() const { return lOperateTimes; }
  long getSpecialAlmStatus() const { return lSpecialAlmStatus; }
  long getAlarmEventFlag() const { return lAlarmEventFlag; }

  // Status code of a confirm and a restore flag: 1 neither set, 2 restored
  // only, 3 confirmed only, 4 both.
  static long getStatus(long confirm, long restore);
};

// Lock strategy tag of the server's pooled handles.
template <int N>
struct FMSmartPointPoolLockStrategy {};

// Reference-counted handle to a pooled object.
template <typename T, typename LockStrategy>
class FMSmartPoint {
 public:
  FMSmartPoint() = default;
  explicit FMSmartPoint(T* p) : m_p(p) {}
  explicit FMSmartPoint(std::shared_ptr<T> p) : m_p(std::move(p)) {}

  T* operator->() const { return m_p.get(); }
  T& operator*() const { return *m_p; }
  T* get() const { return m_p.get(); }
  explicit operator bool() const { return static_cast<bool>(m_p); }

 private:
  std::shared_ptr<T> m_p;
};

typedef FMSmartPoint<AlmRecord_t, FMSmartPointPoolLockStrategy<10>> AlmRecordPtr;
typedef std::list<AlmRecordPtr> AlmRecordList;

inline AlmRecordPtr makeAlmRecord(const AlmRecord_t& r) {
  return AlmRecordPtr(std::make_shared<AlmRecord_t>(r));
}

}  // namespace quilmfm

#endif
