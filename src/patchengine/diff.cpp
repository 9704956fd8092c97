// The diff text of a committed patch, rendered from the spans the
// application recorded rather than from a comparison of whole files.
#include <algorithm>

#include <fmt/format.h>

#include "patchengine/apply.h"

namespace nuvra::patchengine {

namespace {

struct diffGroup {
  long bodyStart = 0;
  long bodyEnd = 0;
  long delta = 0;
};

void appendLines(std::string& out, char mark, const std::vector<std::string>& lines, long from, long to) {
  for (long i = from; i < to; ++i) {
    out += mark;
    out += lines[static_cast<std::size_t>(i)];
    out += '\n';
  }
}

void writeFullUpdateDiff(std::string& out, const FileResult& fr) {
  appendLines(out, '-', fr.origLines, 0, static_cast<long>(fr.origLines.size()));
  appendLines(out, '+', fr.newLines, 0, static_cast<long>(fr.newLines.size()));
}

// Body of one block: the common beginning and end as context, everything
// between as removed and then added lines.
void renderSpanDiff(std::string& out, const std::vector<std::string>& a, long aFrom, long aLen,
                    const std::vector<std::string>& b, long bFrom, long bLen) {
  long p = 0;
  while (p < aLen && p < bLen && a[aFrom + p] == b[bFrom + p]) ++p;
  long q = 0;
  while (q < aLen - p && q < bLen - p && a[aFrom + aLen - 1 - q] == b[bFrom + bLen - 1 - q]) ++q;
  appendLines(out, ' ', a, aFrom, aFrom + p);
  appendLines(out, '-', a, aFrom + p, aFrom + aLen - q);
  appendLines(out, '+', b, bFrom + p, bFrom + bLen - q);
  appendLines(out, ' ', a, aFrom + aLen - q, aFrom + aLen);
}

void writeUpdateDiff(std::string& out, const FileResult& fr) {
  const long n = static_cast<long>(fr.origLines.size());
  const long m = static_cast<long>(fr.newLines.size());
  for (const auto& s : fr.hunks) {
    if (s.origStart < 0 || s.origLen < 0 || s.origStart + s.origLen > n || s.newLen < 0) {
      writeFullUpdateDiff(out, fr);
      return;
    }
  }
  // Spans merge when the next one starts at most 3 lines after the group's
  // end, so neighbouring blocks may repeat a few context lines.
  std::vector<diffGroup> groups;
  for (const auto& s : fr.hunks) {
    if (!groups.empty() && s.origStart >= groups.back().bodyStart &&
        s.origStart <= groups.back().bodyEnd + 3) {
      diffGroup& g = groups.back();
      g.bodyEnd = std::max(g.bodyEnd, s.origStart + s.origLen);
      g.delta += s.newLen - s.origLen;
    } else {
      groups.push_back(diffGroup{s.origStart, s.origStart + s.origLen, s.newLen - s.origLen});
    }
  }
  long shift = 0;
  for (const auto& g : groups) {
    const long bodyNewStart = g.bodyStart + shift;
    const long lead = std::min(g.bodyStart, 3L);
    const long trail = std::min(n - g.bodyEnd, 3L);
    const long oldBody = g.bodyEnd - g.bodyStart;
    const long newBody = oldBody + g.delta;
    out += fmt::format("@@ -{},{} +{},{} @@\n", g.bodyStart - lead + 1, lead + oldBody + trail,
                       bodyNewStart - lead + 1, lead + newBody + trail);
    appendLines(out, ' ', fr.origLines, g.bodyStart - lead, g.bodyStart);
    if (bodyNewStart < 0 || newBody < 0 || bodyNewStart + newBody > m) {
      writeFullUpdateDiff(out, fr);
      return;
    }
    renderSpanDiff(out, fr.origLines, g.bodyStart, oldBody, fr.newLines, bodyNewStart, newBody);
    appendLines(out, ' ', fr.origLines, g.bodyEnd, g.bodyEnd + trail);
    shift += g.delta;
  }
}

}  // namespace

DiffText buildDiff(const std::vector<FileResult>& results) {
  std::string out;
  for (const auto& fr : results) {
    const std::string& shown = fr.DestPath.empty() ? fr.Path : fr.DestPath;
    switch (fr.Action) {
      case OpKind::Add:
        out += "--- /dev/null\n+++ b/" + shown + "\n";
        appendLines(out, '+', fr.newLines, 0, static_cast<long>(fr.newLines.size()));
        break;
      case OpKind::Delete:
        out += "--- a/" + shown + "\n+++ /dev/null\n";
        appendLines(out, '-', fr.origLines, 0, static_cast<long>(fr.origLines.size()));
        break;
      case OpKind::Update:
        out += "--- a/" + fr.Path + "\n+++ b/" + shown + "\n";
        writeUpdateDiff(out, fr);
        break;
    }
  }
  DiffText d;
  // The cut may end inside a line or a character; the tool's JSON writer
  // replaces a split character, so the answer stays valid.
  if (out.size() > kMaxDiffBytes) {
    out.resize(kMaxDiffBytes);
    d.truncated = true;
  }
  d.text = std::move(out);
  return d;
}

}  // namespace nuvra::patchengine
