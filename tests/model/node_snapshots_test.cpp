#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/NodeSnapshots.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::NodeSnapshots;
using quilmfm::ObjectStatNode;

class NodeSnapshotsTest : public rtstat_test::HostTest {};

// Copies read back as the nodes read, in order, across block boundaries,
// for empty and very long oids, and for count vectors of other lengths
// (shorter, empty, longer than a block).
TEST_F(NodeSnapshotsTest, CopiesReadBackAsTheNodesInOrder) {
  std::vector<ObjectStatNode> nodes;
  for (int i = 0; i < 300; ++i) {
    ObjectStatNode node("NE=" + std::to_string(i) + std::string(static_cast<size_t>(i % 70), 'x'),
                        static_cast<char>(1 + i % 2));
    for (size_t c = 0; c < node._counts.size(); ++c) {
      node._counts[c] = static_cast<long>(i * 100 + c) - 50;
    }
    nodes.push_back(node);
  }
  nodes[3]._oid.clear();
  nodes[5]._oid.assign(5000, 'L');
  nodes[7]._counts.resize(5);
  nodes[9]._counts.clear();
  nodes[11]._counts.assign(2000, 7);

  NodeSnapshots copies;
  for (const ObjectStatNode& node : nodes) {
    copies.add(node);
  }
  ASSERT_EQ(copies.size(), nodes.size());
  size_t i = 0;
  copies.forEach([&](const NodeSnapshots::Copy& copy) {
    ASSERT_LT(i, nodes.size());
    const ObjectStatNode& node = nodes[i];
    EXPECT_EQ(copy.oid, node._oid) << i;
    EXPECT_EQ(copy.nodeType, node._nodeType) << i;
    for (int s = -1; s <= 5; ++s) {
      for (int l = -1; l <= 6; ++l) {
        EXPECT_EQ(copy.count(s, l), node.count(s, l)) << i << " " << s << " " << l;
      }
    }
    ++i;
  });
  EXPECT_EQ(i, nodes.size());

  copies.clear();
  EXPECT_EQ(copies.size(), 0u);
  copies.forEach([](const NodeSnapshots::Copy&) { ADD_FAILURE() << "copy after clear"; });
}

}  // namespace
