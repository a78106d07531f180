#include "query/RealTimeStatisticTask.h"

#include <algorithm>
#include <utility>

#include "board/BoardAlarmStatistic.h"
#include "host/FMResult.h"
#include "host/HostServices.h"
#include "link/LinkRealStatistic.h"
#include "model/Locks.h"
#include "model/Singleton.h"
#include "model/StartupState.h"
#include "model/Trace.h"
#include "ne/NERealStatistic.h"

namespace quilmfm {

std::atomic<RealTimeStatisticTask*> RealTimeStatisticTask::m_instance{nullptr};
ACE_Thread_Mutex RealTimeStatisticTask::m_InstanceMutex;

namespace {
// Statuses reported in a status record: the rows of the count matrix.
constexpr int REPORTED_STATUSES = 3;
// Node types accepted by getNEStatusbyfdn.
constexpr long BY_FDN_ANY = 0;
constexpr long BY_FDN_NE = 1;
constexpr long BY_FDN_LINK = 2;
}  // namespace

RealTimeStatisticTask* RealTimeStatisticTask::instance() {
  RT_FUNC_TRACE("RealTimeStatisticTask::instance");
  return singleton::instance(m_instance, m_InstanceMutex, [] { return new RealTimeStatisticTask(); });
}

void RealTimeStatisticTask::destroy() {
  RT_FUNC_TRACE("RealTimeStatisticTask::destroy");
  singleton::destroy(m_instance, m_InstanceMutex, [](RealTimeStatisticTask* p) { delete p; });
}

long RealTimeStatisticTask::getNEStatus(std::list<NEStatus_t>& out, long& timestamp) const {
  if (!StartupState::loaded()) {
    RT_TRACE(TRACE_INFO, "RealTimeStatisticTask::getNEStatus, RealStatProcess hasn't inited!");
    return FM_FAIL;
  }
  // A full query (0) reports only nodes with alarms; an incremental one also
  // reports nodes whose counts fell to zero, so that the client clears them.
  const long given = timestamp;
  const bool keepEmpty = given != 0;

  {
    NodeSnapshots copies;
    NERealStatistic::instance()->getAllNodes(copies, timestamp);
    appendStatuses(copies, false, keepEmpty, out);
  }

  // The NE statistic's lock is released by now: the two statistics are never
  // locked together. The link query's own time is not reported.
  NodeSnapshots links;
  long linkTimestamp = given;
  LinkRealStatistic::instance()->getAllNodes(links, linkTimestamp);
  appendStatuses(links, true, keepEmpty, out);

  RT_TRACE(TRACE_INFO, "RealTimeStatisticTask::getAllNodes, status.size():%d, timestamp:%d",
           static_cast<int>(out.size()), static_cast<int>(timestamp));
  return FM_OK;
}

long RealTimeStatisticTask::getNEStatusbyfdn(long nodeType, const std::list<std::string>& fdns,
                                             std::list<NEStatus_t>& out) const {
  if (nodeType != BY_FDN_ANY && nodeType != BY_FDN_NE && nodeType != BY_FDN_LINK) {
    RT_TRACE(TRACE_ERROR, "CViewBounder::getNEStatusbyFdn, unsupported NodeType %d!",
             static_cast<int>(nodeType));
    return FM_FAIL;
  }

  size_t failures = 0;
  for (const std::string& fdn : fdns) {
    ObjectStatNode node;
    if (nodeType != BY_FDN_LINK && NERealStatistic::instance()->getNode(fdn, node) == FM_OK) {
      appendStatus(node, false, out);
      continue;
    }
    if (nodeType != BY_FDN_NE && LinkRealStatistic::instance()->getNode(fdn, node) == FM_OK) {
      appendStatus(node, true, out);
      continue;
    }
    ++failures;
    if (nodeType == BY_FDN_ANY) {
      RT_TRACE(TRACE_ERROR, "CViewBounder::getNEStatusbyFdn, NE:%s Error!", fdn.c_str());
    } else if (nodeType == BY_FDN_NE) {
      RT_TRACE(TRACE_ERROR, "getNEStatusbyfdn, NE:%s Error!", fdn.c_str());
    } else {
      RT_TRACE(TRACE_ERROR, "getNEStatusbyfdn, LinkDN:%s  Error!", fdn.c_str());
    }
  }

  RT_TRACE(TRACE_INFO, "getNEStatusbyFdn, NodeType: %d Result's size: %d, FdnList size: %d",
           static_cast<int>(nodeType), static_cast<int>(out.size()), static_cast<int>(fdns.size()));
  if (failures == 0) {
    return FM_OK;
  }
  return failures == fdns.size() ? FM_FAIL : FM_PART_FOUND;
}

long RealTimeStatisticTask::getNEStatusbyLikefdn(const std::string& fdn, std::list<NEStatus_t>& out,
                                                 long& timestamp) const {
  timestamp = ObjectStatNode::currentTimestamp();
  const long now = timestamp;

  std::list<ObjectStatNode> nodes;
  NERealStatistic::instance()->getNodeLike(fdn, nodes, timestamp);
  if (!nodes.empty()) {
    RT_TRACE(TRACE_DEBUG,
             "RealTimeStatisticTask::getNEStatusbyLikefdn, NERealStatistic nodeSeq size:%ld",
             static_cast<long>(nodes.size()));
  }
  appendStatuses(nodes, false, true, out);

  nodes.clear();
  long linkTimestamp = now;
  LinkRealStatistic::instance()->getNodeLike(fdn, nodes, linkTimestamp);
  appendStatuses(nodes, true, true, out);
  return FM_OK;
}

long RealTimeStatisticTask::getNewNEStatus(std::list<NEStatus_t>& out) const {
  {
    NodeSnapshots copies;
    NERealStatistic::instance()->getNewNodes(copies);
    appendStatuses(copies, false, true, out);
  }

  std::list<ObjectStatNode> nodes;
  LinkRealStatistic::instance()->getNewNodes(nodes);
  appendStatuses(nodes, true, true, out);
  return FM_OK;
}

void RealTimeStatisticTask::clearNewNodesSet() const {
  NERealStatistic::instance()->clearNewNodesSet();
  LinkRealStatistic::instance()->clearNewNodesSet();
}

long RealTimeStatisticTask::getNEAlarmInfo(const std::string& fdn, NEStatus_t& status) const {
  ObjectStatNode node("", 1);
  const long rc = NERealStatistic::instance()->getNode(fdn, node);
  if (rc == FM_OK) {
    changeObjectStatNode2StatusNode(node, status, 0);
  }
  return rc;
}

void RealTimeStatisticTask::startBoardAlarmInfoStatistic(
    unsigned long sessionId, const std::string& neFdn,
    const std::list<std::string>& boardFdns) const {
  RT_FUNC_TRACE("RealTimeStatisticTask::startBoardAlarmInfoStatistic");
  BoardAlarmStatistic::instance()->startBoardAlarmInfoStatistic(sessionId, neFdn, boardFdns);
}

long RealTimeStatisticTask::getBoardAlarmInfoStatistic(const std::string& neFdn,
                                                       std::list<FMBoardAlarmInfo>& out) const {
  RT_FUNC_TRACE("RealTimeStatisticTask::getBoardAlarmInfoStatistic");
  std::list<ObjectStatNode> nodes;
  const long rc = BoardAlarmStatistic::instance()->getBoardAlarmInfoStatistic(neFdn, nodes);
  if (rc != FM_OK) {
    return rc;
  }
  for (ObjectStatNode& node : nodes) {
    out.emplace_back();
    FMBoardAlarmInfo& info = out.back();
    info.lMaxLevel = node._maxLevel;
    info.strOid = std::move(node._oid);  // nodes are our own copies
  }
  return FM_OK;
}

void RealTimeStatisticTask::endBoardAlarmInfoStatistic(unsigned long sessionId,
                                                       const std::string& neFdn) const {
  RT_FUNC_TRACE("RealTimeStatisticTask::endBoardAlarmInfoStatistic");
  BoardAlarmStatistic::instance()->endBoardAlarmInfoStatistic(sessionId, neFdn);
}

namespace {

// The host's services a status is made with, looked up once per query.
struct StatusMaker {
  ProductCustomizeModuleManager* conversion = ProductCustomizeModuleManager::instance();
  const CRecStringMap* levelTable = CRecStringMap::Instance();

