// The status map's index by list id against std::unordered_map, under runs of
// insertions and erasures that fill the array up to its limit, so that
// probe runs wrap around its end and erasures shift entries back across it.
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "process/ListIdIndex.h"

namespace {

using quilmfm::ListIdIndex;

// Every key of the reference is found with its value, and the sizes agree.
void expectSame(ListIdIndex<long>& index, const std::unordered_map<long, long>& reference,
                const std::vector<long>& keys) {
  ASSERT_EQ(index.size(), reference.size());
  for (long key : keys) {
    const auto want = reference.find(key);
    const auto have = index.find(key);
    if (want == reference.end()) {
      EXPECT_EQ(have, index.end()) << key;
    } else {
      ASSERT_NE(have, index.end()) << key;
      EXPECT_EQ(have->first, key);
      EXPECT_EQ(have->second, want->second) << key;
    }
  }
}

TEST(ListIdIndexTest, AgreesWithAHashMapThroughInsertionsAndErasures) {
  struct Case {
    const char* name;
    long keyRange;  // keys drawn from [-keyRange, keyRange], plus the extremes
    int steps;
  };
  const Case cases[] = {
      {"few keys, many collisions", 40, 4000},
      {"sequential list ids", 3000, 20000},
      {"wide keys", 1L << 40, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::mt19937_64 random(7);
    std::uniform_int_distribution<long> pick(-c.keyRange, c.keyRange);
    std::vector<long> keys{LONG_MIN, LONG_MAX, 0};
    for (int i = 0; i < 200; ++i) keys.push_back(pick(random));
    ListIdIndex<long> index;
    std::unordered_map<long, long> reference;
    for (int step = 0; step < c.steps; ++step) {
      const long key = keys[random() % keys.size()];
      if (random() % 3 == 0) {
        const auto at = index.find(key);
        ASSERT_EQ(at != index.end(), reference.count(key) == 1) << key;
        if (at != index.end()) {
          index.erase(at);
          reference.erase(key);
        }
      } else {
        const auto [at, inserted] = index.emplace(key, step);
        const bool fresh = reference.emplace(key, step).second;
        ASSERT_EQ(inserted, fresh) << key;
        EXPECT_EQ(at->second, reference.at(key)) << key;
      }
      if (step % 97 == 0) expectSame(index, reference, keys);
    }
    expectSame(index, reference, keys);

    index.clear();
    reference.clear();
    expectSame(index, reference, keys);
    index.reserve(1000);
    for (long key : keys) {
      index.emplace(key, key / 2);
      reference.emplace(key, key / 2);
    }
    expectSame(index, reference, keys);
  }
}

}  // namespace
