// The record of changed nodes: each node once, handed out in address order,
// and the record's mark never travels with a copy of a node.
#include <gtest/gtest.h>

#include <vector>

#include "model/ChangedNodeSet.h"
#include "model/ObjectStatNode.h"

namespace quilmfm {
namespace {

TEST(ChangedNodeSetTest, RecordsEachNodeOnceAndDrainsInAddressOrder) {
  std::vector<ObjectStatNode> nodes(5);
  ChangedNodeSet record;
  for (int i : {3, 1, 4, 1, 0, 3}) {
    record.insert(&nodes[static_cast<size_t>(i)]);
  }
  EXPECT_EQ(record.size(), 4u);

  std::vector<ObjectStatNode*> seen;
  record.drain([&seen](ObjectStatNode* node) {
    EXPECT_FALSE(node->_queued.value);
    seen.push_back(node);
  });
  EXPECT_EQ(seen, (std::vector<ObjectStatNode*>{&nodes[0], &nodes[1], &nodes[3], &nodes[4]}));
  EXPECT_TRUE(record.empty());

  // Drained nodes can be recorded again.
  record.insert(&nodes[1]);
  EXPECT_EQ(record.size(), 1u);
  record.forget();
}

TEST(ChangedNodeSetTest, CopiesAndAssignmentsNeverCarryTheMark) {
  ObjectStatNode recorded("1.2", 1);
  ChangedNodeSet record;
  record.insert(&recorded);

  const ObjectStatNode copy(recorded);
  EXPECT_FALSE(copy._queued.value);
  ObjectStatNode moved{ObjectStatNode(recorded)};
  EXPECT_FALSE(moved._queued.value);

  // Assignment changes the content, not whether the target is recorded.
  ObjectStatNode target("1.3", 2);
  target = recorded;
  EXPECT_FALSE(target._queued.value);
  recorded = copy;
  EXPECT_TRUE(recorded._queued.value);
  EXPECT_EQ(record.ordered(), (std::vector<ObjectStatNode*>{&recorded}));
  record.forget();
}

}  // namespace
}  // namespace quilmfm
