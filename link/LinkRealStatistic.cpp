#include "link/LinkRealStatistic.h"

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

long LinkRealStatistic::init(const std::vector<const StatusAlm_t*>& loaded) {
  RT_FUNC_TRACE("LinkRealStatistic::init");
  std::map<std::string, std::vector<long>> links;
  CurAlmMgr::instance("tbl_cur_alm")->getLinkStatData(links);
  RT_TRACE(TRACE_INFO, "LinkRealStatistic::init, get link stat node number is: %d",
           static_cast<int>(links.size()));
  if (links.empty() && loaded.empty()) {
    return FM_OK;
  }

  RT_WRITE_GUARD(m_rwLock, FM_FAIL);
  // A link that has a node already (from alarms processed before this
  // start, or from an earlier start) keeps it, and the host's counts of it
  // are not used: the alarms that this start loaded into the status map are
  // counted on it one by one, as their messages will find them stored. A
  // link without a node takes the host's counts, which hold these alarms:
  // hence they are counted before any node is filed below.
  for (const StatusAlm_t* alm : loaded) {
    if (alm->lStatus == ALM_STATUS_NOT_COUNTED) {
      continue;
    }
    ObjectStatNode* node = m_nodeManager.filedNode(alm->strLinkFDN);
    if (node != nullptr) {
      countOn(node, *alm);
    }
  }
  for (auto& [link, counts] : links) {
    ObjectStatNode node(link, LINK_NODE_TYPE);
    // A vector of another length is kept as the host gave it: the node reads
    // and writes only the cells that lie inside it.
    if (counts.size() != node._counts.size()) {
      RT_TRACE(TRACE_ERROR, "LinkRealStatistic::init, link %s has %d counts, expected %d",
               link.c_str(), static_cast<int>(counts.size()),
               static_cast<int>(node._counts.size()));
    }
    node._counts = std::move(counts);
    node._maxLevelChanged = false;
    node._timestamp = ObjectStatNode::currentTimestamp();
    node._maxLevel = 0;
    // Flags the node exactly when it holds a status-1 or status-3 alarm.
    node.judgeMaxLevelChange();
    m_nodeManager.addNode(node);
  }
  return FM_OK;
}

void LinkRealStatistic::addAlarm(const StatusAlm_t& alm) {
  if (alm.strLinkFDN.empty() || alm.lStatus == ALM_STATUS_NOT_COUNTED) {
    return;
  }
  RT_WRITE_GUARD(m_rwLock);
  ObjectStatNode* node = m_nodeManager.findNode(alm);
  if (node == nullptr) {
    RT_TRACE(TRACE_ERROR, "LinkRealStatistic::addAlarm failed, link is: %s, ListId is: %d",
             alm.strLinkFDN.c_str(), static_cast<int>(alm.lListId));
    return;
  }
  countOn(node, alm);
}

void LinkRealStatistic::countOn(ObjectStatNode* node, const StatusAlm_t& alm) {
  // A deleted link counts nothing until the next collection has dropped it.
  if (node->_bdelete) {
    return;
  }
  node->increaseCount(statusArgument(alm.lStatus), static_cast<int>(alm.cLevel), 1);
  m_nodeManager.setNewNode(node);
}

bool LinkRealStatistic::hasNodes() {
  RT_WRITE_GUARD(m_rwLock, false);
  return !m_nodeManager.empty();
}

void LinkRealStatistic::deleteMO(const std::string& fdn) {
  RT_FUNC_TRACE("LinkRealStatistic::deleteMO");
  RT_WRITE_GUARD(m_rwLock);
  // Every deleted object comes here; only a filed link is marked.
  ObjectStatNode node;
  if (m_nodeManager.getNode(fdn, node) != FM_OK) {
    return;
  }
  m_nodeManager.delNode(fdn);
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
