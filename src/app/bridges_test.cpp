/*
 * Tests the hub's bridge save and remove against a configuration file that starts with one bridge,
 * "Remote", which has a URL carrying credentials, two headers, one environment value and a
 * WorkspaceRoot chosen by the user. Each test calls SaveBridge or RemoveBridge and then decodes
 * c.json again through File(), so the assertions see what reached the disk rather than the hub's
 * in-memory record. Plain undoes secret protection so stored values can be compared with what was
 * submitted. A separate test checks how preserveBlankSecrets fills blanks and what form a redacted
 * status URL takes.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/app.h"
#include "app/test_support.h"
#include "base/files.h"
#include "config/file.h"
#include "secrets/protect.h"
#include "secrets/test_env.h"
#include "secrets/user_key.h"

namespace nuvra::app {
namespace {

using ::testing::HasSubstr;
using testing::HubFixture;

class BridgeOps : public HubFixture {
 public:
  // The configuration is written before NewHub so that the hub loads the Remote bridge when it is
  // created.
  void SetUp() override {
    HubFixture::SetUp();
    (void)base::files::MkdirAll(dir.Sub("own"));
    WriteConfig([&](config::Config& c) {
      c.WorkspaceRoot = dir.Sub("own");  // the user's own value, not the hub's override
      config::BridgeServerConfig b;
      b.Name = "Remote";
      b.URL = "https://u:p@h/x?k=v#f";
      b.Headers = {{"Authorization", "tok"}, {"X-Keep", "kept"}};
      b.Env = {{"E", "ev"}};
      b.Enabled = true;
      b.Transport = "http";
      c.Bridge = {b};
    });
    hub = NewHub();
  }

  // Decodes the file over config::Default(), so fields the file leaves out keep their default
  // values; it uses EXPECT rather than ASSERT because gtest's ASSERT cannot return from a function
  // that returns a value.
  config::Config File() {
    config::Config c = config::Default();
    auto text = base::files::ReadFile(dir.Sub("c.json"));
    EXPECT_TRUE(text);
    EXPECT_TRUE(config::DecodeOver(*text, c));
    return c;
  }

  // Gives the failure message in angle brackets instead of a value, so a mismatch shows why
  // unprotecting failed.
  static std::string Plain(const std::string& v) {
    auto p = secrets::UnprotectString(v);
    return p ? *p : "<" + p.error().message() + ">";
  }

  // Lives as long as the fixture, so the user key path that protection uses (see the key-folder
  // test) belongs to this test.
  secrets::testing::ScopedConfigHome home;
  std::unique_ptr<App> hub;
};

// " remote " is trimmed to "remote" and matches "Remote" ignoring case. The URL equals the
// redacted form of the stored one, so the stored URL is kept. Blank Authorization and E take their
// stored values; X-New has no stored value and stays "". X-Keep was not submitted and is dropped,
// because only submitted keys are carried over. The empty Transport defaults to "http".
TEST_F(BridgeOps, SaveKeepsWhatThePanelShowedBlankAndWritesOnlyTheBridgeList) {
  config::BridgeServerConfig b;
  b.Name = " remote ";  // letter case differs: replaces Remote, spelled anew
  b.URL = "https://REDACTED@h/x?REDACTED#REDACTED";
  b.Headers = {{"Authorization", ""}, {"X-New", ""}};
  b.Env = {{"E", ""}};
  b.Enabled = true;
  ASSERT_TRUE(hub->SaveBridge(b));
  auto c = File();
  ASSERT_EQ(c.Bridge.size(), 1u);
  const auto& got = c.Bridge[0];
  EXPECT_EQ(got.Name, "remote");
  EXPECT_EQ(got.URL, "https://u:p@h/x?k=v#f");
  EXPECT_EQ(got.Transport, "http");
  EXPECT_TRUE(secrets::IsProtected(got.Headers.at("Authorization")));
  EXPECT_EQ(Plain(got.Headers.at("Authorization")), "tok");
  EXPECT_EQ(got.Headers.at("X-New"), "");
  EXPECT_FALSE(got.Headers.contains("X-Keep"));
  EXPECT_EQ(Plain(got.Env.at("E")), "ev");
  EXPECT_EQ(c.WorkspaceRoot, dir.Sub("own"));
  // The reload after saving makes the new spelling visible in the record that is in force.
  EXPECT_EQ(hub->Config()->Get()->Bridge.at(0).Name, "remote");  // reloaded

  // A protected value comes back unchanged, not protected twice.
  const std::string stored = got.Headers.at("Authorization");
  // The URL is still the redacted form, so it maps to the stored URL again.
  b.Name = "remote";
  b.Headers = {{"Authorization", stored}};
  ASSERT_TRUE(hub->SaveBridge(b));
  EXPECT_EQ(File().Bridge.at(0).Headers.at("Authorization"), stored);
}

// Every case fails validation before the lock is taken or the file is read. A name of " " trims to
// empty. A command of " " trims to empty under "stdio". "STDIO" is compared case-sensitively, so
// it is treated as a URL transport. An empty transport becomes "http", and a URL of " " trims to
// empty.
TEST_F(BridgeOps, SaveRefusals) {
  struct Case {
    std::string name, url, transport, command, error;
  };
  const Case cases[] = {
      {" ", "http://h/", "http", "", "bridge name is required"},
      {"s", "", "stdio", " ", "bridge command is required for stdio transport"},
      {"s", "", "STDIO", "srv", "bridge url is required"},
      {"s", " ", "", "", "bridge url is required"},
  };
  auto before = *base::files::ReadFile(dir.Sub("c.json"));
  for (const auto& c : cases) {
    config::BridgeServerConfig b;
    b.Name = c.name;
    b.URL = c.url;
    b.Transport = c.transport;
    b.Command = c.command;
    auto st = hub->SaveBridge(b);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
  }
  // The bytes on disk are compared, so even rewriting the file unchanged would show up.
  EXPECT_EQ(*base::files::ReadFile(dir.Sub("c.json")), before);
}

// "local" matches nothing, so it is appended after Remote at index 1. TOKEN has no stored value to
// fill from and stays blank, while MODE is protected.
TEST_F(BridgeOps, NewBridgeKeepsBlankValuesBlank) {
  config::BridgeServerConfig b;
  b.Name = "local";
  b.Transport = "stdio";
  b.Command = " node ";
  b.Args = {"srv.js"};
  b.Cwd = " /tmp ";
  b.Env = {{"TOKEN", ""}, {"MODE", "x"}};
  ASSERT_TRUE(hub->SaveBridge(b));
  auto c = File();
  ASSERT_EQ(c.Bridge.size(), 2u);
  EXPECT_EQ(c.Bridge[1].Command, "node");
  EXPECT_EQ(c.Bridge[1].Env.at("TOKEN"), "");
  EXPECT_EQ(Plain(c.Bridge[1].Env.at("MODE")), "x");
}

// Protection fails before SaveFile is called, so the file keeps its old bytes. The error lists the
// keys that failed, and shows "[]" when no environment key failed.
TEST_F(BridgeOps, UnprotectableValuesLeaveTheFileUntouched) {
  // A key file that cannot be used: a folder where the key should be.
  ASSERT_TRUE(base::files::MkdirAll(secrets::UserKeyPath()));
  auto before = *base::files::ReadFile(dir.Sub("c.json"));
  config::BridgeServerConfig b;
  b.Name = "other";
  b.URL = "http://h/";
  b.Headers = {{"X-Token", "abc"}};
  auto st = hub->SaveBridge(b);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "bridge secret protection failed (headers: [X-Token], env: []); configuration was not saved");
  EXPECT_EQ(*base::files::ReadFile(dir.Sub("c.json")), before);
}

// The unknown name is quoted in the error. " REMOTE " is trimmed and matched ignoring case, and
// the user's WorkspaceRoot survives the rewrite.
TEST_F(BridgeOps, RemoveIgnoresCaseAndNamesAnUnknownBridge) {
  auto st = hub->RemoveBridge("nope");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bridge \"nope\" is not configured");
  ASSERT_TRUE(hub->RemoveBridge(" REMOTE "));
  auto c = File();
  EXPECT_TRUE(c.Bridge.empty());
  EXPECT_EQ(c.WorkspaceRoot, dir.Sub("own"));
}

TEST(PreserveBlankSecrets, FillsOnlyWhenBothTablesHaveEntries) {
  // a is blank and stored, so it becomes "old"; b is not blank, so it keeps "new"; c is blank but
  // not stored, so it stays "".
  EXPECT_EQ(preserveBlankSecrets({{"a", ""}, {"b", "new"}, {"c", ""}}, {{"a", "old"}, {"b", "old"}}),
            (std::map<std::string, std::string>{{"a", "old"}, {"b", "new"}, {"c", ""}}));
  // When the stored table is empty, the submitted table is returned as it came in.
  EXPECT_EQ(preserveBlankSecrets({{"a", ""}}, {}), (std::map<std::string, std::string>{{"a", ""}}));
  EXPECT_TRUE(preserveBlankSecrets({}, {{"a", "old"}}).empty());
  // The credentials, query and fragment are replaced; the scheme, host and path are kept.
  EXPECT_EQ(safeBridgeStatusURL("https://u:p@h/x?k=v#f"), "https://REDACTED@h/x?REDACTED#REDACTED");
}

}  // namespace
}  // namespace nuvra::app
