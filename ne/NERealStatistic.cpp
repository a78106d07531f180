#include "ne/NERealStatistic.h"

#include <unordered_set>
#include <vector>

#include "host/FMResult.h"
#include "host/HostServices.h"
#include "model/Locks.h"
#include "model/Singleton.h"
#include "model/StatusAlm.h"
#include "model/Trace.h"

namespace quilmfm {

std::atomic<NERealStatistic*> NERealStatistic::m_instance{nullptr};
ACE_Thread_Mutex NERealStatistic::m_InstanceMutex;

namespace {

// The positive cells of node, laid out by the host's level count; a cell
// outside the node's vector is not read.
std::vector<AlmStatInfo_t> positiveCells(const ObjectStatNode& node) {
  std::vector<AlmStatInfo_t> cells;
  const long levels = CRecStringMap::Instance()->getAlmLevelCount();
  for (long status = 1; status <= 3; ++status) {
    for (long level = 1; level <= levels; ++level) {
      const long cell = (status - 1) * levels + level - 1;
      if (cell < static_cast<long>(node._counts.size()) && node._counts[cell] > 0) {
        cells.push_back(
            AlmStatInfo_t{node._counts[cell], static_cast<char>(status), static_cast<char>(level)});
      }
    }
  }
  return cells;
}

}  // namespace

NERealStatistic* NERealStatistic::instance() {
  RT_FUNC_TRACE("NERealStatistic::instance");
  return singleton::instance(m_instance, m_InstanceMutex, [] { return new NERealStatistic(); });
}

void NERealStatistic::destroy() {
  RT_FUNC_TRACE("NERealStatistic::destroy");
  singleton::destroy(m_instance, m_InstanceMutex, [](NERealStatistic* p) { delete p; });
}

long NERealStatistic::init(const std::map<long, StatusAlm_t>& statusAlmMap) {
  return init(
      [&statusAlmMap](const AlarmVisit& count) {
        for (const auto& entry : statusAlmMap) {
          count(entry.second);
        }
      },
      statusAlmMap.size());
}

long NERealStatistic::init(const AlarmSource& alarms, size_t size) {
  return init(
      [&alarms](const RefVisit& count) {
        NodeRef unused;
        alarms([&count, &unused](const StatusAlm_t& alm) { count(alm, unused); });
      },
      size);
}

long NERealStatistic::init(const RefSource& alarms, size_t size) {
  CCalculateTime timing("NERealStatistic::init", static_cast<long>(size));
  RT_WRITE_GUARD(m_rwLock, FM_FAIL);
  // On the empty tree of a start-up each alarm lands on its own node, and
  // the cells are rolled up the tree once at the end of the scope.
  NEAlarmNodeManager::LoadScope load(m_nodeManager);
  alarms([this](const StatusAlm_t& alm, NodeRef& ref) {
    // The nodes are made even for an uncounted alarm.
    ref.forget();
    ObjectStatNode* const node = m_nodeManager.findNode(alm, ref);
    if (node == nullptr || alm.lStatus == ALM_STATUS_NOT_COUNTED) {
      return;
    }
    const int status = statusArgument(alm.lStatus);
    const int level = static_cast<int>(alm.cLevel);
    if (!m_nodeManager.loadCount(node, status, level)) {
      ObjectStatNode::countChain(node, status, level, 1,
                                 [this](ObjectStatNode* p) { m_nodeManager.setNewNode(p); });
    }
  });
  return FM_OK;
}

long NERealStatistic::recount(const AlarmSource& alarms, size_t size) {
  CCalculateTime timing("NERealStatistic::recount", static_cast<long>(size));
  RT_WRITE_GUARD(m_rwLock, FM_FAIL);
  m_nodeManager.zeroCounts();
  alarms([this](const StatusAlm_t& alm) {
    // An alarm that no node counts makes no node either (addAlarm would
    // make its chain, and maybe hook an NE, for nothing).
    const int status = statusArgument(alm.lStatus);
    const int level = static_cast<int>(alm.cLevel);
    if (alm.lStatus == ALM_STATUS_NOT_COUNTED || !ObjectStatNode::validPair(status, level)) {
      return;
    }
    // On the object's node and the chain it has now, if it has one: the
    // alarm was counted there, wherever its NE stands (findNode moves an
    // object under the NE of its alarm, but the object's place is where
    // its last alarm put it). An NE that is no valid FDN gave it no node.
    const std::string& key = alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN;
    ObjectStatNode* node = m_nodeManager.filedNode(key);
    if (node != nullptr) {
      if (!CAlmValidCheck::isFDNValid(alm.strNEFDN)) {
        return;
      }
    } else {
      node = m_nodeManager.findNode(alm);
    }
    if (node == nullptr || node->_bdelete) {
      return;
    }
    ObjectStatNode::countChain(node, status, level, 1,
                               [this](ObjectStatNode* p) { m_nodeManager.setNewNode(p); });
  });
  return FM_OK;
}

bool NERealStatistic::deleteMO(const std::string& oid) {
  RT_FUNC_TRACE("NERealStatistic::deleteMO");
  RT_WRITE_GUARD(m_rwLock, false);
  ObjectStatNode copy;
  if (m_nodeManager.getNode(oid, copy) != FM_OK) {
    return false;
  }
  // Every alarm below the object is counted on the object too: taking its
  // own cells out of its ancestors removes the whole subtree's alarms. So
  // for every node that the deletion marks and whose parent it does not (a
  // node below the object by key whose chain passes beside it is one too).
  bool counted = false;
  for (const ObjectStatNode* top : m_nodeManager.topsAtOrBelow(oid)) {
    const std::vector<AlmStatInfo_t> cells = positiveCells(*top);
    counted = counted || !cells.empty();
    for (ObjectStatNode* p = top->_parent; p != nullptr; p = p->_parent) {
      for (const AlmStatInfo_t& cell : cells) {
        p->decreaseCount(cell.cStatus, cell.cLevel, static_cast<int>(cell.lNum));
      }
      if (!cells.empty()) {
        m_nodeManager.setNewNode(p);
      }
    }
  }
  m_nodeManager.delNode(oid);
  return counted;
}

void NERealStatistic::delOrphan(const StatusAlm_t& alm) {
  if (alm.lStatus == ALM_STATUS_NOT_COUNTED) {
    return;
  }
  RT_READ_GUARD(m_rwLock);
  const ObjectStatNode* node =
      m_nodeManager.filedNode(alm.strFDN.empty() ? alm.strNEFDN : alm.strFDN);
  if (node != nullptr && node->_bdelete) {
    RT_TRACE(TRACE_INFO, "delAlarm, reset _bdelete oid:%s", node->_oid.c_str());
  }
}

long NERealStatistic::getNode(const std::string& oid, ObjectStatNode& out) {
  RT_READ_GUARD(m_rwLock, FM_FAIL);
  return m_nodeManager.getNode(oid, out);
}

void NERealStatistic::getNodeLike(const std::string& fdn, std::list<ObjectStatNode>& out,
                                  long& timestamp) {
  RT_READ_GUARD(m_rwLock);
  m_nodeManager.getNodeLike(fdn, out, timestamp);
}

void NERealStatistic::getAllNodes(std::list<ObjectStatNode>& out, long& timestamp) {
  RT_READ_GUARD(m_rwLock);
  m_nodeManager.getAllNodes(out, timestamp);
}

void NERealStatistic::getNewNodes(NodeSnapshots& out) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.getNewNodes(out);
}

