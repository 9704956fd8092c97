// Property: the frame reader gives the same messages, and then the same
// error, however the byte stream is cut into reads: all at once, one byte
// at a time, or at points the input chooses.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "lsp/framing.h"

using nuvra::fuzz::Check;

namespace {

// Every body, then the text of the error that ended the stream.
std::vector<std::string> ReadAll(std::string_view stream, const std::vector<std::size_t>& cuts) {
  std::size_t pos = 0;
  std::size_t next_cut = 0;
  nuvra::lsp::frameReader reader([&](char* buf, std::size_t n) -> nuvra::base::Result<std::size_t> {
    std::size_t chunk = stream.size() - pos;
    if (!cuts.empty()) chunk = std::min(chunk, cuts[next_cut++ % cuts.size()]);
    chunk = std::min(chunk, n);
    std::memcpy(buf, stream.data() + pos, chunk);
    pos += chunk;
    return chunk;
  });
  std::vector<std::string> out;
  // Every message takes at least one byte, so this bounds a reader that
  // would otherwise repeat itself.
  for (std::size_t i = 0; i <= stream.size() + 1; ++i) {
    auto body = reader.next();
    if (!body) {
      out.push_back("error: " + body.error().message());
      return out;
    }
    out.push_back(std::move(*body));
  }
  Check(false, "the reader ends once the stream is read");
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nuvra::fuzz::Input in(data, size);
  // The first byte says how many chunk sizes follow (up to 15), each one
  // byte (0 counts as 1).
  std::vector<std::size_t> cuts;
  for (int n = in.Byte() & 0x0F; n > 0; --n) cuts.push_back(std::max<std::size_t>(1, in.Byte()));
  const std::string_view stream = in.Rest();
  const auto whole = ReadAll(stream, {});
  Check(ReadAll(stream, {1}) == whole, "one byte per read gives the same messages");
  if (!cuts.empty()) Check(ReadAll(stream, cuts) == whole, "chosen cuts give the same messages");
  return 0;
}
