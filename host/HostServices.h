// Small services of the fault-management server that the statistics call:
// service flags, plug-in manager, level table, FDN helpers, settings, the FDN
// conversion, message counters, board matching and the environment.
//
// The members above each "reference host controls" line are what the library
// calls; the members below it let tests and rtstat-replay set the reference
// host's state, and a server's own implementation need not have them.
//
// Thread safety: every member is safe to call from any thread.
#ifndef RTSTAT_HOST_HOSTSERVICES_H
#define RTSTAT_HOST_HOSTSERVICES_H

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/FMRecords.h"

namespace quilmfm {

// Server-wide flags.
class CFMServiceFlag {
 public:
  static CFMServiceFlag* instance();
  // 1 while the server is stopping.
  long getServiceStatus() const { return m_status.load(); }
  // The init counter shared by the server's initialisers.
  void IncreaseInitCnt() { ++m_initCnt; }
  long GetInitCnt() const { return m_initCnt.load(); }

  // --- reference host controls: not part of the platform interface ---
  void setServiceStatus(long status) { m_status.store(status); }
  void setInitCnt(long count) { m_initCnt.store(count); }

 private:
  CFMServiceFlag() = default;
  std::atomic<long> m_status{0};
  std::atomic<long> m_initCnt{0};
};

// Receives the published status lists and hands them to its subscriber.
class PluginManager {
 public:
  typedef std::function<void(const std::list<NEStatus_t>&)> Subscriber;
  static PluginManager* Instance();

  void sendMsgRealStatEvt(std::list<NEStatus_t>& statuses);

  // --- reference host controls: not part of the platform interface ---
  void setSubscriber(Subscriber s);  // null: none
  void setFails(bool fails);         // sendMsgRealStatEvt throws std::runtime_error
  long calls() const;
  void reset();  // no subscriber, fails off, no calls

 private:
  PluginManager() = default;
  mutable std::mutex m_mutex;
  Subscriber m_subscriber;
  bool m_fails = false;
  long m_calls = 0;
};

// The alarm level table.
class CRecStringMap {
 public:
  static CRecStringMap* Instance();
  long getAlmLevelCount() const { return m_levels.load(std::memory_order_relaxed); }
  // True for a level from 1 to the level count.
  bool isAlmLevelValid(char level) const {
    return level >= 1 && level <= m_levels.load(std::memory_order_relaxed);
  }

  // --- reference host controls: not part of the platform interface ---
  void setAlmLevelCount(long count) { m_levels.store(count); }

 private:
  CRecStringMap() = default;
  std::atomic<long> m_levels{4};
};

// Server settings.
class CQuilmSettingOP {
 public:
  static CQuilmSettingOP* instance();
  char getFDNSplitter() const { return m_splitter.load(std::memory_order_relaxed); }

  // --- reference host controls: not part of the platform interface ---
  void setFDNSplitter(char c) { m_splitter.store(c); }

 private:
  CQuilmSettingOP() = default;
  std::atomic<char> m_splitter{'.'};
};

// FDN syntax checks, with the splitter of CQuilmSettingOP.
class CAlmValidCheck {
 public:
  // Non-empty, no empty component between splitters, no leading splitter;
  // one trailing splitter is allowed.
  static bool isFDNValid(const std::string& fdn);
  // True when key equals fdn (if includeSelf) or lies below it: fdn followed
  // by the splitter is a prefix of key (for an fdn that ends with the
  // splitter, fdn itself is that prefix).
  static bool isFdnParent(const std::string& fdn, const std::string& key, bool includeSelf);
};

// Conversion of internal object ids to the FDNs shown to clients.
class ProductCustomizeModuleManager {
 public:
  static ProductCustomizeModuleManager* instance();
  // The reference host returns the name unchanged (FM_OK).
  long oid2Fdn(const std::string& oid, std::string& fdn) const;
};

// Counters of the server's pipeline.
class CFMCounter {
 public:
  // Current count of the named item ("FaultPostProcessMessage": messages pending).
  static long getTotalCount(const std::string& name);

  // --- reference host controls: not part of the platform interface ---
  static void setTotalCount(const std::string& name, long value);
};

// True when object is the board itself or lies below it.
bool matchObject(const std::string& board, const std::string& object);

class QuilmCommonUtils {
 public:
  // The environment variable's value; empty when it is not set.
  static std::string quilmgetenv(const std::string& name);
};

}  // namespace quilmfm

#endif