  // Fills status from a node's oid, type and cells (count(s, l) as
  // ObjectStatNode::count, for s from 1 to REPORTED_STATUSES and l from 1 to
  // nodeLevels, the level count of the nodes): the client FDN, the node
  // type, and one entry per cell with a positive count, status by status,
  // level by level, appended to status.lstAlmStat.
  template <class Count>
  void fill(const std::string& oid, char nodeType, long nodeLevels, Count count,
            NEStatus_t& status) const {
    // The conversion's result is not looked at: a failed one reports
    // whatever it left in the string, which starts empty.
    status.strFDN.clear();
    conversion->oid2Fdn(oid, status.strFDN);
    status.lNodeType = static_cast<signed char>(nodeType);

    // Levels beyond the node's own level count have no cell: no need to ask.
    const long levels = std::min(levelTable->getAlmLevelCount(), nodeLevels);
    for (int s = 1; s <= REPORTED_STATUSES; ++s) {
      for (int l = 1; l <= levels; ++l) {
        const long n = count(s, l);
        if (n > 0) {
          status.lstAlmStat.push_back(
              AlmStatInfo_t{n, static_cast<char>(s), static_cast<char>(l)});
        }
      }
    }
  }
};

}  // namespace

void RealTimeStatisticTask::changeObjectStatNode2StatusNode(const ObjectStatNode& node,
                                                            NEStatus_t& status, long) const {
  StatusMaker().fill(node._oid, node._nodeType, ObjectStatNode::getLevelCount(),
                     [&node](int s, int l) { return node.count(s, l); }, status);
}

NEStatus_t& RealTimeStatisticTask::appendStatus(const ObjectStatNode& node, bool link,
                                                std::list<NEStatus_t>& out) const {
  out.emplace_back();
  NEStatus_t& status = out.back();
  changeObjectStatNode2StatusNode(node, status, 0);
  if (link) {
    status.lNodeType = LINK_NODE_TYPE;
  }
  return status;
}

void RealTimeStatisticTask::appendStatuses(const NodeSnapshots& nodes, bool links,
                                           bool keepEmpty, std::list<NEStatus_t>& out) const {
  const StatusMaker maker;
  std::string oid;  // one buffer for every oid handed to the conversion
  nodes.forEach([&](const NodeSnapshots::Copy& node) {
    oid.assign(node.oid);
    out.emplace_back();
    NEStatus_t& status = out.back();
    // The level count is read once per node; fill asks only for statuses
    // and levels inside it, so a cell is read as Copy::count reads it.
    const long levels = ObjectStatNode::getLevelCount();
    maker.fill(oid, node.nodeType, levels,
               [&node, levels](int s, int l) { return node.validCount(s, l, levels); }, status);
    if (links) {
      status.lNodeType = LINK_NODE_TYPE;
    }
    if (!keepEmpty && status.lstAlmStat.empty()) {
      out.pop_back();
    }
  });
}

void RealTimeStatisticTask::appendStatuses(const std::list<ObjectStatNode>& nodes, bool links,
                                           bool keepEmpty, std::list<NEStatus_t>& out) const {
  for (const ObjectStatNode& node : nodes) {
    const NEStatus_t& status = appendStatus(node, links, out);
    if (!keepEmpty && status.lstAlmStat.empty()) {
      out.pop_back();
    }
  }
}

}  // namespace quilmfm
