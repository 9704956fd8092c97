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

// Every rule in every letter case, at the start, the middle and the end of a
// key, and keys past any small buffer, each as a member at three places:
// top level, nested in an object, inside an array.
TEST(Redact, SecretKeysInAnyCaseAndPlace) {
  const std::string longPad(300, 'x');
  struct Case {
    std::string key;
    bool secret;
  } cases[] = {
      {"password", true},      {"PASSWORD", true},      {"dbPassWord", true},     {"passwd_file", true},
      {"PASSWD", true},        {"mySecret", true},      {"SECRET_KEY", true},     {"access_token", true},
      {"ACCESS_TOKEN", true},  {"Credentials", true},   {"API_KEY", true},        {"x_Api_Key", true},
      {"ApiKey", true},        {"APIKEY", true},        {"AUTHORIZATION", true},  {"Cookie", true},
      {"set-COOKIE", true},    {"PRIVATE_KEY", true},   {"Private_Key_Pem", true}, {"SessionID", true},
      {"SESSION", true},       {"auth", true},          {"AUTH", true},           {"OAuth", true},
      {"x_Auth_Header", true}, {"autho", true},         {"AUTHOR_auth", true},    {"authAuthor", true},
      {longPad + "Token", true}, {"Token" + longPad, true}, {longPad + "AuTh", true},
      {"author", false},       {"AUTHOR", false},       {"Authority", false},     {"coAuthors", false},
      {"path", false},         {"tok", false},          {"pass", false},          {"", false},
      {longPad, false},        {longPad + "Author", false}, {"x-api-key", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key.size() > 40 ? c.key.substr(c.key.size() - 40) : c.key);
    EXPECT_EQ(IsSecretKey(c.key), c.secret);
    boost::json::value v = boost::json::object{
        {c.key, "v"},
        {"outer", boost::json::object{{"inner", boost::json::object{{c.key, boost::json::array{1, 2}}}}}},
        {"list", boost::json::array{boost::json::object{{c.key, 7}}, "plain"}},
    };
    RedactSecrets(v);
    const auto& o = v.get_object();
    const boost::json::value want_top = c.secret ? boost::json::value(kRedacted) : boost::json::value("v");
    const boost::json::value want_nested =
        c.secret ? boost::json::value(kRedacted) : boost::json::value(boost::json::array{1, 2});
    const boost::json::value want_listed = c.secret ? boost::json::value(kRedacted) : boost::json::value(7);
    EXPECT_EQ(o.at(c.key), want_top);
    EXPECT_EQ(o.at("outer").at("inner").at(c.key), want_nested);
    EXPECT_EQ(o.at("list").at(0).at(c.key), want_listed);
    EXPECT_EQ(o.at("list").at(1), boost::json::value("plain"));
  }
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
      {"BeArEr abc", "BeArEr [REDACTED]"},
      {"x bEARER", "x bEARER"},
      {"postgres://:pw@db:5432/x and ftp://bob:hunter2@host",
       "postgres://:[REDACTED]@db:5432/x and ftp://bob:[REDACTED]@host"},
      {"mail bob@example.com from https://example.com/a@b",
       "mail bob@example.com from https://example.com/a@b"},
      // A known over-match, harmless in a log line.
      {"the bearer of bad news", "the bearer [REDACTED] bad news"},
      {"plain text", "plain text"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecretText(c.in), c.out) << c.in;
  boost::json::value arr = boost::json::array{"Bearer t0k", 1, boost::json::object{{"cmd", "BEARER x"}},
                                              boost::json::array{"ftp://a:b@h", "no secret here"}};
  RedactSecrets(arr);
  EXPECT_EQ(json::Write(arr),
            R"(["Bearer [REDACTED]",1,{"cmd":"BEARER [REDACTED]"},["ftp://a:[REDACTED]@h","no secret here"]])");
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
