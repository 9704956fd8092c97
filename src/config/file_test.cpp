/*
 * Tests loading table by table against real files in a temporary folder. Covered cases: defaults
 * filling missing keys, range and type errors with exact messages, case-insensitive keys with
 * exact-key precedence, null handling, root checks and the root override. The save tests run with
 * a scoped config home for the protection calls. They use the fault hook to fail each file step in
 * turn, checking that the old contents and the folder listing stay unchanged.
 */
#include "config/file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "base/files.h"
#include "base/test_util.h"
#include "secrets/protect.h"
#include "secrets/test_env.h"

namespace nuvra::config {
namespace {

namespace files = base::files;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ConfigFileTest : public ::testing::Test {
 protected:
  // Every case overwrites the same c.json, so the cases run one after another on one path.
  std::string Write(const std::string& text) {
    EXPECT_TRUE(files::WriteFile(path_, text));
    return path_;
  }
  base::testing::TempDir dir_;
  std::string path_ = dir_.Sub("c.json");
};

TEST_F(ConfigFileTest, LoadTable) {
  const std::string real = dir_.Sub("real");
  ASSERT_TRUE(files::MkdirAll(real));
  // A case with a check expects success and runs the check; a null check expects failure with
  // exactly `error`.
  struct Case {
    Case(std::string n, std::string t, std::function<void(const Config&)> c, std::string e = "")
        : name(std::move(n)), text(std::move(t)), check(std::move(c)), error(std::move(e)) {}
    std::string name, text;
    std::function<void(const Config&)> check;  // null: expect `error`
    std::string error;
  } cases[] = {
      {"only port, rest from defaults", R"({"port": 20000})",
       [&](const Config& c) {
         Config want = Default();
         want.Port = 20000;
         // The relative default "data" resolves against the temporary folder, so the expected
         // record needs that absolute path.
         want.DataDir = dir_.Sub("data");
         EXPECT_TRUE(cfgEquals(c, want)) << EncodeIndented(c);
       }},
      {"port 0 is the default", R"({"port": 0})",
       [](const Config& c) { EXPECT_EQ(c.Port, 18765); }},
      {"port 80", R"({"port": 80})", nullptr, "port must be between 1024 and 65535, got 80"},
      {"port 65536", R"({"port": 65536})", nullptr,
       "port must be between 1024 and 65535, got 65536"},
      {"string port", R"({"port": "20000"})", nullptr,
       "parse config " + path_ + ": cannot decode port: expected integer, got string"},
      {"key in other case", R"({"Port": 20001, "HOST": "0.0.0.0"})",
       [](const Config& c) {
         EXPECT_EQ(c.Port, 20001);
         EXPECT_EQ(c.Host, "0.0.0.0");
       }},
      {"exact key wins, after", R"({"Port": 20001, "port": 20000})",
       [](const Config& c) { EXPECT_EQ(c.Port, 20000); }},
      {"exact key wins, before", R"({"port": 20000, "Port": 20001})",
       [](const Config& c) { EXPECT_EQ(c.Port, 20000); }},
      {"exact key wins in nested records",
       R"({"frp": {"serverPort": 7001, "ServerPort": 7002, "TLS": {"Enable": false}}})",
       [](const Config& c) {
         EXPECT_EQ(c.FRP.ServerPort, 7001);
         EXPECT_FALSE(c.FRP.TLS.Enable);
       }},
      {"unknown keys ignored", R"({"nope": {"x": 1}, "adminPort": 19000})",
       [](const Config& c) { EXPECT_EQ(c.AdminPort, 19000); }},
      {"null lists and tables are empty",
       R"({"workspaces": null, "bridge": null, "frp": {"customDomains": null, "locations": null},
           "lsp": {"servers": null}})",
       [](const Config& c) {
         EXPECT_TRUE(c.Workspaces.empty());
         EXPECT_TRUE(c.Bridge.empty());
         EXPECT_TRUE(c.FRP.CustomDomains.empty());
         EXPECT_TRUE(c.LSP.Servers.empty());
         EXPECT_EQ(c.FRP.Token, "put-your-own-key-now");
       }},
      {"tcpMux false alone", R"({"frp": {"tcpMux": false}})",
       [&](const Config& c) {
         Config want = Default();
         want.FRP.TCPMux = false;
         want.DataDir = dir_.Sub("data");
         EXPECT_TRUE(cfgEquals(c, want)) << EncodeIndented(c);
       }},
      {"bridge trimmed, transport http", R"({"bridge": [{"name": " b1 ", "url": " http://h "}]})",
       [](const Config& c) {
         ASSERT_EQ(c.Bridge.size(), 1u);
         EXPECT_EQ(c.Bridge[0].Name, "b1");
         EXPECT_EQ(c.Bridge[0].URL, "http://h");
         EXPECT_EQ(c.Bridge[0].Transport, "http");
         EXPECT_FALSE(c.Bridge[0].Enabled);
       }},
      {"missing workspace folder", R"({"workspaces": ["", "missing-folder"]})", nullptr,
       R"(workspaces[1] "missing-folder" is not an existing directory)"},
      {"workspace folders made absolute", R"({"workspaces": [")" + real + R"(/./"]})",
       [&](const Config& c) { EXPECT_THAT(c.Workspaces, ElementsAre(real)); }},
      {"missing workspaceRoot", R"({"workspaceRoot": "/no/such/root"})", nullptr,
       R"(workspaceRoot "/no/such/root" is not an existing directory)"},
      {"workspaceRoot that is a file", R"({"workspaceRoot": ")" + path_ + R"("})", nullptr,
       "workspaceRoot \"" + path_ + "\" is not an existing directory"},
      {"JSON null is the defaults", "null",
       [&](const Config& c) {
         Config want = Default();
         want.DataDir = dir_.Sub("data");
         EXPECT_TRUE(cfgEquals(c, want)) << EncodeIndented(c);
       }},
      {"array", "[]", nullptr,
       "parse config " + path_ + ": cannot decode value: expected object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    auto got = loadFile(path_, "");
    if (c.check) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      c.check(*got);
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.error);
    }
  }
}

