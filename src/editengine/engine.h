// The safe-edit engine: guards one line-range replacement. The caller hands
// Execute the file's text before the edit, an operation that writes the new
// text, and the request; the engine refuses declarations pasted into an
// expression, lets the write happen, scores the risk, runs the validators and,
// when it refuses the change after the write, puts the old bytes back unless
// someone changed the file in the meantime.
//
// Thread contract: an Engine serves one edit from one caller. It takes no
// lock of its own beyond the snapshot table's; the caller serialises edits to
// a file (process-wide write lock and per-path edit lock).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "editengine/validators.h"

namespace nuvra::editengine {

// The rollback found the file no longer holding what the edit wrote.
inline constexpr base::ErrorKind kFileChangedAfterEdit{"file changed after edit"};

struct FileSnapshot {
  std::string FilePath;
  std::string Content;  // the text before the edit
  std::chrono::system_clock::time_point CreatedAt;
};

// Snapshots by path. Thread-safe.
class SnapshotManager {
 public:
  SnapshotManager() = default;
  SnapshotManager(const SnapshotManager&) = delete;
  SnapshotManager& operator=(const SnapshotManager&) = delete;

  // Stores a snapshot taken now under path (replacing an earlier one) and
  // returns it; the content is held once, shared by the table and the caller.
  std::shared_ptr<const FileSnapshot> Create(std::string path, std::string content);

 private:
  std::mutex mu;
  std::map<std::string, std::shared_ptr<const FileSnapshot>> snapshots;  // guarded by mu
};

struct EditRequest {
  // The file the write replaces. An absolute path is the rollback target
  // itself; a relative one is resolved against WorkspaceRoot.
  std::string FilePath;
  std::string WorkspaceRoot;
  // The replacement snippet as the caller received it.
  std::string NewContent;
};

// JSON: level, safe, requiresConfirmation, warnings (null when none), source.
struct RiskResult {
  std::string Level;  // "Low", "Medium" or "High"
  bool Safe = true;
  bool RequiresConfirmation = false;
  std::vector<std::string> Warnings;  // in the order the checks ran
  std::string Source;
};

struct RollbackResult {
  bool Executed = false;
  bool Success = false;
  std::string Error;
};

struct EditOutcome {
  bool Success = false;
  std::string FilePath;
  std::vector<ValidationResult> Validations;  // empty after any failure
  std::optional<RiskResult> Risk;              // none after any failure
  std::optional<RollbackResult> Rollback;      // present when one was attempted
  // After a success: how the identifiers changed from the old text to the
  // written one, worked out for the checks and kept for the change summary.
  std::optional<IdentifierDiff> Identifiers;
  std::string Error;                           // empty on success
};

// Writes the new file and returns the text it wrote. On failure it must
// leave the file untouched: the engine does not roll back a failed write.
using WriteOperation = std::function<base::Result<std::string>()>;

class Engine {
 public:
  Engine() = default;
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Never fails itself: every failure is in the outcome.
  EditOutcome Execute(std::string_view old_text, const WriteOperation& write,
                      const EditRequest& req);

 private:
  SnapshotManager snapshots_;
};

// An engine with a new, empty snapshot table.
inline std::unique_ptr<Engine> NewEngine() { return std::make_unique<Engine>(); }

// Refuses a snippet that declares something at statement level and also puts
// a declaration keyword directly inside a call's parentheses or an arrow
// function's block body. Returns (ok, message); the message is empty when ok.
std::pair<bool, std::string> GuardMutation(std::string_view snippet);

RiskResult AnalyzeChangeRisk(std::string_view old_text, std::string_view new_text);
RiskResult AnalyzeChangeRisk(const EditTexts& texts);

// The validators that apply to path, in their fixed order, ending with the
// "compiler-check" entry. `previous` is the text before the edit.
std::vector<ValidationResult> ValidatePipeline(std::string_view path, std::string_view text,
                                               std::optional<std::string_view> previous);
// The same with the previous text, over views computed once.
std::vector<ValidationResult> ValidatePipeline(std::string_view path, const EditTexts& texts);

// Writes the snapshot back through a flushed ".edit-rollback-*.tmp" file and
// one rename, keeping the target's permission bits, but only while the target
// still holds exactly `written`; otherwise fails with kFileChangedAfterEdit.
base::Status restoreIfUnchanged(const FileSnapshot& snapshot, std::string_view workspace_root,
                                std::string_view written);

// The path a rollback writes to.
std::string resolveRollbackPath(std::string_view file_path, std::string_view workspace_root);

// Helpers of the risk score, exposed for tests.
int countLines(std::string_view text);
bool hasBalancedBrackets(std::string_view stripped);
bool hasDuplicateDeclarationsAnyScope(std::string_view text);

}  // namespace nuvra::editengine
