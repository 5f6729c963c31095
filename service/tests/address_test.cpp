/*
 * Table-driven checks of the address parsers and the query-string helpers: each case gives an
 * input text, the expected verdict and, on success, the value it must produce. ParseAddress
 * returns an empty problem text on success and fills a QueryAddress; ParseAddress6 returns a bool
 * and fills an Address6; QueryParam reports whether the parameter was found and gives its decoded
 * value. The cases sit on the edges: leading zeros, surrounding whitespace, group counts, embedded
 * dotted quads, IPv4-mapped forms, zone ids and broken percent escapes.
 */
#include <gtest/gtest.h>

#include "address.h"

namespace {

struct AddressCase {
  const char* text;
  bool ok;
  uint32_t value;
};

// Blanks and tabs around the address are accepted, but a trailing newline is not, and a blank
// inside the address refuses it; both kinds of case appear below.
TEST(ParseAddress, AcceptsOnlyPlainDottedQuads) {
  const AddressCase cases[] = {
      {"1.2.3.4", true, 0x01020304},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFF},
      {"  1.2.3.4\t", true, 0x01020304},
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
      {"", false, 0},
      {"   ", false, 0},
      {"example.com", false, 0},
      {"1.2.3.4\n", false, 0},
  };
  for (const AddressCase& c : cases) {
    QueryAddress a;
    // Preset to a value that no accepted case expects, so a parse that reports success without
    // writing its result fails the value check.
    a.v4 = 0xDEADBEEF;
    const std::string problem = ParseAddress(c.text, a);
    // On refusal only the verdict is compared; the problem text is printed only to show which
    // reason was given.
    EXPECT_EQ(problem.empty(), c.ok) << '"' << c.text << "\" -> " << problem;
    if (c.ok) {
      // A dotted quad must leave the address marked as IPv4.
      EXPECT_FALSE(a.v6) << c.text;
      EXPECT_EQ(a.v4, c.value) << c.text;
    }
  }
}

// RFC 4291 section 2.2 text forms: accepted ones with their value, refused ones.
struct Address6Case {
  // hi holds the first four 16-bit groups and lo the last four, the first group in the top bits:
  // 2001:db8::1 gives hi 0x20010DB800000000 and lo 1.
  const char* text;
  bool ok;
  uint64_t hi, lo;
};

// An embedded dotted quad fills the last two groups, so six groups plus a quad is a full address
// while seven groups plus a quad is refused.
TEST(ParseAddress6, AcceptsTheTextFormsOfRfc4291) {
  const Address6Case cases[] = {
      {"::", true, 0, 0},
      {"::1", true, 0, 1},
      {"1::", true, 0x0001000000000000, 0},
      {"2001:db8::1", true, 0x20010DB800000000, 1},
      {"2001:DB8:0:0:8:800:200C:417A", true, 0x20010DB800000000, 0x00080800200C417A},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", true, 0x20010DB800000000, 1},
      {"ff01::101", true, 0xFF01000000000000, 0x101},
      {"fe80::a:b:c:d", true, 0xFE80000000000000, 0x000A000B000C000D},
      {"1:2:3:4:5:6:7:8", true, 0x0001000200030004, 0x0005000600070008},
      // "::" for a single group: RFC 5952 does not write it so, RFC 4291 reads it.
      {"1:2:3:4:5:6:7::", true, 0x0001000200030004, 0x0005000600070000},
      {"::2:3:4:5:6:7:8", true, 0x0000000200030004, 0x0005000600070008},
      {"1:2:3::6:7:8", true, 0x0001000200030000, 0x0000000600070008},
      {"::ffff:1.2.3.4", true, 0, 0x0000FFFF01020304},
      {"::1.2.3.4", true, 0, 0x01020304},
      {"0:0:0:0:0:ffff:129.144.52.38", true, 0, 0x0000FFFF81903426},
      {"1:2:3:4:5:6:1.2.3.4", true, 0x0001000200030004, 0x0005000601020304},
      {"64:ff9b::192.0.2.33", true, 0x0064FF9B00000000, 0xC0000221},
      {"", false, 0, 0},
      {":", false, 0, 0},
      {":::", false, 0, 0},
      {"1:::2", false, 0, 0},
      {"1::2::3", false, 0, 0},
      {":1::2", false, 0, 0},
      {"1::2:", false, 0, 0},
      {"1:2:3:4:5:6:7", false, 0, 0},       // too few groups without "::"
      {"1:2:3:4:5:6:7:8:9", false, 0, 0},   // too many groups
      {"1:2:3:4::5:6:7:8", false, 0, 0},    // "::" standing for no group at all
      {"1:2:3:4:5:6:7:1.2.3.4", false, 0, 0},
      {"12345::", false, 0, 0},             // a group over four digits
      {"00000::1", false, 0, 0},
      {"g::1", false, 0, 0},
      {"1.2.3.4::", false, 0, 0},           // the dotted quad only at the end
      {"::1.2.3.4:5", false, 0, 0},
      {"::1.2.3", false, 0, 0},
      {"::1.2.3.04", false, 0, 0},          // leading zero, as in plain IPv4 text
      {"::256.1.1.1", false, 0, 0},
      {"[::1]", false, 0, 0},
      {"::1/128", false, 0, 0},
      {"fe80::1%eth0", false, 0, 0},
      {" ::1", false, 0, 0},
      {"::-1", false, 0, 0},
      {"0x1::", false, 0, 0},
  };
  for (const Address6Case& c : cases) {
    // Preset to nonzero halves so that a case expecting zeros, such as "::", proves the parser
    // wrote both hi and lo.
    Address6 a{0xDEAD, 0xBEEF};
    EXPECT_EQ(ParseAddress6(c.text, a), c.ok) << '"' << c.text << '"';
    if (c.ok) {
      EXPECT_EQ(a.hi, c.hi) << c.text;
      EXPECT_EQ(a.lo, c.lo) << c.text;
    }
  }
}

