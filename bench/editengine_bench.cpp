// A whole safe edit (snippet guard, risk score and every validator) on
// generated TypeScript files, and the syntax check alone for comparison.
// `--write-fixtures=DIR` writes the generated files and exits, so that
// bench/editengine.sh can hand the very same texts to another parser.
#include <malloc.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "editengine/engine.h"
#include "editengine/report.h"
#include "editengine/validators.h"

namespace {

using namespace nuvra;

// One block of ordinary TypeScript: types, generics, classes, arrows,
// template literals, comments with quotes and brackets. Names carry the
// block number so the file declares nothing twice.
std::string Block(int i) {
  // Doubled braces print as single ones and {0} is the block number, so for block 3 the last line
  // reads const label3 = `store ${3} of ${"items"}`; each block comes out as 16 lines.
  return fmt::format(
      "// block {0}: the item's \"store\" (with {{brackets}} in a comment)\n"
      "export interface Item{0} {{ id: number; name: string; tags?: string[] }}\n"
      "export function makeItem{0}(id: number, name: string): Item{0} {{\n"
      "  const tags = name.split(\",\").map((t) => t.trim());\n"
      "  if (tags.length > 3) {{\n"
      "    return {{ id, name, tags: tags.slice(0, 3) }};\n"
      "  }}\n"
      "  return {{ id, name, tags }};\n"
      "}}\n"
      "export class Store{0}<T extends Item{0}> {{\n"
      "  private items = new Map<number, T>();\n"
      "  add(item: T): void {{ this.items.set(item.id, item); }}\n"
      "  get(id: number): T | undefined {{ return this.items.get(id); }}\n"
      "  get size(): number {{ return this.items.size; }}\n"
      "}}\n"
      "const label{0} = `store ${{{0}}} of ${{\"items\"}}`;\n",
      i);
}

// Must equal the number of lines Block emits, since Fixture turns a line count into a block count
// with it.
constexpr int kLinesPerBlock = 16;

std::string Fixture(int lines) {
  std::string out;
  // Rounds up to whole blocks: 1000 lines gives 63 blocks (1008 lines), 20000 gives exactly 1250.
  for (int i = 0; i * kLinesPerBlock < lines; ++i) out += Block(i);
  return out;
}

// The file before and after the edit, and the single changed line that the request carries as
// NewContent.
struct Edit {
  std::string old_text;
  std::string new_text;
  std::string snippet;
};

// Changes one return line in the middle of the file.
Edit MakeEdit(int lines) {
  Edit e;
  e.old_text = Fixture(lines);
  const std::string target = "  return { id, name, tags };\n";
  e.snippet = "  return { id, name, tags: [...tags] };\n";
  // Searching from the middle makes the change land in a block halfway down rather than in the
  // first one.
  std::size_t pos = e.old_text.find(target, e.old_text.size() / 2);
  e.new_text = e.old_text;
  // Only this one occurrence changes, so old and new text differ in a single line.
  e.new_text.replace(pos, target.size(), e.snippet);
  return e;
}

void BM_Execute(benchmark::State& state) {
  // Built once, outside the timed loop; range(0) is the line count from Arg.
  const Edit edit = MakeEdit(static_cast<int>(state.range(0)));
  const editengine::EditRequest req{.FilePath = "src/store.ts", .WorkspaceRoot = "/w",
                                    .NewContent = edit.snippet};
  for (auto _ : state) {
    // A new engine each iteration, so its construction is part of every timed call.
    editengine::Engine engine;
    // The callback hands back the prepared new text, so the time is the engine's checks and not
    // the producing of the edit.
    auto out = engine.Execute(edit.old_text, [&]() -> base::Result<std::string> { return edit.new_text; },
                              req);
    // A failing edit ends the run with its message instead of timing the failure path.
    if (!out.Success) {
      state.SkipWithError(out.Error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  // Iterations times the edited file's size, so the report also shows bytes per second.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(edit.new_text.size()));
}
BENCHMARK(BM_Execute)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SyntaxCheckOnly(benchmark::State& state) {
  const std::string text = Fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // Only the syntax validator, on the unedited fixture, to set against BM_Execute's whole edit.
    auto r = editengine::ValidateTypeScriptSyntax(text);
    if (!r.Passed) {
      state.SkipWithError(r.Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyntaxCheckOnly)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

// The edit tool's benchmark file (bench/edit.sh): 1,000 lines of text, each
// with a trailing line comment, line 500 changed; the pieces of one `lines`
// edit the engine and the report spend time on.
Edit TextEdit() {
  const std::string filler = "    result = compute_value(alpha, beta, gamma); // keep the total in range";
  Edit e;
  for (int i = 1; i <= 1000; ++i) e.old_text += fmt::format("{} {}\n", filler, i);
  const std::string from = fmt::format("{} 500\n", filler);
  e.snippet = fmt::format("    result = compute_total(alpha, beta, gamma); // keep the total in range 500");
  e.new_text = e.old_text;
  e.new_text.replace(e.new_text.find(from), from.size() - 1, e.snippet);
  return e;
}

void BM_TextExecute(benchmark::State& state) {
  const Edit edit = TextEdit();
  const editengine::EditRequest req{.FilePath = "/w/f1k.txt", .WorkspaceRoot = "/w", .NewContent = edit.snippet};
  for (auto _ : state) {
    editengine::Engine engine;
    auto out = engine.Execute(edit.old_text, [&]() -> base::Result<std::string> { return edit.new_text; }, req);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TextExecute)->Unit(benchmark::kMicrosecond);

void BM_TextSummaryAndReport(benchmark::State& state) {
  const Edit edit = TextEdit();
  const editengine::EditRequest req{.FilePath = "/w/f1k.txt", .WorkspaceRoot = "/w", .NewContent = edit.snippet};
  // Execute runs once before the loop; only the summary, the report and its JSON are timed.
  editengine::Engine engine;
  const auto out = engine.Execute(edit.old_text, [&]() -> base::Result<std::string> { return edit.new_text; }, req);
  for (auto _ : state) {
    auto summary = editengine::BuildChangeSummary(edit.old_text, edit.new_text, &*out.Identifiers);
    auto json = editengine::ToJson(editengine::BuildReport(out, summary));
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_TextSummaryAndReport)->Unit(benchmark::kMicrosecond);

void BM_TextStrip(benchmark::State& state) {
  const Edit edit = TextEdit();
  // The stripping alone, on the edited text.
  for (auto _ : state) benchmark::DoNotOptimize(editengine::stripNonCode(edit.new_text));
}
BENCHMARK(BM_TextStrip)->Unit(benchmark::kMicrosecond);

void BM_TextRisk(benchmark::State& state) {
  const Edit edit = TextEdit();
  for (auto _ : state) benchmark::DoNotOptimize(editengine::AnalyzeChangeRisk(edit.old_text, edit.new_text));
}
BENCHMARK(BM_TextRisk)->Unit(benchmark::kMicrosecond);

void BM_TextIdentifiers(benchmark::State& state) {
  const Edit edit = TextEdit();
  for (auto _ : state) {
    // Built inside the loop, so its construction is timed along with Identifiers.
    editengine::EditTexts texts(edit.old_text, edit.new_text);
    benchmark::DoNotOptimize(texts.Identifiers());
  }
}
BENCHMARK(BM_TextIdentifiers)->Unit(benchmark::kMicrosecond);

int WriteFixtures(const std::string& dir) {
  // Writes store-1000.ts and store-20000.ts, the edited texts that MakeEdit produces for the two
  // sizes BM_Execute runs.
  for (int lines : {1000, 20000}) {
    const std::string path = fmt::format("{}/store-{}.ts", dir, lines);
    // Stops at the first write that fails and returns 1 after printing its error.
    if (auto st = base::files::WriteFile(path, MakeEdit(lines).new_text); !st) {
      std::fprintf(stderr, "%s\n", st.error().message().c_str());
      return 1;
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  constexpr std::string_view kFlag = "--write-fixtures=";
  // Scanned before benchmark::Initialize, so the benchmark library never sees this flag; the first
  // matching argument wins.
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) return WriteFixtures(std::string(arg.substr(kFlag.size())));
  }
  // As the server sets them at start-up: large buffers stay in the heap.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Blocks under 4 MiB come from the heap, and freed memory at the heap's top goes back to the
  // system only once it passes 8 MiB.
  mallopt(M_TRIM_THRESHOLD, 8 << 20);
  benchmark::Initialize(&argc, argv);
  // Returns 1 if any argument is left that the benchmark library did not take.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
