// The workspace routes and the workspace memory routes. Every change goes
// through the hub, which keeps the registry, the running servers and the
// tunnel routes in step; the panel never touches the registry itself.
#include <optional>
#include <vector>

#include <boost/describe.hpp>

#include "base/strings.h"
#include "memory/store.h"
#include "panel/frame.h"
#include "panel/routes.h"

namespace nuvra::panel {

namespace {

struct addRequest {
  std::string root;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(addRequest, (), (root, name))

struct toggleRequest {
  // Optional so that a missing value can mean "flip the current state", while a present one sets
  // it.
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(toggleRequest, (), (enabled))

struct pinRequest {
  // Optional so that a missing value can be told apart from false and rejected.
  std::optional<bool> pinned;
};
BOOST_DESCRIBE_STRUCT(pinRequest, (), (pinned))

struct reorderRequest {
  std::vector<std::string> ids;
};
BOOST_DESCRIBE_STRUCT(reorderRequest, (), (ids))

struct updateRequest {
  // Only the fields present are changed. A present but empty root is rejected, while an empty name
  // or outsideAccess is passed on to the hub.
  std::optional<std::string> root;
  std::optional<std::string> name;
  std::optional<std::string> outsideAccess;
};
BOOST_DESCRIBE_STRUCT(updateRequest, (), (root, name, outsideAccess))

struct memoryDeleteRequest {
  std::string entryId;
};
BOOST_DESCRIBE_STRUCT(memoryDeleteRequest, (), (entryId))

struct memoryEnabledRequest {
  std::optional<bool> enabled;
};
BOOST_DESCRIBE_STRUCT(memoryEnabledRequest, (), (enabled))

struct memoryClearRequest {
  // Defaults to false, so a body that does not set confirm to true is refused.
  bool confirm = false;
};
BOOST_DESCRIBE_STRUCT(memoryClearRequest, (), (confirm))

// A registry that cannot be locked, read or written is the server's
// failure; anything else is about the request.
void writeHubError(httpx::ResponseWriter& w, const base::Error& err) {
  // Only errors marked workspace::kStorageFailed become 500; every other hub error becomes 400,
  // with the hub's message as the text.
  writeError(w, err.Is(workspace::kStorageFailed) ? 500 : 400, err.message());
}

// Opens the workspace's memory store: the registered row with a root, then
// the store of the hub's current data folder. Opened afresh per request.
base::Result<memory::Store> workspaceMemoryStore(const app::App& hub, std::string_view id) {
  // A row without a non-empty string root is reported as not registered, so the memory routes
  // never open a store for a rootless row.
  auto row = workspaceSnapshotByID(hub, id);
  const bj::value* root = row.if_contains("root");
  if (!root || !root->is_string() || root->as_string().empty())
    return base::Fail(notRegistered(id));
  // With no configuration loaded, the data folder is an empty string.
  auto c = hub.Config()->Get();
  return memory::NewScoped(c ? c->DataDir : std::string(), id, std::string(root->as_string()));
}

}  // namespace

void serveAddWorkspace(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view) {
  addRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "root is required");
  // This check does not trim, unlike most handlers here, so a root made of spaces reaches the hub.
  if (req.root.empty()) return writeError(w, 400, "root is required");
  auto entry = env.hub.AddWorkspaceNamed(req.root, req.name);
  if (!entry) return writeHubError(w, entry.error());
  // The reply re-reads the row by the new entry's ID instead of echoing entry, so it shows the row
  // as the hub now reports it.
  writeJSON(w, bj::object{{"ok", true}, {"workspace", workspaceSnapshotByID(env.hub, entry->ID)}});
}

void serveRemoveWorkspace(Env& env, httpx::Request&, httpx::ResponseWriter& w,
                          std::string_view id) {
  if (auto st = env.hub.RemoveWorkspace(std::string(id)); !st)
    return writeHubError(w, st.error());
  writeJSON(w, bj::object{{"ok", true}});
}

void serveToggleWorkspace(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                          std::string_view id) {
  toggleRequest req;
  if (auto st = decodeOptionalJSON(r, req); !st) return writeDecodeError(w, st.error());
  bool target;
  if (req.enabled) {
    target = *req.enabled;
  } else {
    // Without enabled, the handler reads the current state and inverts it. An unknown id answers
    // 404 here, before any change is made.
    auto current = workspaceEnabledByID(env.hub, id);
    if (!current) return writeError(w, 404, current.error().message());
    target = !*current;
  }
  if (auto st = env.hub.SetWorkspaceEnabled(std::string(id), target); !st)
    return writeHubError(w, st.error());
  // The reply echoes the state that was asked for, not a fresh read from the hub.
  writeJSON(w, bj::object{{"enabled", target}, {"ok", true}});
}

void servePinWorkspace(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                       std::string_view id) {
  pinRequest req;
  if (auto st = decodeOptionalJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "pinned is required");
  // A body that decodes but lacks pinned is still a 400.
  if (!req.pinned) return writeError(w, 400, "pinned is required");
  if (auto st = env.hub.SetWorkspacePinned(std::string(id), *req.pinned); !st)
    return writeHubError(w, st.error());
  writeJSON(w, bj::object{{"ok", true}, {"pinned", *req.pinned}});
}

void serveReorderWorkspaces(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                            std::string_view) {
  reorderRequest req;
  if (auto st = decodeRequestJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "ids is required");
  // The ids go to the hub unchecked; an empty list, a duplicate or an unknown id is for the hub to
  // reject.
  if (auto st = env.hub.ReorderWorkspaces(req.ids); !st) return writeHubError(w, st.error());
  writeJSON(w, bj::object{{"ok", true}});
}

void serveOpenWorkspace(Env& env, httpx::Request&, httpx::ResponseWriter& w,
                        std::string_view id) {
  auto root = env.hub.OpenWorkspaceFolder(std::string(id));
  if (!root) return writeHubError(w, root.error());
  writeJSON(w, bj::object{{"ok", true}, {"root", *root}});
}

void serveUpdateWorkspace(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                          std::string_view id) {
  updateRequest req;
  constexpr std::string_view kRequired = "root, name or outsideAccess is required";
  if (auto st = decodeRequestJSON(r, req); !st) return writeDecodeError(w, st.error(), kRequired);
  // At least one of the three fields must be present; an empty object {} is refused before any
  // update is made.
  if (!req.root && !req.name && !req.outsideAccess) return writeError(w, 400, kRequired);
  const std::string wid(id);
  // Each step is its own registry update; a failure keeps the earlier ones.
  if (req.name)
    if (auto st = env.hub.SetWorkspaceName(wid, *req.name); !st)
      return writeHubError(w, st.error());
  if (req.root) {
    // Because the name is saved first, {"name":"x","root":""} renames the workspace and then
    // answers 400 for the root.
    if (req.root->empty()) return writeError(w, 400, "root cannot be empty");
    if (auto st = env.hub.SetWorkspaceRoot(wid, *req.root); !st)
      return writeHubError(w, st.error());
  }
  if (req.outsideAccess)
    if (auto st = env.hub.SetWorkspaceOutsideAccess(wid, *req.outsideAccess); !st)
      return writeHubError(w, st.error());
  // The reply reads the row afresh, so it reflects every step that was applied.
  writeJSON(w, bj::object{{"ok", true}, {"workspace", workspaceSnapshotByID(env.hub, id)}});
}

void serveMemory(Env& env, httpx::Request& r, httpx::ResponseWriter& w, std::string_view id) {
  auto store = workspaceMemoryStore(env.hub, id);
  // Any failure to open the store, including one inside memory::NewScoped, is answered 404.
  if (!store) return writeError(w, 404, store.error().message());
  auto status = store->Status();
  if (!status) return writeError(w, 500, status.error().message());
  // The query is trimmed. An empty result lists entries, a non-empty one searches, and both stop
  // at 100 entries. count comes from Status, so it can exceed the number of entries returned.
  const std::string q(base::TrimSpace(queryValue(r.raw_query, "q")));
  auto entries = q.empty() ? store->List(100) : store->Search(q, 100);
  if (!entries) return writeError(w, 500, entries.error().message());
  writeJSON(w, bj::object{{"count", status->Entries},
                          {"enabled", status->Enabled},
                          {"entries", memory::EntriesJSON(*entries)},
                          {"query", q}});
}

void serveMemoryDelete(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                       std::string_view id) {
  memoryDeleteRequest req;
  if (auto st = decodeSingleJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "entryId is required");
  // The blank check trims, but Delete receives the id as sent, spaces included.
  if (base::TrimSpace(req.entryId).empty()) return writeError(w, 400, "entryId is required");
  auto store = workspaceMemoryStore(env.hub, id);
  if (!store) return writeError(w, 404, store.error().message());
  if (auto st = store->Delete(req.entryId); !st)
    return writeError(w, st.error().Is(memory::ErrEntryNotFound) ? 404 : 500, st.error().message());
  writeJSON(w, bj::object{{"deleted", req.entryId}, {"ok", true}});
}

void serveMemoryEnabled(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                        std::string_view id) {
  memoryEnabledRequest req;
  if (auto st = decodeSingleJSON(r, req); !st)
    return writeDecodeError(w, st.error(), "enabled is required");
  // A body that decodes but lacks enabled is a 400, and false is accepted as a real value.
  if (!req.enabled) return writeError(w, 400, "enabled is required");
  auto store = workspaceMemoryStore(env.hub, id);
  if (!store) return writeError(w, 404, store.error().message());
  if (auto st = store->SetEnabled(*req.enabled); !st)
    return writeError(w, 500, st.error().message());
  writeJSON(w, bj::object{{"enabled", *req.enabled}, {"ok", true}});
}

void serveMemoryClear(Env& env, httpx::Request& r, httpx::ResponseWriter& w,
                      std::string_view id) {
  memoryClearRequest req;
  constexpr std::string_view kConfirm = "confirm=true is required to clear memory history";
  if (auto st = decodeSingleJSON(r, req); !st) return writeDecodeError(w, st.error(), kConfirm);
  // Clearing removes the workspace's memory history, so anything but an explicit confirm of true
  // is refused before the store is opened.
  if (!req.confirm) return writeError(w, 400, kConfirm);
  auto store = workspaceMemoryStore(env.hub, id);
  if (!store) return writeError(w, 404, store.error().message());
  auto cleared = store->Clear();
  if (!cleared) return writeError(w, 500, cleared.error().message());
  // The reply passes on whatever Clear returned as the cleared value.
  writeJSON(w, bj::object{{"cleared", *cleared}, {"ok", true}});
}

}  // namespace nuvra::panel
