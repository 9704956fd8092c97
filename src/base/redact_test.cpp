#include "base/redact.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::base {
namespace {

TEST(Redact, KeysAndNestedValues) {
  auto v = *json::Parse(R"({
    "apiKey": "k", "nested": [{"Authorization": "Basic x", "keep": 1}],
    "tokens_used": 42, "config": {"password": {"deep": true}},
    "author": "Ann", "oauth_state": "s", "path": "a.txt", "session_id": "x",
    "db_password": {"a": 1}, "PASSWD": null, "Set-Cookie": "c", "private_key_pem": "d", "tok": "t"})");
  RedactSecrets(v);
  EXPECT_EQ(json::Write(json::SortedKeys(v)),
            R"({"PASSWD":"[REDACTED]","Set-Cookie":"[REDACTED]","apiKey":"[REDACTED]","author":"Ann",)"
            R"("config":{"password":"[REDACTED]"},"db_password":"[REDACTED]",)"
            R"("nested":[{"Authorization":"[REDACTED]","keep":1}],"oauth_state":"[REDACTED]",)"
            R"("path":"a.txt","private_key_pem":"[REDACTED]","session_id":"[REDACTED]","tok":"t",)"
            R"("tokens_used":"[REDACTED]"})");
}

TEST(Redact, SecretsInsideTexts) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"curl -H 'Authorization: Bearer abc.DEF-123' x", "curl -H 'Authorization: Bearer [REDACTED]' x"},
      {"git clone https://bob:hunter2@example.com/r.git", "git clone https://bob:[REDACTED]@example.com/r.git"},
      {"https://example.com/a@b", "https://example.com/a@b"},
      {"https://user@example.com/", "https://user@example.com/"},
      {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----\nafter",
       "key:\n[REDACTED PEM BLOCK]\nafter"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nabc", "[REDACTED PEM BLOCK]"},
      {"bearer abc and BEARER def", "bearer [REDACTED] and BEARER [REDACTED]"},
      {"postgres://:pw@db:5432/x and ftp://bob:hunter2@host",
       "postgres://:[REDACTED]@db:5432/x and ftp://bob:[REDACTED]@host"},
      {"mail bob@example.com from https://example.com/a@b",
       "mail bob@example.com from https://example.com/a@b"},
      // A known over-match, harmless in a log line.
      {"the bearer of bad news", "the bearer [REDACTED] bad news"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecretText(c.in), c.out) << c.in;
  boost::json::value arr = boost::json::array{"Bearer t0k", 1};
  RedactSecrets(arr);
  EXPECT_EQ(json::Write(arr), R"(["Bearer [REDACTED]",1])");
}

TEST(Redact, DeepValuesAreCutNotOverflowed) {
  // {"a":{"a":...{"token":"t"}}}, deeper than any walk goes, built without
  // recursion.
  boost::json::value v = boost::json::object{{"token", "t"}, {"url", "https://u:pw@h"}};
  for (int i = 0; i < 10000; ++i) {
    boost::json::object o;
    o["a"] = std::move(v);
    v = std::move(o);
  }
  RedactSecrets(v);
  const boost::json::value* p = &v;
  int levels = 0;
  while (p->is_object()) {
    p = &p->get_object().at("a");
    ++levels;
  }
  EXPECT_EQ(levels, json::kMaxWalkDepth);
  EXPECT_EQ(p->as_string(), kRedacted);

  boost::json::value shallow = boost::json::object{{"token", "t"}, {"url", "https://u:pw@h"}};
  for (int i = 0; i < json::kMaxDepth; ++i) {
    boost::json::array a;
    a.push_back(std::move(shallow));
    shallow = std::move(a);
  }
  RedactSecrets(shallow);
  EXPECT_NE(json::Write(shallow).find(R"({"token":"[REDACTED]","url":"https://u:[REDACTED]@h"})"), std::string::npos);
}

}  // namespace
}  // namespace nuvra::base
