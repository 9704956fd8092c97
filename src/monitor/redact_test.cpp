#include "monitor/redact.h"

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "base/json.h"

namespace nuvra::monitor {
namespace {

namespace bj = boost::json;

std::string Redacted(std::string_view json) {
  bj::value v = base::json::Parse(json).value();
  RedactArguments(v);
  return base::json::Write(v);
}

TEST(RedactArguments, SecretKeysAreReplacedWholeAtAnyDepth) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      // Key matching ignores letter case and finds the word inside the key;
      // a number or an object under such a key is replaced too.
      {R"({"apiKey":"k1","nested":[{"Authorization":"Basic x","ok":1},{"x":2}],"tokens_used":12})",
       R"({"apiKey":"[REDACTED]","nested":[{"Authorization":"[REDACTED]","ok":1},{"x":2}],"tokens_used":"[REDACTED]"})"},
      {R"({"db_password":{"a":1},"PASSWD":null,"client_secret":[1],"Credentials":"c"})",
       R"({"db_password":"[REDACTED]","PASSWD":"[REDACTED]","client_secret":"[REDACTED]","Credentials":"[REDACTED]"})"},
      {R"({"api_key":"a","x_apikey":"b","Set-Cookie":"c","private_key_pem":"d"})",
       R"({"api_key":"[REDACTED]","x_apikey":"[REDACTED]","Set-Cookie":"[REDACTED]","private_key_pem":"[REDACTED]"})"},
      // Nothing secret: unchanged, order kept.
      {R"({"path":"a.txt","count":3,"flags":[true,null],"tok":"t"})",
       R"({"path":"a.txt","count":3,"flags":[true,null],"tok":"t"})"},
      {R"(["plain",{"token":"t"}])", R"(["plain",{"token":"[REDACTED]"}])"},
      {R"("just text")", R"("just text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redacted(c.in), c.want) << c.in;
}

TEST(RedactText, SecretPartsOfFreeTextAreReplaced) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"curl -H 'Authorization: Bearer eyJhbGc.iOiJI-UzI1_NiJ9==' https://api",
       "curl -H 'Authorization: Bearer [REDACTED]' https://api"},
      {"bearer abc and BEARER def", "bearer [REDACTED] and BEARER [REDACTED]"},
      {"key:\n-----BEGIN RSA PRIVATE KEY-----\nMIIE\nAAAA\n-----END RSA PRIVATE KEY-----\ndone",
       "key:\n-----BEGIN RSA PRIVATE KEY-----[REDACTED]-----END RSA PRIVATE KEY-----\ndone"},
      // A block without its END line is redacted to the end of the text.
      {"-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\nbnNz", "-----BEGIN OPENSSH PRIVATE KEY-----[REDACTED]"},
      {"git clone https://alice:s3cr%40t@github.example/x.git",
       "git clone https://alice:[REDACTED]@github.example/x.git"},
      {"postgres://:pw@db:5432/x and ftp://bob:hunter2@host", "postgres://:[REDACTED]@db:5432/x and ftp://bob:[REDACTED]@host"},
      // Look-alikes stay.
      {"mail bob@example.com from https://example.com/a@b", "mail bob@example.com from https://example.com/a@b"},
      {"https://user@host/path", "https://user@host/path"},
      {"the bearer of bad news", "the bearer [REDACTED] bad news"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactText(c.in), c.want) << c.in;
}

TEST(RedactArguments, TextValuesUnderOrdinaryKeysAreScanned) {
  EXPECT_EQ(Redacted(R"({"command":"curl -H \"Authorization: Bearer xyz\" https://u:p@h/"})"),
            R"({"command":"curl -H \"Authorization: Bearer [REDACTED]\" https://u:[REDACTED]@h/"})");
}

TEST(CapStrings, LongTextsAreCutOnCharacterBoundariesAndMarked) {
  bj::value v = {{"short", std::string(8, 'a')},
                 {"exact", std::string(8, 'b')},
                 {"long", std::string(9, 'c')},
                 {"cjk", "错错错"},  // 9 bytes; a cut at 8 keeps two characters
                 {"list", bj::array{std::string(20, 'd'), 5}}};
  CapStrings(v, 8);
  EXPECT_EQ(base::json::Write(v),
            R"({"short":"aaaaaaaa","exact":"bbbbbbbb","long":"cccccccc…[cut: 9 bytes]","cjk":"错错…[cut: 9 bytes]",)"
            R"("list":["dddddddd…[cut: 20 bytes]",5]})");
}

}  // namespace
}  // namespace nuvra::monitor
