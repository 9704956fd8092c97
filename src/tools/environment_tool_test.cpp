/*
 * Tests the environment tool with fake node and npm scripts placed in a temporary bin folder on
 * PATH, which the fixture saves in SetUp and restores in TearDown. One case checks that npm runs
 * once however many callers race, that node is looked up again on every call, and the keys, nulls
 * and PATH entries of the JSON report.
 */
#include <cstdlib>
#include <filesystem>
#include <future>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "base/files.h"
#include "base/test_util.h"
#include "tools/bash_tool.h"

namespace nuvra::tools {
namespace {

namespace files = base::files;

class EnvironmentToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // An unset PATH is saved as "", so TearDown leaves PATH set but empty.
    old_path = getenv("PATH") ? getenv("PATH") : "";
    bin = dir.Sub("bin");
    ASSERT_TRUE(files::MkdirAll(bin));
  }
  void TearDown() override { setenv("PATH", old_path.c_str(), 1); }
  void Fake(const std::string& name, const std::string& body) {
    ASSERT_TRUE(files::WriteFile(bin + "/" + name, "#!/bin/sh\n" + body + "\n", 0755));
  }
  base::testing::TempDir dir;
  std::string old_path, bin;
};

TEST_F(EnvironmentToolTest, KeysPathAndVersions) {
  // npm runs once, whoever asks first and however many ask at once.
  const std::string count = dir.Sub("npm-runs");
  // Each run appends a line to the count file; the sleep keeps the first run going while the other
  // threads arrive, and the padded output tests trimming.
  Fake("npm", "echo run >> " + count + "; sleep 0.2; echo ' 10.1.0 '");
  // /usr/bin and /bin let the script's sh and sleep be found.
  setenv("PATH", (bin + ":/usr/bin:/bin:").c_str(), 1);
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 4; ++i) calls.push_back(std::async(std::launch::async, [] { return npmVersion(); }));
  for (auto& c : calls) EXPECT_EQ(c.get(), "10.1.0");
  // One line means exactly one run.
  EXPECT_EQ(*files::ReadFile(count), "run\n");
  std::filesystem::remove(bin + "/npm");
  EXPECT_EQ(npmVersion(), "10.1.0");

  // node is asked afresh: one placed later into a PATH folder is found.
  setenv("PATH", (bin + ":").c_str(), 1);
  EXPECT_EQ(nodeVersion(), "unknown");
  Fake("node", "echo v20.0.0");
  EXPECT_EQ(nodeVersion(), "v20.0.0");
  // A failing exit reads as "unknown".
  Fake("node", "exit 1");
  EXPECT_EQ(nodeVersion(), "unknown");

  Deps deps;  // no configuration: no workspace
  unsetenv("ComSpec");
  const std::string text = environmentInfoText(deps);
  auto v = boost::json::parse(text).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : v) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"arch", "comspec", "cwd", "nodeVersion", "npmVersion", "path", "platform",
                                            "runtime", "shell", "workspaceCwd"}));
  std::vector<std::string> shellKeys;
  for (const auto& kv : v.at("shell").as_object()) shellKeys.emplace_back(kv.key());
  EXPECT_EQ(shellKeys, (std::vector<std::string>{"available", "candidates", "resolved"}));
  EXPECT_TRUE(v.at("comspec").is_null());
  EXPECT_TRUE(v.at("workspaceCwd").is_null());
  EXPECT_EQ(v.at("platform").as_string(), "linux");
  EXPECT_TRUE(v.at("arch").as_string() == "amd64" || v.at("arch").as_string() == "arm64");
  EXPECT_EQ(v.at("path"), (boost::json::array{bin, ""}));  // the trailing ":" gives an empty entry
  // The report is indented by two spaces and begins with the arch key.
  EXPECT_TRUE(text.starts_with("{\n  \"arch\": "));

  unsetenv("PATH");
  auto empty = boost::json::parse(environmentInfoText(deps)).as_object();
  EXPECT_EQ(empty.at("path"), (boost::json::array{""}));
  EXPECT_EQ(empty.at("nodeVersion").as_string(), "unknown");
}

}  // namespace
}  // namespace nuvra::tools
