#include "base/json_scratch.h"

#include <cstddef>

#include <boost/json.hpp>

#include "base/json.h"

namespace nuvra::base::json {

namespace {

namespace bj = boost::json;

// A monotonic arena whose first block is inside it: a usual request (a few
// hundred bytes of values) is served from it, with the arena made in one
// allocation; a larger one takes more blocks from the heap.
class ScratchArena final : public bj::memory_resource {
 public:
  // Room for a usual request's values, while the arena with its shared
  // wrapper stays small enough for malloc's per-thread cache of freed
  // chunks (up to 1032 bytes).
  static constexpr std::size_t kInlineBytes = 768;

 private:
  void* do_allocate(std::size_t n, std::size_t align) override { return mono_.allocate(n, align); }
  void do_deallocate(void*, std::size_t, std::size_t) override {}
  bool do_is_equal(const bj::memory_resource& other) const noexcept override { return this == &other; }

  alignas(std::max_align_t) unsigned char block_[kInlineBytes];
  bj::monotonic_resource mono_{block_, sizeof block_};
};

}  // namespace
}  // namespace nuvra::base::json

// Its frees do nothing: values on it need not be walked to be let go of.
template <>
struct boost::json::is_deallocate_trivial<nuvra::base::json::ScratchArena> {
  static constexpr bool value = true;
};

namespace nuvra::base::json {

Result<bj::value> ParseScratch(std::string_view text) {
  return Parse(text, bj::make_shared_resource<ScratchArena>());
}

}  // namespace nuvra::base::json
