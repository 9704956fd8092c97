// The read tool's own work for one whole-file read, in process and without
// the HTTP and MCP layers: the sandbox's answer for the path (the file, the
// data folder, the program's own files), the check after opening and the
// read itself, timed over many calls, and the files operation's reading of
// the same file; then the JSON quoting of the text that the reply pays,
// beside a quoting that scans 16 bytes at a time. Prints microseconds per
// call (the best of 15 rounds).
//   nuvra_bench_read_tool <workspace> <file> [calls]
#include <emmintrin.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/json.h"
#include "platform/paths.h"
#include "secrets/user_key.h"
#include "tools/read_file.h"
#include "tools/read_tool.h"
#include "tools/sandbox.h"

namespace tools = nuvra::tools;

namespace {

// A sketch of the quoting with a 16-byte scan (SSE2, in every x86-64) for
// the bytes that need a look: below 0x20 or from 0x80 (one signed compare
// finds both), '"', '\\', '<', '>', '&'. Runs between them are copied at
// once; every byte that stops the scan is handed to the program's own
// quoting, so the text is the same byte for byte (checked below).
void QuoteBySixteen(std::string& out, std::string_view s) {
  out.reserve(out.size() + s.size() + s.size() / 16 + 2);
  out += '"';
  const __m128i space = _mm_set1_epi8(0x20), quote = _mm_set1_epi8('"'), slash = _mm_set1_epi8('\\'),
                lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  std::size_t i = 0, run = 0;
  std::string one;
  while (i < s.size()) {
    if (i + 16 <= s.size()) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
      const __m128i stop = _mm_or_si128(
          _mm_or_si128(_mm_cmplt_epi8(v, space), _mm_cmpeq_epi8(v, quote)),
          _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, slash), _mm_cmpeq_epi8(v, lt)),
                       _mm_or_si128(_mm_cmpeq_epi8(v, gt), _mm_cmpeq_epi8(v, amp))));
      const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
      if (mask == 0) {
        i += 16;
        continue;
      }
      i += static_cast<std::size_t>(__builtin_ctz(mask));
    } else {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        ++i;
        continue;
      }
    }
    out.append(s.data() + run, i - run);
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '\n') {
      out += "\\n";
      run = ++i;
      continue;
    }
    // Anything else (rarer): the program's own quoting of the one character.
    std::size_t n = 1;
    if (c >= 0x80) n = (c >= 0xF0) ? 4 : (c >= 0xE0) ? 3 : (c >= 0xC0) ? 2 : 1;
    n = std::min(n, s.size() - i);
    one.clear();
    nuvra::base::json::AppendQuoted(one, s.substr(i, n));
    out.append(one, 1, one.size() - 2);
    run = i += n;
  }
  out.append(s.data() + run, s.size() - run);
  out += '"';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <workspace> <file> [calls]\n", argv[0]);
    return 2;
  }
  const std::string root = argv[1], file = argv[2];
  const int calls = argc > 3 ? std::atoi(argv[3]) : 20000;
  const auto view_of = [&] {
    tools::SandboxView v;
    v.has_config = true;
    v.workspace_root = root;
    v.outside_access = "read";
    v.private_dirs = {nuvra::platform::Dir(root) + "/data"};
    v.private_files = {nuvra::platform::Dir(root) + "/c.json", nuvra::secrets::UserKeyPath()};
    return v;
  };
  std::string text;
  const auto one = [&] {
    const tools::SandboxView view = view_of();
    tools::PathLookups look;
    auto resolved = tools::Resolve(view, file, look);
    if (!resolved) {
      std::fprintf(stderr, "read: %s\n", resolved.error().message().c_str());
      std::exit(1);
    }
    const auto check = tools::OpenedInsideCheck(view, file, *resolved, look);
    auto read = tools::readWorkspaceFile(*resolved, "utf-8", 2000000, 0, 0, check,
                                         tools::KnownPathFor(*resolved, bool(check), look));
    if (!read) {
      std::fprintf(stderr, "read: %s\n", read.error().message().c_str());
      std::exit(1);
    }
    text = std::move(read->text);
  };
  const auto best = [&](auto&& f) {
    double most = 1e300;
    for (int round = 0; round < 15; ++round) {
      const auto t0 = std::chrono::steady_clock::now();
      for (int i = 0; i < calls; ++i) f();
      const std::chrono::duration<double, std::micro> d = std::chrono::steady_clock::now() - t0;
      most = std::min(most, d.count() / calls);
    }
    return most;
  };
  const double tool = best(one);
  // The files operation's reading of the same file (with its version).
  const double batch = best([&] {
    const tools::SandboxView view = view_of();
    tools::PathLookups look;
    auto resolved = tools::Resolve(view, file, look);
    const auto check = tools::OpenedInsideCheck(view, file, *resolved, look);
    auto r = tools::readOneFileForBatch(*resolved, file, 0, 0, 2000000, check,
                                        tools::KnownPathFor(*resolved, bool(check), look));
    if (!r.error.empty()) {
      std::fprintf(stderr, "files: %s\n", r.error.c_str());
      std::exit(1);
    }
  });
  std::string out;
  const double quote = best([&] {
    out.clear();
    nuvra::base::json::AppendQuoted(out, text);
  });
  std::string fast;
  const double sixteen = best([&] {
    fast.clear();
    QuoteBySixteen(fast, text);
  });
  if (fast != out) {
    std::fprintf(stderr, "the 16-byte quoting differs from the program's\n");
    return 1;
  }
  std::printf(
      "read tool %.2f us per call (%zu bytes of text; files operation %.2f us); JSON quoting of the text %.2f "
      "us (by 16 bytes %.2f us)\n",
      tool, text.size(), batch, quote, sixteen);
  return 0;
}
