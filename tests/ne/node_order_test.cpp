// The NE tree's walk over every node in key order (the full query's), which
// follows a flat index kept beside the node map: after every kind of change
// it must give the nodes the map gives, in the map's order, with the same
// cells.
#include <gtest/gtest.h>

#include <list>
#include <random>
#include <string>
#include <vector>

#include "model/NodeSnapshots.h"
#include "ne/NEAlarmNodeManager.h"
#include "support/HostFixture.h"

using quilmfm::NEAlarmNodeManager;
using quilmfm::NodeSnapshots;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

namespace {

class NodeOrderTest : public rtstat_test::HostTest {
 protected:
  // "oid:cells" of every node, as the map walks them and as the compact
  // walk (the one the full query takes) does.
  static std::vector<std::string> byMap(const NEAlarmNodeManager& m) {
    std::list<ObjectStatNode> nodes;
    long timestamp = 0;
    m.getAllNodes(nodes, timestamp);
    std::vector<std::string> out;
    for (const ObjectStatNode& n : nodes) out.push_back(text(n._oid, n._counts.data(), n._counts.size()));
    return out;
  }
  static std::vector<std::string> byWalk(const NEAlarmNodeManager& m) {
    NodeSnapshots copies;
    long timestamp = 0;
    m.getAllNodes(copies, timestamp);
    std::vector<std::string> out;
    copies.forEach([&out](const NodeSnapshots::Copy& c) {
      out.push_back(text(std::string(c.oid), c.cells, c.cellCount));
    });
    return out;
  }
  static std::string text(const std::string& oid, const long* cells, size_t n) {
    std::string t = oid + ":";
    for (size_t i = 0; i < n; ++i) t += std::to_string(cells[i]) + ",";
    return t;
  }

  // Counts an alarm on the node of (ne, fdn), as the statistic does.
  static void count(NEAlarmNodeManager& m, long id, const std::string& ne, const std::string& fdn) {
    ObjectStatNode* node = m.findNode(makeAlm(id, 1, 2, ne, fdn));
    if (node != nullptr && !node->_bdelete) {
      ObjectStatNode::countChain(node, 1, 2, 1, [&m](ObjectStatNode* p) { m.setNewNode(p); });
    }
  }
};

TEST_F(NodeOrderTest, TheKeyOrderWalkGivesWhatTheMapGives) {
  std::mt19937 random(11);
  const std::vector<std::string> nes = {"A", "B", "A.9", "C-1"};
  const auto fdn = [&random](const std::string& ne) {
    std::string f = ne;
    for (int d = static_cast<int>(random() % 4); d > 0; --d) f += "." + std::to_string(random() % 12);
    return f;
  };
  NEAlarmNodeManager m;
  // A start-up load, with nodes of every depth.
  {
    NEAlarmNodeManager::LoadScope load(m);
    for (long id = 0; id < 300; ++id) {
      const std::string& ne = nes[random() % nes.size()];
      const std::string object = fdn(ne);
      ObjectStatNode* node = m.findNode(makeAlm(id, 1, 2, ne, object));
      if (node != nullptr && !m.loadCount(node, 1, 2)) {
        ObjectStatNode::countChain(node, 1, 2, 1, [&m](ObjectStatNode* p) { m.setNewNode(p); });
      }
    }
  }
  ASSERT_EQ(byMap(m), byWalk(m));
  m.clearNewNodesSet();

  for (int step = 0; step < 600; ++step) {
    SCOPED_TRACE(step);
    const std::string& ne = nes[random() % nes.size()];
    switch (random() % 10) {
      case 0: {  // an object deleted, then collected: nodes erased
        const std::vector<std::string> keys = byMap(m);
        if (!keys.empty()) {
          const std::string& key = keys[random() % keys.size()];
          m.delNode(key.substr(0, key.find(':')));
        }
        m.clearNewNodesSet();
        break;
      }
      case 1: {  // a copy filed under a new key
        ObjectStatNode copy(fdn(ne) + ".f" + std::to_string(step), 2);
        copy._counts.assign(copy._counts.size(), 3);
        m.addNode(copy);
        break;
      }
      case 2:
        m.prepareOrder();
        break;
      case 3:
        if (step % 200 == 3) m.clear();
        break;
      default:  // alarms, which make nodes now and then
        count(m, 1000 + step, ne, fdn(ne));
        break;
    }
    ASSERT_EQ(byMap(m), byWalk(m));
  }
}

}  // namespace
