// The memory of one call record's parameters: a bump arena whose frees do
// nothing, so a record is let go of with one or two frees however many
// values it holds. A busy server drops a record a thousand calls after it
// was made, when none of its many small blocks is in the cache any more.
//
// Values built on it take it through a non-owning storage_ptr: whoever
// keeps such values keeps the arena alive at least as long, and copies that
// outlive it are made on another storage.
//
// Thread contract: none; one user at a time (the monitor's lock).
#pragma once

#include <cstddef>
#include <memory>

#include <boost/json/memory_resource.hpp>

namespace nuvra::monitor {

class RecordArena final : public boost::json::memory_resource {
 public:
  // The block inside the arena itself: room for a usual record (650-900
  // bytes), while the whole arena stays small enough for malloc's per-thread
  // cache of freed chunks (up to 1032 bytes).
  static constexpr std::size_t kInlineBytes = 960;

  // Defined out of line: as a user-provided constructor it keeps
  // make_unique from zeroing the inline block first.
  RecordArena();
  ~RecordArena() override;
  RecordArena(const RecordArena&) = delete;
  RecordArena& operator=(const RecordArena&) = delete;

  // Bytes handed out so far, freed ones included.
  std::size_t used() const { return used_; }
  // Whether everything handed out fits the inline block.
  bool inlineOnly() const { return extra_ == nullptr; }

 private:
  struct block {
    block* next;
    std::size_t size;
  };

  void* do_allocate(std::size_t n, std::size_t align) override;
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const boost::json::memory_resource& other) const noexcept override { return this == &other; }

  // The bookkeeping first, beside malloc's own header: an arena let go of
  // long after it was made is cold, and its destructor and free then miss
  // on one line, not two.
  unsigned char* cur_ = inline_;
  std::size_t left_ = kInlineBytes;
  block* extra_ = nullptr;  // newest first
  std::size_t used_ = 0;
  alignas(std::max_align_t) unsigned char inline_[kInlineBytes];
};

}  // namespace nuvra::monitor

template <>
struct boost::json::is_deallocate_trivial<nuvra::monitor::RecordArena> {
  static constexpr bool value = true;
};
