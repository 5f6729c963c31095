#include <gtest/gtest.h>

#include "address.h"

namespace {

struct AddressCase {
  const char* text;
  bool ok;
  uint32_t value;
};

TEST(ParseAddress, AcceptsOnlyPlainDottedQuads) {
  const AddressCase cases[] = {
      {"1.2.3.4", true, 0x01020304},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"  1.2.3.4\t", true, 0x01020304},
      {"::ffff:192.0.2.1", true, 0xC0000201},
      {"::FFFF:10.0.0.1", true, 0x0A000001},
      {"0.10.100.0", true, 0x000A6400},
      // Leading zeros mean octal to some parsers: refused rather than guessed.
      {"01.2.3.4", false, 0},
      {"1.2.3.04", false, 0},
      {"1.2.3.00", false, 0},
      {"1.2.3.256", false, 0},
      {"1234.1.1.1", false, 0},
      {"1.2.3", false, 0},
      {"1.2.3.4.5", false, 0},
      {"1..3.4", false, 0},
      {"1.2.3.", false, 0},
      {".1.2.3", false, 0},
      {"1.2.3.4x", false, 0},
      {"1.2 .3.4", false, 0},
      {"1.2.3.4 5", false, 0},
      {"+1.2.3.4", false, 0},
      {"0x1.2.3.4", false, 0},
      {"16909060", false, 0},
      {"2001:db8::1", false, 0},
      {"::1", false, 0},
      {"::ffff:1.2.3", false, 0},
      {"", false, 0},
      {"   ", false, 0},
      {"example.com", false, 0},
      {"1.2.3.4\n", false, 0},
  };
  for (const AddressCase& c : cases) {
    uint32_t value = 0xDEADBEEF;
    const std::string problem = ParseAddress(c.text, value);
    EXPECT_EQ(problem.empty(), c.ok) << '"' << c.text << "\" -> " << problem;
    if (c.ok) { EXPECT_EQ(value, c.value) << c.text; }
  }
}

TEST(ParseAddress, ReasonTellsIPv6FromGarbage) {
  uint32_t v;
  EXPECT_EQ(ParseAddress("2001:db8::1", v), "only IPv4 addresses are served");
  EXPECT_EQ(ParseAddress("nonsense", v), "not an IPv4 address");
  EXPECT_EQ(ParseAddress("", v), "missing address");
}

struct ParamCase {
  const char* target;
  bool found;
  const char* value;
};

TEST(QueryParam, FindsAndDecodesTheIpParameter) {
  const ParamCase cases[] = {
      {"/ipdb?ip=1.2.3.4", true, "1.2.3.4"},
      {"/ipdb?lang=cn&ip=1.2.3.4&x=y", true, "1.2.3.4"},
      {"/ipdb?ip=%201.2.3.4%20", true, " 1.2.3.4 "},
      {"/ipdb?ip=1.2.3.4+", true, "1.2.3.4 "},
      {"/ipdb?ip=%3a%3AFFFF:1.2.3.4", true, "::FFFF:1.2.3.4"},
      {"/ipdb?ip=", true, ""},
      {"/ipdb?ip", true, ""},
      {"/ipdb?ip=1.2.3.4#frag", true, "1.2.3.4"},
      {"/ipdb?ip=1.2.3.4%", false, ""},
      {"/ipdb?ip=1.2.3.4%2", false, ""},
      {"/ipdb?ip=%zz", false, ""},
      {"/ipdb?ipx=1.2.3.4", false, ""},
      {"/ipdb?xip=1.2.3.4", false, ""},
      {"/ipdb", false, ""},
  };
  for (const ParamCase& c : cases) {
    std::string value;
    EXPECT_EQ(QueryParam(c.target, "ip", value), c.found) << c.target;
    if (c.found) { EXPECT_EQ(value, c.value) << c.target; }
  }
  EXPECT_EQ(TargetPath("/ipdb?ip=1"), "/ipdb");
  EXPECT_EQ(TargetPath("/healthz"), "/healthz");
}

}  // namespace
