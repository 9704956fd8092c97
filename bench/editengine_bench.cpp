// A whole safe edit (snippet guard, risk score and every validator) on
// generated TypeScript files, and the syntax check alone for comparison.
// `--write-fixtures=DIR` writes the generated files and exits, so that
// bench/editengine.sh can hand the very same texts to another parser.
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/files.h"
#include "editengine/engine.h"
#include "editengine/validators.h"

namespace {

using namespace nuvra;

// One block of ordinary TypeScript: types, generics, classes, arrows,
// template literals, comments with quotes and brackets. Names carry the
// block number so the file declares nothing twice.
std::string Block(int i) {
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

constexpr int kLinesPerBlock = 16;

std::string Fixture(int lines) {
  std::string out;
  for (int i = 0; i * kLinesPerBlock < lines; ++i) out += Block(i);
  return out;
}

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
  std::size_t pos = e.old_text.find(target, e.old_text.size() / 2);
  e.new_text = e.old_text;
  e.new_text.replace(pos, target.size(), e.snippet);
  return e;
}

void BM_Execute(benchmark::State& state) {
  const Edit edit = MakeEdit(static_cast<int>(state.range(0)));
  const editengine::EditRequest req{.FilePath = "src/store.ts", .WorkspaceRoot = "/w",
                                    .NewContent = edit.snippet};
  for (auto _ : state) {
    editengine::Engine engine;
    auto out = engine.Execute(edit.old_text, [&]() -> base::Result<std::string> { return edit.new_text; },
                              req);
    if (!out.Success) {
      state.SkipWithError(out.Error.c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(edit.new_text.size()));
}
BENCHMARK(BM_Execute)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_SyntaxCheckOnly(benchmark::State& state) {
  const std::string text = Fixture(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto r = editengine::ValidateTypeScriptSyntax(text);
    if (!r.Passed) {
      state.SkipWithError(r.Message.c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SyntaxCheckOnly)->Arg(1000)->Arg(20000)->Unit(benchmark::kMillisecond);

int WriteFixtures(const std::string& dir) {
  for (int lines : {1000, 20000}) {
    const std::string path = fmt::format("{}/store-{}.ts", dir, lines);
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
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with(kFlag)) return WriteFixtures(std::string(arg.substr(kFlag.size())));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
