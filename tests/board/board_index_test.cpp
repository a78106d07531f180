// The board node set finds an alarm's board through an index of board oids.
// Its answer must be the host's: the first node, in list order, for which
// matchObject(node oid, alarm object) holds. These tests draw many boards and
// objects from a small alphabet (so that prefixes, duplicates, nested boards
// and stray splitters are common) and compare the two for every pair.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "board/BoardAlarmNodeManager.h"
#include "host/HostServices.h"
#include "support/HostFixture.h"

namespace {

using quilmfm::BoardAlarmNodeManager;
using quilmfm::ObjectStatNode;
using rtstat_test::makeAlm;

class BoardIndexTest : public rtstat_test::HostTest {};

// FDN-like text: a few components from a small set, joined by the splitter,
// sometimes with an empty component or a leading or trailing splitter.
std::string drawFdn(std::mt19937_64& rng, char splitter) {
  static const char* const parts[] = {"NE=1", "NE=2", "S=1", "S=10", "P=1", "", "x"};
  std::string fdn;
  const uint64_t n = rng() % 5;
  for (uint64_t i = 0; i <= n; ++i) {
    if (i > 0) {
      fdn += splitter;
    }
    fdn += parts[rng() % 7];
  }
  if (rng() % 8 == 0) {
    fdn = splitter + fdn;
  }
  if (rng() % 8 == 0) {
    fdn += splitter;
  }
  return fdn;
}

// The host's rule, applied as the board node set defines it.
struct Reference {
  std::vector<std::string> oids;  // in list order
  std::vector<long> ids;          // the mark of each node (its cell 0)
  long find(const std::string& object) const {
    for (size_t i = 0; i < oids.size(); ++i) {
      if (quilmfm::matchObject(oids[i], object)) {
        return ids[i];
      }
    }
    return -1;
  }
};

long markOf(const ObjectStatNode* node) { return node == nullptr ? -1 : node->_counts[0]; }

TEST_F(BoardIndexTest, FindNodeAgreesWithMatchObjectForManyBoardsAndObjects) {
  for (const char splitter : {'.', '/'}) {
    quilmfm::CQuilmSettingOP::instance()->setFDNSplitter(splitter);
    std::mt19937_64 rng(20261212 + splitter);
    long pairs = 0;
    for (int round = 0; round < 150; ++round) {
      BoardAlarmNodeManager m;
      Reference ref;
      const uint64_t boards = rng() % 12;
      for (uint64_t b = 0; b < boards; ++b) {
        const long id = round * 100 + static_cast<long>(b);
        ref.oids.push_back(drawFdn(rng, splitter));
        ref.ids.push_back(id);
        m.addNode(ref.oids.back())->_counts[0] = id;  // marks the node
      }
      // Removing a board (the first of its oid) may uncover a later one.
      if (!ref.oids.empty() && rng() % 2 == 0) {
        const std::string gone = ref.oids[rng() % ref.oids.size()];
        m.delNode(gone);
        for (size_t i = 0; i < ref.oids.size(); ++i) {
          if (ref.oids[i] == gone) {
            ref.oids.erase(ref.oids.begin() + static_cast<long>(i));
            ref.ids.erase(ref.ids.begin() + static_cast<long>(i));
            break;
          }
        }
      }
      BoardAlarmNodeManager copy(m);
      BoardAlarmNodeManager assigned;
      assigned.addNode("stale");
      assigned = m;
      for (int o = 0; o < 40; ++o) {
        // Half the objects lie at or below a board, so that matches are common.
        std::string object = drawFdn(rng, splitter);
        if (!ref.oids.empty() && rng() % 2 == 0) {
          object = ref.oids[rng() % ref.oids.size()];
          if (rng() % 2 == 0) {
            object += splitter + drawFdn(rng, splitter);
          }
        }
        const long expected = ref.find(object);
        const quilmfm::StatusAlm_t alarm = makeAlm(1, 1, 1, "NE=1", object);
        ASSERT_EQ(markOf(m.findNode(alarm)), expected) << "object '" << object << "'";
        ASSERT_EQ(markOf(copy.findNode(alarm)), expected) << "copy, object '" << object << "'";
        ASSERT_EQ(markOf(assigned.findNode(alarm)), expected)
            << "assigned, object '" << object << "'";
        ++pairs;
      }
    }
    EXPECT_GT(pairs, 5000);
  }
}

TEST_F(BoardIndexTest, ClearEmptiesTheIndex) {
  BoardAlarmNodeManager m;
  m.addNode("NE=1.S=1");
  m.clear();
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE=1", "NE=1.S=1.P=1")), nullptr);
  ObjectStatNode* again = m.addNode("NE=1.S=1");
  EXPECT_EQ(m.findNode(makeAlm(1, 1, 1, "NE=1", "NE=1.S=1.P=1")), again);
}

}  // namespace
