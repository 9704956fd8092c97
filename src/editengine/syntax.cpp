// The syntax check: the text is parsed in process with the compiled
// TypeScript (or TSX) grammar, and the first error or missing node of the
// tree, in document order, names the problem.
#include <tree_sitter/api.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "base/strings.h"
#include "editengine/validators.h"

extern "C" const TSLanguage* tree_sitter_typescript(void);
extern "C" const TSLanguage* tree_sitter_tsx(void);

namespace nuvra::editengine {

namespace {

const TSLanguage* LanguageOf(Grammar grammar) {
  return grammar == Grammar::Tsx ? tree_sitter_tsx() : tree_sitter_typescript();
}

struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
bool IsErrorNode(TSNode node) { return std::strcmp(ts_node_type(node), "ERROR") == 0; }

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};

// The first node, in document order, that is an error or was inserted by the
// parser's recovery. Subtrees without errors are skipped whole.
std::optional<TSNode> FirstProblem(TSNode root) {
  if (!ts_node_has_error(root)) return std::nullopt;
  TSTreeCursor cursor = ts_tree_cursor_new(root);
  std::optional<TSNode> found;
  while (true) {
    TSNode node = ts_tree_cursor_current_node(&cursor);
    if (ts_node_is_missing(node) || IsErrorNode(node)) {
      found = node;
      break;
    }
    if (ts_node_has_error(node) && ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!(moved = ts_tree_cursor_goto_next_sibling(&cursor))) {
      if (!ts_tree_cursor_goto_parent(&cursor)) break;
    }
    if (!moved) break;
  }
  ts_tree_cursor_delete(&cursor);
  return found;
}

// The first line of a node's text, trimmed and cut to a readable length.
std::string Excerpt(std::string_view text, TSNode node) {
  const uint32_t begin = ts_node_start_byte(node);
  const uint32_t end = ts_node_end_byte(node);
  if (begin >= end || end > text.size()) return {};
  std::string_view s = text.substr(begin, end - begin);
  s = s.substr(0, s.find('\n'));
  s = base::TrimSpace(s);
  return std::string(base::CutRunes(s, 40));
}

std::string ProblemText(std::string_view text, TSNode node) {
  if (ts_node_is_missing(node)) return "Missing " + base::Quote(ts_node_type(node));
  std::string excerpt = Excerpt(text, node);
  if (excerpt.empty()) return {};
  return "Unexpected " + base::Quote(excerpt);
}

}  // namespace

unsigned GrammarAbiVersion(Grammar grammar) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  const TSLanguage* lang = LanguageOf(grammar);
  if (!ts_parser_set_language(parser.get(), lang)) return 0;
  return ts_language_version(lang);
}

ValidationResult ValidateTypeScriptSyntax(std::string_view text, Grammar grammar) {
  ValidationResult r;
  r.Validator = std::string(kTypeScriptParser);
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  if (!ts_parser_set_language(parser.get(), LanguageOf(grammar))) {
    r.Message = "syntax parser unavailable: grammar version not supported by the runtime";
    return r;
  }
  if (text.size() > std::numeric_limits<uint32_t>::max()) {
    r.Message = "text too large for the syntax parser";
    return r;
  }
  std::unique_ptr<TSTree, TreeDeleter> tree(ts_parser_parse_string(
      parser.get(), nullptr, text.data(), static_cast<uint32_t>(text.size())));
  if (!tree) {
    r.Message = "Unexpected syntax token";
    return r;
  }
  auto problem = FirstProblem(ts_tree_root_node(tree.get()));
  if (!problem) {
    r.Passed = true;
    r.Message = "TypeScript syntax structure parsed";
    return r;
  }
  r.Message = ProblemText(text, *problem);
  if (r.Message.empty()) r.Message = "Unexpected syntax token";
  return r;
}

}  // namespace nuvra::editengine
