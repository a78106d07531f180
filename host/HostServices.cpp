// The reference host's small services.
#include "host/HostServices.h"

#include <cstdlib>
#include <stdexcept>
#include <unordered_map>

#include "host/FMResult.h"
#include "host/ReferenceHost.h"

namespace quilmfm {

// Every singleton below is created on first use and never destroyed, so that
// library threads may still call it while the process exits.

CFMServiceFlag* CFMServiceFlag::instance() {
  // Each accessor in this file keeps its object in a function-local static pointer, so creation
  // happens once even when the first calls race from several threads.
  static CFMServiceFlag* const flag = new CFMServiceFlag;
  return flag;
}

// --- PluginManager ---

PluginManager* PluginManager::Instance() {
  static PluginManager* const manager = new PluginManager;
  return manager;
}

void PluginManager::sendMsgRealStatEvt(std::list<NEStatus_t>& statuses) {
  // The subscriber is copied while the lock is held, so the call below uses that copy even if
  // setSubscriber or reset replaces m_subscriber meanwhile.
  Subscriber subscriber;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The call is counted before the failure check, so a call that throws still shows in calls().
    ++m_calls;
    if (m_fails) throw std::runtime_error("plug-in manager unavailable");
    subscriber = m_subscriber;
  }
  // Outside the lock: a subscriber may ask the manager for its call count.
  if (subscriber) subscriber(statuses);
}

void PluginManager::setSubscriber(Subscriber s) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_subscriber = std::move(s);
}

void PluginManager::setFails(bool fails) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_fails = fails;
}

long PluginManager::calls() const {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_calls;
}

void PluginManager::reset() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_subscriber = nullptr;
  m_fails = false;
  m_calls = 0;
}

// --- level table and settings ---

CRecStringMap* CRecStringMap::Instance() {
  static CRecStringMap* const map = new CRecStringMap;
  return map;
}

CQuilmSettingOP* CQuilmSettingOP::instance() {
  static CQuilmSettingOP* const settings = new CQuilmSettingOP;
  return settings;
}

// --- FDN helpers ---

namespace {

// The splitter is read on every call, so a setFDNSplitter takes effect for every later check.
char splitter() { return CQuilmSettingOP::instance()->getFDNSplitter(); }

// True when text starts with prefix followed by the splitter.
bool startsWithComponent(const std::string& text, const std::string& prefix, char sep) {
  // The strict size test keeps text[prefix.size()] in range; with '.', prefix "a.b" matches
  // "a.b.c" but not "a.b" or "a.bc".
  return text.size() > prefix.size() && text.compare(0, prefix.size(), prefix) == 0 &&
         text[prefix.size()] == sep;
}

}  // namespace

bool CAlmValidCheck::isFDNValid(const std::string& fdn) {
  const char sep = splitter();
  // With '.': "" and ".a" fail here, "a..b" fails at i=3, and "a.b." passes because only doubled
  // splitters are rejected.
  if (fdn.empty() || fdn.front() == sep) return false;
  for (size_t i = 1; i < fdn.size(); ++i) {
    if (fdn[i] == sep && fdn[i - 1] == sep) return false;
  }
  return true;
}

bool CAlmValidCheck::isFdnParent(const std::string& fdn, const std::string& key, bool includeSelf) {
  // Equality is settled first, so includeSelf matters only for the identical string.
  if (key == fdn) return includeSelf;
  const char sep = splitter();
  // An fdn already ending with the splitter needs only a longer key with that prefix: "a." matches
  // "a.b".
  if (!fdn.empty() && fdn.back() == sep) {
    return key.size() > fdn.size() && key.compare(0, fdn.size(), fdn) == 0;
  }
  return startsWithComponent(key, fdn, sep);
}

bool matchObject(const std::string& board, const std::string& object) {
  // Board "x.y" matches "x.y" and "x.y.z" but not "x.yz".
  return object == board || startsWithComponent(object, board, splitter());
}

// --- FDN conversion ---

ProductCustomizeModuleManager* ProductCustomizeModuleManager::instance() {
  static ProductCustomizeModuleManager* const manager = new ProductCustomizeModuleManager;
  return manager;
}

long ProductCustomizeModuleManager::oid2Fdn(const std::string& oid, std::string& fdn) const {
  fdn = oid;
  return FM_OK;
}

// --- counters ---

namespace {

struct Counters {
  std::mutex mutex;
  std::unordered_map<std::string, long> values;  // guarded by mutex
};

Counters& counters() {
  static Counters* const c = new Counters;
  return *c;
}

}  // namespace

long CFMCounter::getTotalCount(const std::string& name) {
  Counters& c = counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  auto it = c.values.find(name);
  // An unknown name reads as 0 without being inserted into the map.
  return it == c.values.end() ? 0 : it->second;
}

void CFMCounter::setTotalCount(const std::string& name, long value) {
  Counters& c = counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  // operator[] creates the entry on its first set.
  c.values[name] = value;
}

// --- environment ---

std::string QuilmCommonUtils::quilmgetenv(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  // An unset variable and one set to an empty value give the same result.
  return value != nullptr ? std::string(value) : std::string();
}

}  // namespace quilmfm

namespace quilmhost {

void resetCounters() {
  // After clearing, every name reads 0 again through getTotalCount's default.
  auto& c = quilmfm::counters();
  std::lock_guard<std::mutex> lock(c.mutex);
  c.values.clear();
}

}  // namespace quilmhost
