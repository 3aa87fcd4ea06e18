// Output blocks held by a context and its caller: whoever gives one up first
// leaves it to the other, whoever gives it up last frees it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "registry/lent_blocks.h"

namespace {

TEST(LentBlocks, OnlyTheLastHolderFreesEvenWithManyBlocksLent) {
  // A few blocks, and more than the table has slots for.
  for (std::size_t count : {std::size_t{1}, std::size_t{5000}}) {
    std::vector<void *> blocks;
    for (std::size_t i = 0; i < count; ++i) {
      blocks.push_back(std::calloc(1, 32));
      corvane::lend_block(blocks.back());
    }
    void *never_lent = std::calloc(1, 32);
    EXPECT_FALSE(corvane::give_up_block(never_lent));
    std::free(never_lent);
    for (void *block : blocks) EXPECT_TRUE(corvane::give_up_block(block)) << count;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
      EXPECT_FALSE(corvane::give_up_block(*it)) << count;
      std::free(*it);
    }
  }
}

TEST(LentBlocks, ABlockLentAgainAfterBothGaveItUpIsHeldAgain) {
  void *block = std::calloc(1, 32);
  corvane::lend_block(block);
  corvane::lend_block(block);  // lent twice, held by two all the same
  EXPECT_TRUE(corvane::give_up_block(block));
  EXPECT_FALSE(corvane::give_up_block(block));
  corvane::lend_block(block);
  EXPECT_TRUE(corvane::give_up_block(block));
  EXPECT_FALSE(corvane::give_up_block(block));
  std::free(block);
}

TEST(LentBlocks, ABlockLentTwiceIsHeldOnceAlsoWhenItSpilledAndSlotsFreedSince) {
  std::vector<void *> blocks;
  for (int i = 0; i < 5000; ++i) {
    blocks.push_back(std::calloc(1, 32));
    corvane::lend_block(blocks.back());
  }
  // Slots come free; every block is lent a second time.
  for (int i = 0; i < 500; ++i) EXPECT_TRUE(corvane::give_up_block(blocks[i]));
  for (int i = 500; i < 5000; ++i) corvane::lend_block(blocks[i]);
  for (int i = 500; i < 5000; ++i) EXPECT_TRUE(corvane::give_up_block(blocks[i])) << i;
  for (int i = 0; i < 5000; ++i) {
    EXPECT_FALSE(corvane::give_up_block(blocks[i])) << i;
    std::free(blocks[i]);
  }
}

}  // namespace
