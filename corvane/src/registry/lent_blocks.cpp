#include "registry/lent_blocks.h"

#include <atomic>
#include <mutex>
#include <unordered_set>

namespace corvane {

namespace {

struct LentBlocks {
  std::mutex lock;
  std::unordered_set<const void *> blocks;
  std::atomic<std::size_t> count{0};  // read without the lock: most calls find none
};

LentBlocks &lent() {
  static LentBlocks *blocks = new LentBlocks;
  return *blocks;
}

}  // namespace

void lend_block(const void *block) {
  LentBlocks &l = lent();
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.blocks.insert(block).second) l.count.fetch_add(1, std::memory_order_relaxed);
}

bool give_up_block(const void *block) {
  LentBlocks &l = lent();
  if (block == nullptr || l.count.load(std::memory_order_relaxed) == 0) return false;
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.blocks.erase(block) == 0) return false;
  l.count.fetch_sub(1, std::memory_order_relaxed);
  return true;
}

}  // namespace corvane