void NERealStatistic::getAllNodes(NodeSnapshots& out, long& timestamp) {
  {
    RT_READ_GUARD(m_rwLock);
    if (m_nodeManager.orderWalkable()) {
      m_nodeManager.getAllNodes(out, timestamp);
      return;
    }
  }
  // The key order is built again first, which needs the write lock.
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.prepareOrder();
  m_nodeManager.getAllNodes(out, timestamp);
}

void NERealStatistic::getMOMaxLevel(std::list<MOMaxLevel_t>& out) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.getMOMaxLevel(out);
}

void NERealStatistic::resetMOMaxLevelChange(const std::string& oid) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.resetMOMaxLevelChange(oid);
}

void NERealStatistic::setStatNodeTimestamp(const std::string& oid) {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.setStatNodeTimestamp(oid);
}

void NERealStatistic::clearStatData() {
  RT_WRITE_GUARD(m_rwLock);
  m_nodeManager.clear();
}

void NERealStatistic::PrivateDeleter::operator()(NERealStatistic* statistic) const {
  delete statistic;
}

NERealStatistic::Private NERealStatistic::createPrivate() {
  return Private(new NERealStatistic());
}

bool NERealStatistic::copyNodes(bool first, std::string& after, size_t max, NodeSnapshots& out,
                                uint64_t& shape, std::vector<uint32_t>* parents) {
  RT_READ_GUARD(m_rwLock, false);
  shape = m_nodeManager.shapeChanges();
  return m_nodeManager.copyAfter(first, after, max, out, parents);
}

void NERealStatistic::copyChains(const std::vector<std::string>& keys, NodeSnapshots& out,
                                 uint64_t& shape, std::vector<uint32_t>* parents) {
  std::unordered_set<const ObjectStatNode*> seen;
  seen.reserve(keys.size() * 2);
  RT_READ_GUARD(m_rwLock);
  shape = m_nodeManager.shapeChanges();
  for (const std::string& key : keys) {
    m_nodeManager.copyChain(key, out, seen, parents);
  }
}

void NERealStatistic::getStatNodes4Test() {
  RT_READ_GUARD(m_rwLock);
  m_nodeManager.getStatNodes4Test();
}

}  // namespace quilmfm