// ParseAddress takes either family: an IPv4-mapped address, in dotted or hex form, comes back as
// IPv4 with its 32-bit value, while addresses next to the mapped block stay IPv6. In these cases,
// text holding a colon gets the IPv6 reason (or the zone-id reason when a percent sign follows),
// other text gets the IPv4 reason, and empty text gets "missing address".
TEST(ParseAddress, TellsIPv6FromMappedIPv4AndGivesReasons) {
  const struct {
    const char* text;
    const char* problem;
    bool v6;
    uint32_t v4;
  } cases[] = {
      {"2001:db8::1", "", true, 0},
      {" 240e::1 ", "", true, 0},
      {"::1", "", true, 0},
      {"::", "", true, 0},
      // Every form of an IPv4-mapped address is the IPv4 address.
      {"::ffff:192.0.2.1", "", false, 0xC0000201},
      {"::FFFF:10.0.0.1", "", false, 0x0A000001},
      {"::ffff:c000:201", "", false, 0xC0000201},
      {"0:0:0:0:0:FFFF:0102:0304", "", false, 0x01020304},
      {"::ffff:0.0.0.0", "", false, 0},
      // Neighbours of the mapped block are IPv6.
      {"::fffe:1.2.3.4", "", true, 0},
      {"1::ffff:1.2.3.4", "", true, 0},
      {"::1:ffff:1.2.3.4", "", true, 0},
      {"::ffff:1.2.3", "not an IPv6 address", false, 0},
      {":::", "not an IPv6 address", false, 0},
      {"1:2:3:4:5:6:7:8:9", "not an IPv6 address", false, 0},
      {"[2001:db8::1]", "not an IPv6 address", false, 0},
      {"fe80::1%eth0", "zone ids are not served", false, 0},
      {"fe80::1%25eth0", "zone ids are not served", false, 0},
      {"2408::1%1", "zone ids are not served", false, 0},
      {"nonsense", "not an IPv4 address", false, 0},
      {"", "missing address", false, 0},
  };
  for (const auto& c : cases) {
    QueryAddress a;
    EXPECT_EQ(ParseAddress(c.text, a), c.problem) << '"' << c.text << '"';
    // A refused case ends here, so the address fields are only compared for accepted text.
    if (*c.problem) continue;
    EXPECT_EQ(a.v6, c.v6) << c.text;
    // v4 is compared only for IPv4 results; for IPv6 only the family flag is checked.
    if (!c.v6) { EXPECT_EQ(a.v4, c.v4) << c.text; }
  }
}

// When found is false QueryParam must report the parameter absent, and value is not compared.
struct ParamCase {
  const char* target;
  bool found;
  const char* value;
};

// A parameter without '=' counts as present and empty, '+' decodes to a blank, '#' ends the value,
// and a broken percent escape makes the parameter count as not found rather than passing raw text;
// the name must match whole, not as a prefix or suffix.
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
  // TargetPath drops everything from the '?' on and leaves a target without a query unchanged.
  EXPECT_EQ(TargetPath("/ipdb?ip=1"), "/ipdb");
  EXPECT_EQ(TargetPath("/healthz"), "/healthz");
}

}  // namespace