TEST_F(ConfigFileTest, LoadErrorsNameTheFile) {
  auto missing = loadFile(path_, "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(),
            "read config " + path_ + ": open " + path_ + ": no such file or directory");
  // The read error keeps its cause through the wrap, so Is(kNotExist) still matches.
  EXPECT_TRUE(missing.error().Is(base::kNotExist));

  Write("{\"port\": ");
  auto bad = loadFile(path_, "");
  ASSERT_FALSE(bad.has_value());
  EXPECT_THAT(bad.error().message(), StartsWith("parse config " + path_ + ": "));
}

TEST_F(ConfigFileTest, OverrideReplacesTheStoredRoot) {
  Write(R"({"workspaceRoot": "/no/such/root"})");
  // The override is used even though the stored root does not exist, because it replaces the root
  // before validation.
  auto got = loadFile(path_, dir_.path());
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(got->WorkspaceRoot, dir_.path());
}

class SaveFileTest : public ConfigFileTest {
 protected:
  // Every save test runs with this scoped home in place, since saving calls the protection layer.
  secrets::testing::ScopedConfigHome home_;
};

TEST_F(SaveFileTest, WritesPrivateFileWithProtectedToken) {
  Config c = Default();
  c.FRP.Token = "my-token";
  ASSERT_TRUE(SaveFile(path_, c));
  EXPECT_EQ(c.FRP.Token, "my-token");  // the caller's record stays plain
  // Only c.json remains, so the temporary file was renamed away.
  EXPECT_THAT(dir_.List(), ElementsAre("c.json"));

  struct stat st {};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mode is masked to its permission bits and must be owner read and write only.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  std::string text = files::ReadFile(path_).value();
  EXPECT_EQ(text.find("my-token"), std::string::npos);
  // The file form ends without a newline.
  EXPECT_NE(text.back(), '\n');
  auto back = loadFile(path_, "");
  ASSERT_TRUE(back.has_value()) << back.error().message();
  ASSERT_TRUE(secrets::IsProtected(back->FRP.Token));
  EXPECT_EQ(secrets::UnprotectString(back->FRP.Token).value(), "my-token");
  // Protection output cannot be predicted, so the expected text is the caller's record with the
  // stored protected token swapped in.
  Config expect = c;
  expect.FRP.Token = back->FRP.Token;
  EXPECT_EQ(text, EncodeIndented(expect));
}

TEST_F(SaveFileTest, ProtectedTokenIsStoredAsItIs) {
  Config c = Default();
  c.FRP.Token = secrets::ProtectString("t").value();
  ASSERT_TRUE(SaveFile(path_, c));
  EXPECT_EQ(files::ReadFile(path_).value(), EncodeIndented(c));
}

TEST_F(SaveFileTest, FailedStepsLeaveTargetAndNoTemporaryFile) {
  Write("old contents");
  Config c = Default();
  c.FRP.Token = "";  // no protection needed: only the file steps can fail
  struct Case {
    files::Op op;
    std::string want_prefix;
  } cases[] = {
      {files::Op::Create, "create temporary config file: open "},
      {files::Op::Chmod, "set temporary config permissions: chmod "},
      {files::Op::Write, "write temporary config file: write "},
      {files::Op::Sync, "sync temporary config file: sync "},
      {files::Op::Close, "close temporary config file: close "},
      {files::Op::Rename, "replace config file: rename "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(files::OpName(tc.op));
    base::files::ScopedFaultHook hook([&](files::Op op, const std::string& p) {
      // Only paths containing "/.config-", meaning the temporary file, get ENOSPC. The rename case
      // shows the temporary file is removed even when the last step fails.
      return op == tc.op && p.find("/.config-") != std::string::npos ? ENOSPC : 0;
    });
    auto st = SaveFile(path_, c);
    ASSERT_FALSE(st.has_value());
    EXPECT_THAT(st.error().message(), StartsWith(tc.want_prefix));
    EXPECT_THAT(st.error().message(), HasSubstr("no space left on device"));
    // ENOSPC stays recognisable as kNoSpace through every wrap.
    EXPECT_TRUE(st.error().Is(base::kNoSpace));
    EXPECT_EQ(files::ReadFile(path_).value(), "old contents");
    EXPECT_THAT(dir_.List(), ElementsAre("c.json"));
  }
}

TEST_F(SaveFileTest, TokenThatCannotBeProtectedWritesNothing) {
  Write("old contents");
  Config c = Default();  // the placeholder token is plain
  base::files::ScopedFaultHook hook(
      [](files::Op op, const std::string&) { return op == files::Op::Mkdir ? EACCES : 0; });
  auto st = SaveFile(path_, c);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), StartsWith("dpapi protect: "));
  EXPECT_EQ(files::ReadFile(path_).value(), "old contents");
  EXPECT_THAT(dir_.List(), ElementsAre("c.json"));
}

}  // namespace
}  // namespace nuvra::config
