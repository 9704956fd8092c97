#include "monitor/record_arena.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace nuvra::monitor {

static_assert(sizeof(RecordArena) <= 1024);

RecordArena::RecordArena() = default;

RecordArena::~RecordArena() {
  while (extra_ != nullptr) {
    block* next = extra_->next;
    std::free(extra_);
    extra_ = next;
  }
}

void* RecordArena::do_allocate(std::size_t n, std::size_t align) {
  auto pad = [&](unsigned char* p) {
    return static_cast<std::size_t>(-reinterpret_cast<std::uintptr_t>(p) & (align - 1));
  };
  std::size_t skip = pad(cur_);
  if (n + skip > left_) {
    // Each new block adds half of what the arena holds: a record built of
    // many values takes a few blocks, and at most about a third of what
    // the arena holds is room left unused.
    const std::size_t head = (sizeof(block) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    std::size_t size = std::max(used_ / 2 + kInlineBytes, n + align);
    void* raw = std::malloc(head + size);
    if (raw == nullptr) throw std::bad_alloc();
    auto* b = static_cast<block*>(raw);
    b->next = extra_;
    b->size = size;
    extra_ = b;
    cur_ = static_cast<unsigned char*>(raw) + head;
    left_ = size;
    skip = pad(cur_);
  }
  unsigned char* p = cur_ + skip;
  cur_ = p + n;
  left_ -= n + skip;
  used_ += n;
  return p;
}

}  // namespace nuvra::monitor
