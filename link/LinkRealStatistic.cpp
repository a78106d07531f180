#include "link/LinkRealStatistic.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "host/CurAlmMgr.h"
#include "host/FMResult.h"
#include "model/Locks.h"
#include "model/Singleton.h"
#include "model/StatusAlm.h"
#include "model/Trace.h"

namespace quilmfm {

std::atomic<LinkRealStatistic*> LinkRealStatistic::m_instance{nullptr};
ACE_Thread_Mutex LinkRealStatistic::m_instanceMutex;

namespace {
constexpr char LINK_NODE_TYPE = 1;
}  // namespace

LinkRealStatistic* LinkRealStatistic::instance() {
  RT_FUNC_TRACE("LinkRealStatistic::instance");
  return singleton::instance(m_instance, m_instanceMutex, [] { return new LinkRealStatistic(); });
}

void LinkRealStatistic::destroy() {
  RT_FUNC_TRACE("LinkRealStatistic::destroy");
  singleton::destroy(m_instance, m_instanceMutex, [](LinkRealStatistic* p) { delete p; });
}

long LinkRealStatistic::init(std::vector<LoadAlarm>& alarms) {
  RT_FUNC_TRACE("LinkRealStatistic::init");
  std::map<std::string, std::vector<long>> links;
  CurAlmMgr::instance("tbl_cur_alm")->getLinkStatData(links);
  RT_TRACE(TRACE_INFO, "LinkRealStatistic::init, get link stat node number is: %d",
           static_cast<int>(links.size()));
  if (links.empty() && alarms.empty()) {
    return FM_OK;
  }

  RT_WRITE_GUARD(m_rwLock, FM_FAIL);
  // The counts come from the alarms of the status map, never from the
  // host's link data: that is a second read of the host's table, and an
  // alarm added to the table between the two reads would be in the link
  // data and not in the map, so that its message would count it again (or,
  // removed in between, take out an alarm never counted). A link that has a
  // node keeps it and counts there what it does not hold yet; a link
  // without one is filed with the counts of its alarms.
  std::map<std::string, ObjectStatNode> made;
  for (LoadAlarm& load : alarms) {
    const StatusAlm_t& alm = *load.alm;
    if (alm.strLinkFDN.empty() || alm.lStatus == ALM_STATUS_NOT_COUNTED) {
      load.counted = true;
      continue;
    }
    ObjectStatNode* node = m_nodeManager.filedNode(alm.strLinkFDN);
    if (node != nullptr) {
      if (!load.counted) {
        load.counted = countOn(node, alm);
      }
      continue;
    }
    auto it = made.try_emplace(alm.strLinkFDN, alm.strLinkFDN, LINK_NODE_TYPE).first;
    it->second.increaseCount(statusArgument(alm.lStatus), static_cast<int>(alm.cLevel), 1);
    load.counted = true;
  }
  // Every link that the host names is filed, with the counts of its alarms
  // (none when the map holds none of them).
  for (const auto& entry : links) {
    if (m_nodeManager.filedNode(entry.first) == nullptr) {
      made.try_emplace(entry.first, entry.first, LINK_NODE_TYPE);
    }
  }
  for (auto& [link, node] : made) {
    const auto host = links.find(link);
    if (host != links.end() && host->second != node._counts) {
      RT_TRACE(TRACE_WARN,
               "LinkRealStatistic::init, link %s: the host's counts differ from its alarm "
               "table's, counted from the table",
               link.c_str());
    }
    node._maxLevelChanged = false;
    node._timestamp = ObjectStatNode::currentTimestamp();
    node._maxLevel = 0;
    // Flags the node exactly when it holds a status-1 or status-3 alarm.
    node.judgeMaxLevelChange();
    m_nodeManager.addNode(node);
  }
  return FM_OK;
}

void LinkRealStatistic::addAlarm(const StatusAlm_t& alm) { countAlarm(alm); }

bool LinkRealStatistic::countAlarm(const StatusAlm_t& alm) {
  if (alm.strLinkFDN.empty() || alm.lStatus == ALM_STATUS_NOT_COUNTED) {
    return true;
  }
  RT_WRITE_GUARD(m_rwLock, true);
  ObjectStatNode* node = m_nodeManager.findNode(alm);
  if (node == nullptr) {
    RT_TRACE(TRACE_ERROR, "LinkRealStatistic::addAlarm failed, link is: %s, ListId is: %d",
             alm.strLinkFDN.c_str(), static_cast<int>(alm.lListId));
    return true;
  }
  return countOn(node, alm);
}

bool LinkRealStatistic::countOn(ObjectStatNode* node, const StatusAlm_t& alm) {
  // A deleted link counts nothing until the next collection has dropped it.
  if (node->_bdelete) {
    return false;
  }
  node->increaseCount(statusArgument(alm.lStatus), static_cast<int>(alm.cLevel), 1);
  m_nodeManager.setNewNode(node);
  return true;
}

void LinkRealStatistic::delOrphan(const StatusAlm_t& alm) {
  if (alm.strLinkFDN.empty() || alm.lStatus == ALM_STATUS_NOT_COUNTED) {
    return;
  }
  RT_WRITE_GUARD(m_rwLock);
  const ObjectStatNode* node = m_nodeManager.filedNode(alm.strLinkFDN);
  if (node != nullptr && node->_bdelete) {
    RT_TRACE(TRACE_INFO, "delAlarm, reset _bdelete oid:%s", node->_oid.c_str());
  }
}

void LinkRealStatistic::clearStatData() {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.clear();
}

bool LinkRealStatistic::hasNodes() {
  RT_WRITE_GUARD(m_rwLock, false);
  return !m_nodeManager.empty();
}

bool LinkRealStatistic::deleteMO(const std::string& fdn) {
  RT_FUNC_TRACE("LinkRealStatistic::deleteMO");
  RT_WRITE_GUARD(m_rwLock, false);
  // Every deleted object comes here; only a filed link is marked.
  ObjectStatNode node;
  if (m_nodeManager.getNode(fdn, node) != FM_OK) {
    return false;
  }
  m_nodeManager.delNode(fdn);
  return std::any_of(node._counts.begin(), node._counts.end(), [](long n) { return n != 0; });
}

long LinkRealStatistic::getNode(const std::string& oid, ObjectStatNode& out) {
  RT_WRITE_GUARD(m_rwLock, FM_FAIL);
  return m_nodeManager.getNode(oid, out);
}

void LinkRealStatistic::getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out,
                                    long& timestamp) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.getNodeLike(fdn, out, timestamp);
}

void LinkRealStatistic::getAllNodes(std::list<ObjectStatNode>& out, long& timestamp) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.getAllNodes(out, timestamp);
}

void LinkRealStatistic::getAllNodes(NodeSnapshots& out, long& timestamp) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.getAllNodes(out, timestamp);
}

void LinkRealStatistic::PrivateDeleter::operator()(LinkRealStatistic* statistic) const {
  delete statistic;
}

LinkRealStatistic::Private LinkRealStatistic::createPrivate() {
  return Private(new LinkRealStatistic());
}

bool LinkRealStatistic::copyNodes(bool first, std::string& after, size_t max, NodeSnapshots& out,
                                  uint64_t& shape) {
  RT_WRITE_GUARD(m_rwLock, false);
  shape = m_nodeManager.shapeChanges();
  return m_nodeManager.copyAfter(first, after, max, out);
}

void LinkRealStatistic::copyLinks(const std::vector<std::string>& links, NodeSnapshots& out,
                                  uint64_t& shape) {
  RT_WRITE_GUARD(m_rwLock);
  shape = m_nodeManager.shapeChanges();
  for (const std::string& link : links) {
    m_nodeManager.copyNode(link, out);
  }
}

}  // namespace quilmfm
