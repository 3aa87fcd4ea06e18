#include "registry/lent_blocks.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_set>

namespace corvane {

namespace {

// Lent blocks sit in a small table of slots, each block in one of a few
// slots given by its address, taken and emptied without a lock; a block
// whose slots are all taken (many blocks held at once) goes to a set behind
// a lock.
constexpr std::size_t kSlots = 1024;
constexpr std::size_t kProbes = 8;

struct LentBlocks {
  std::atomic<const void *> slots[kSlots] = {};
  std::atomic<std::size_t> count{0};  // lent blocks, wherever they are: most calls find none
  std::mutex lock;
  std::unordered_set<const void *> spilled;
  std::atomic<std::size_t> spilled_count{0};
};

LentBlocks &lent() {
  static LentBlocks *blocks = new LentBlocks;
  return *blocks;
}

std::size_t home_slot(const void *block) {
  uint64_t x = reinterpret_cast<uintptr_t>(block);
  x = (x >> 4) * 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(x >> 54);  // the top 10 bits
}
static_assert(kSlots == std::size_t{1} << 10);

std::atomic<const void *> &slot(LentBlocks &l, const void *block, std::size_t probe) {
  return l.slots[(home_slot(block) + probe) % kSlots];
}

}  // namespace

void lend_block(const void *block) {
  LentBlocks &l = lent();
  for (std::size_t i = 0; i < kProbes; ++i)
    if (slot(l, block, i).load(std::memory_order_acquire) == block) return;  // lent already
  if (l.spilled_count.load(std::memory_order_acquire) != 0) {
    // Lent already and spilled: a slot freed since must not take it twice.
    std::lock_guard<std::mutex> guard(l.lock);
    if (l.spilled.count(block) != 0) return;
  }
  l.count.fetch_add(1, std::memory_order_acq_rel);
  for (std::size_t i = 0; i < kProbes; ++i) {
    const void *empty = nullptr;
    if (slot(l, block, i).compare_exchange_strong(empty, block, std::memory_order_acq_rel)) return;
  }
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.spilled.insert(block).second)
    l.spilled_count.fetch_add(1, std::memory_order_relaxed);
  else
    l.count.fetch_sub(1, std::memory_order_acq_rel);
}

bool give_up_block(const void *block) {
  LentBlocks &l = lent();
  if (block == nullptr || l.count.load(std::memory_order_acquire) == 0) return false;
  for (std::size_t i = 0; i < kProbes; ++i) {
    std::atomic<const void *> &s = slot(l, block, i);
    const void *held = block;
    if (s.load(std::memory_order_acquire) == block && s.compare_exchange_strong(held, nullptr, std::memory_order_acq_rel)) {
      l.count.fetch_sub(1, std::memory_order_acq_rel);
      return true;
    }
  }
  if (l.spilled_count.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> guard(l.lock);
  if (l.spilled.erase(block) == 0) return false;
  l.spilled_count.fetch_sub(1, std::memory_order_relaxed);
  l.count.fetch_sub(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace corvane
