/*
 * Pins the file form of the default record byte for byte. Checks that optional keys appear only
 * when set, with sorted tables and escaped <, & and >. Checks that normalize refills zero fields
 * while leaving booleans false, and that equality ignores only the workspace identifier.
 */
#include "config/config.h"

#include <gtest/gtest.h>

namespace nuvra::config {
namespace {

// Every key of a new file, in the order and form the file is written in.
constexpr const char* kDefaultText = R"({
  "port": 18765,
  "host": "127.0.0.1",
  "adminPort": 18766,
  "defaultEnabled": false,
  "workspaceRoot": "",
  "resourceRoot": "",
  "frp": {
    "serverAddr": "127.0.0.1",
    "serverPort": 7000,
    "token": "put-your-own-key-now",
    "proxyName": "web",
    "localPort": 18765,
    "customDomains": [],
    "locations": [],
    "tls": {
      "enable": true,
      "insecureSkipVerify": true
    },
    "tcpMux": true,
    "publicBaseURL": "",
    "idleTimeoutMinutes": 30
  },
  "lsp": {
    "servers": {}
  },
  "ripgrepPath": "",
  "dataDir": "data"
})";

// Any change to a default value, key name, field order or omit flag changes this text and fails
// the test.
TEST(Config, DefaultRecordInFileForm) { EXPECT_EQ(EncodeIndented(Default()), kDefaultText); }

// Each omitempty field is given a non-empty value here and must appear in the output; WorkspaceID
// must never appear.
TEST(Config, OptionalKeysAppearOnlyWhenSet) {
  Config c = Default();
  c.Workspaces = {"/w"};
  c.OutsideAccess = "deny";
  c.WorkspaceID = "not-stored";
  c.FRP.ProxyType = "tcp";
  c.FRP.RemotePort = 6000;
  c.FRP.TLS.ServerName = "tunnel.example";
  BridgeServerConfig b;
  b.Name = "b";
  b.Headers = {{"Z", "1"}, {"A", "<&>"}};
  b.Enabled = true;
  c.Bridge = {b};
  c.LSP.Servers["go"] = {"gopls", {}, {".go"}};
  std::string text = EncodeIndented(c);
  for (const char* want :
       {R"("workspaces": [)", R"("outsideAccess": "deny")", R"("proxyType": "tcp")",
        R"("remotePort": 6000)", R"("serverName": "tunnel.example")",
        // tables sorted, <>& escaped
        R"("headers": {
        "A": "\u003c\u0026\u003e",
        "Z": "1"
      })",
        R"("go": {
        "command": "gopls",
        "extensions": [
          ".go"
        ]
      })"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << "\nin\n" << text;
  }
  EXPECT_EQ(text.find("not-stored"), std::string::npos);
  EXPECT_EQ(text.find("\"url\""), std::string::npos);  // empty bridge keys left out
  // Both the bridge entry's Args and the "go" server's Args are empty and omitempty, so no "args"
  // key may appear anywhere.
  EXPECT_EQ(text.find("\"args\""), std::string::npos);
}

TEST(Config, NormalizeRefillsZeroKeysButNotBooleans) {
  Config c;  // all zero, as a file of zeros decodes
  // Aggregate order follows declaration: Name, URL, Headers, Enabled, Transport, Command, Args,
  // Env, Cwd. The empty Transport exercises the "http" fill.
  c.Bridge = {{" b1 ", " http://h/mcp ", {}, true, "", "  cmd ", {}, {}, " /tmp "}};
  c.normalize();
  Config want = Default();
  EXPECT_EQ(c.Port, want.Port);
  EXPECT_EQ(c.Host, want.Host);
  EXPECT_EQ(c.AdminPort, want.AdminPort);
  EXPECT_EQ(c.DataDir, "data");
  EXPECT_EQ(c.FRP.ServerAddr, "127.0.0.1");
  EXPECT_EQ(c.FRP.ServerPort, 7000);
  EXPECT_EQ(c.FRP.Token, "put-your-own-key-now");
  EXPECT_EQ(c.FRP.ProxyName, "web");
  EXPECT_EQ(c.FRP.LocalPort, 18765);
  EXPECT_EQ(c.FRP.IdleTimeoutMinutes, 30);
  // Default() sets these three true, so false here shows that normalize leaves booleans as
  // decoded.
  EXPECT_FALSE(c.FRP.TCPMux);
  EXPECT_FALSE(c.FRP.TLS.Enable);
  EXPECT_FALSE(c.FRP.TLS.InsecureSkipVerify);
  const auto& b = c.Bridge[0];
  EXPECT_EQ(b.Name, "b1");
  EXPECT_EQ(b.URL, "http://h/mcp");
  EXPECT_EQ(b.Command, "cmd");
  EXPECT_EQ(b.Cwd, "/tmp");
  EXPECT_EQ(b.Transport, "http");
}

TEST(Config, EqualityIgnoresTheWorkspaceIdentifierOnly) {
  Config a = Default(), b = Default();
  b.WorkspaceID = "x";
  EXPECT_TRUE(cfgEquals(a, b));
  // Adding a single empty server entry is enough to change the encoding.
  b.LSP.Servers["a"] = {};
  EXPECT_FALSE(cfgEquals(a, b));
}

}  // namespace
}  // namespace nuvra::config
