/*
 * Checks the IPv6 side of the table merge. MergeSources6 fills rows6 of a GeoTable from country
 * and ASN ranges plus optional holder labels, while the IPv4 rows and records already in the table
 * stay. ParseDecimal128, ReadAsnCsv6 and ReadCountryCsv6 turn the numeric CSV files into those
 * ranges. Lookups go through Find6, which searches rows6 the way a reader of the finished table
 * would.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "merge6.h"

namespace {

// A parse failure is recorded as a test failure, but an address is still returned, so one bad
// literal does not stop the other cases.
Address6 V6(const char* text) {
  Address6 a;
  EXPECT_TRUE(ParseAddress6(text, a)) << text;
  return a;
}

// upper_bound finds the first row starting after the address, and the row before it covers the
// address. This needs rows6 to begin at ::, which the first test asserts, or prev would step
// before begin.
const GeoRecord& Find6(const GeoTable& t, const char* text) {
  const Address6 a = V6(text);
  const auto it = std::upper_bound(t.rows6.begin(), t.rows6.end(), a,
                                   [](const Address6& x, const GeoRow6& r) { return x < r.start; });
  return t.records[std::prev(it)->record];
}

TEST(MergeSources6, CountryAndNetworkWithTheChineseLabels) {
  HolderTables holders;
  // networks is keyed by the ASN as text, the same form the AsnRange6 entries use.
  holders.networks["4134"] = {"电信", "电信", true};
  holders.networks["37963"] = {"阿里云", "阿里云", true};
  std::vector<CountryRange6> countries = {
      {V6("240e::"), V6("240e:fff:ffff:ffff:ffff:ffff:ffff:ffff"), "CN"},
      {V6("2400:3200::"), V6("2400:3200:ffff:ffff:ffff:ffff:ffff:ffff"), "CN"},
      {V6("2400:3300::"), V6("2400:33ff:ffff:ffff:ffff:ffff:ffff:ffff"), "CN"},
      {V6("2001:4860::"), V6("2001:4860:ffff:ffff:ffff:ffff:ffff:ffff"), "US"},
      {V6("2404:6800::"), V6("2404:6800:ffff:ffff:ffff:ffff:ffff:ffff"), "HK"},
      // Documentation, 6to4 and unique-local space claimed by the data: no answer all the same.
      {V6("2001:db8::"), V6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), "AU"},
      {V6("2002::"), V6("2002:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "US"},
      {V6("fd00::"), V6("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "US"},
  };
  std::vector<AsnRange6> asns = {
      {V6("240e::"), V6("240e:fff:ffff:ffff:ffff:ffff:ffff:ffff"), "4134", "Chinanet"},
      {V6("2400:3200::"), V6("2400:3200:ffff:ffff:ffff:ffff:ffff:ffff"), "37963",
       "Hangzhou Alibaba Advertising Co.,Ltd."},
      {V6("2400:3300::"), V6("2400:33ff:ffff:ffff:ffff:ffff:ffff:ffff"), "64500",
       "Example \"Net\""},
      {V6("2001:4860::"), V6("2001:4860:ffff:ffff:ffff:ffff:ffff:ffff"), "15169", "Google LLC"},
      // A Chinese holder's label is for Chinese answers only.
      {V6("2404:6800::"), V6("2404:6800:ffff:ffff:ffff:ffff:ffff:ffff"), "4134", "Chinanet"},
      {V6("2001:db8::"), V6("2001:db8:ffff:ffff:ffff:ffff:ffff:ffff"), "4134", "Chinanet"},
  };
  // A table already holding IPv4 data: an empty record at index 0 and one filled record. The test
  // can then see that the merge keeps both and reuses the empty one.
  GeoTable t;
  t.records = {GeoRecord{}, {"CN", "中国", "广东省", "", "电信", "4134"}};
  t.rows = {{0, 0}, {100, 1}};
  MergeSources6(countries, asns, &holders, t);
  // 240e:1000::, just past the first range, gets nothing, and the quotes in a holder name are
  // dropped. Documentation, 6to4 and unique-local addresses answer nothing although the sources
  // claim them.
  const struct {
    const char* address;
    GeoRecord want;
  } cases[] = {
      {"240e::1", {"CN", "中国", "", "", "电信", "4134"}},
      {"240e:fff:ffff:ffff:ffff:ffff:ffff:ffff", {"CN", "中国", "", "", "电信", "4134"}},
      {"240e:1000::", {}},
      {"2400:3200::1", {"CN", "中国", "", "", "阿里云", "37963"}},
      {"2400:3300::1", {"CN", "中国", "", "", "Example Net", "64500"}},
      {"2001:4860:4860::8888", {"US", "美国", "", "", "Google LLC", "15169"}},
      {"2404:6800::1", {"HK", "中国香港", "", "", "Chinanet", "4134"}},
      {"2001:db8::1", {}},
      {"2002:102:304::1", {}},
      {"fd00::1", {}},
      {"::1", {}},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", {}},
  };
  // Each expectation is a whole GeoRecord, so province and city stay empty in IPv6 answers.
  for (const auto& c : cases) EXPECT_EQ(Find6(t, c.address), c.want) << c.address;
  // The IPv4 rows and records stay; a body already there is shared, not added again.
  EXPECT_EQ(t.rows.size(), 2u);
  EXPECT_EQ(t.records[1].province, "广东省");
  // Exactly one empty record remains: IPv6 gaps share index 0 rather than adding a copy.
  const auto same = std::count_if(t.records.begin(), t.records.end(),
                                  [](const GeoRecord& r) { return r == GeoRecord{}; });
  EXPECT_EQ(same, 1);
  ASSERT_FALSE(t.rows6.empty());
  EXPECT_EQ(t.rows6[0].start, Address6{});
  // Rows rise strictly, and no two neighbours point to the same record, since such rows are joined
  // into one.
  for (size_t i = 1; i < t.rows6.size(); ++i) {
    EXPECT_LT(t.rows6[i - 1].start, t.rows6[i].start);
    EXPECT_NE(t.rows6[i - 1].record, t.rows6[i].record) << "neighbours with one record joined";
  }
}

// Within the country source the earlier range keeps what it claims, so FR answers only from
// 2a00::1:0. Reserved blocks are cut out of claimed ranges, which leaves 3fff::/20 empty inside
// JP's range.
TEST(MergeSources6, OverlapsWithinASourceAndTheLastAddress) {
  std::vector<CountryRange6> countries = {
      {V6("2a00::"), V6("2a00::ffff"), "DE"},
      {V6("2a00::100"), V6("2a00::1:ffff"), "FR"},  // overlaps the first: only its rest counts
      {V6("3000::"), V6("3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "JP"},
      {V6("4000::"), V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "JP"},
  };
  GeoTable t;
  // No ASN data and no holder tables; nullptr is accepted and the records carry only countries.
  MergeSources6(countries, {}, nullptr, t);
  EXPECT_EQ(Find6(t, "2a00::100").countryCode, "DE");
  EXPECT_EQ(Find6(t, "2a00::ffff").countryCode, "DE");
  EXPECT_EQ(Find6(t, "2a00::1:0").countryCode, "FR");
  EXPECT_EQ(Find6(t, "2a00::2:0").countryCode, "");
  EXPECT_EQ(Find6(t, "3ffe::1").countryCode, "JP");
  EXPECT_EQ(Find6(t, "3fff::1").countryCode, "");  // documentation (3fff::/20)
  EXPECT_EQ(Find6(t, "3fff:1000::1").countryCode, "JP");
  EXPECT_EQ(Find6(t, "4000::").countryCode, "");   // outside 2000::/3
  EXPECT_EQ(Find6(t, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff").countryCode, "");
}

TEST(MergeSources6, NoAnswerInSpaceWithoutAPlaceOfItsOwn) {
  // A country claiming every address: only the reserved blocks stay empty.
  GeoTable t;
  MergeSources6({{V6("::"), V6("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), "JP"}}, {}, nullptr, t);
  // The reserved edges probed are: everything below 2000::, 2001::/32, 2001:2::/48, 2001:db8::/32,
  // 2002::/16, 3fff::/20, and everything from 4000:: on, which includes fc00::, fe80:: and ff02::.
  const struct {
    const char* address;
    bool reserved;
  } cases[] = {
      {"::", true}, {"::1", true}, {"1fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2000::", false}, {"2001::", true}, {"2001:0:ffff:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:1::", false}, {"2001:2::", true}, {"2001:2:0:ffff:ffff:ffff:ffff:ffff", true},
      {"2001:2:1::", false}, {"2001:db7:ffff:ffff:ffff:ffff:ffff:ffff", false},
      {"2001:db8::", true}, {"2001:db9::", false}, {"2002::", true}, {"2003::", false},
      {"240e::1", false}, {"3ffe:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"3fff::", true},
      {"3fff:fff:ffff:ffff:ffff:ffff:ffff:ffff", true}, {"3fff:1000::", false},
      {"3fff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false}, {"4000::", true},
      {"fc00::", true}, {"fe80::1", true}, {"ff02::1", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Find6(t, c.address).countryCode, c.reserved ? "" : "JP") << c.address;
}

// ParseDecimal128 reads an unsigned decimal into {high, low} halves. 2^64 gives {1, 0}. 2^128, or
// any 40-digit text even with a leading zero, is refused.
TEST(Readers6, DecimalAddressesOfTheNumericCsv) {
  const struct {
    const char* text;
    bool ok;
    Address6 value;
  } cases[] = {
      {"0", true, {0, 0}},
      {"1", true, {0, 1}},
      {"18446744073709551615", true, {0, ~uint64_t{0}}},
      {"18446744073709551616", true, {1, 0}},
      {"42540488161975842760550356425300246528", true, {0x2001000000000000, 0}},  // 2001::
      {"340282366920938463463374607431768211455", true, {~uint64_t{0}, ~uint64_t{0}}},
      {"340282366920938463463374607431768211456", false, {}},  // 2^128
      {"999999999999999999999999999999999999999", false, {}},
      {"0340282366920938463463374607431768211455", false, {}},  // 40 digits
      {"", false, {}},
      {"-1", false, {}},
      {"12a", false, {}},
  };
  for (const auto& c : cases) {
    // Starting from {7, 7} shows that a successful parse writes both halves.
    Address6 a{7, 7};
    EXPECT_EQ(ParseDecimal128(c.text, a), c.ok) << c.text;
    if (c.ok) { EXPECT_EQ(a, c.value) << c.text; }
  }
  // The process id in the name keeps parallel test runs from sharing a file.
  const std::string path =
      testing::TempDir() + "zdgeo-merge6-" + std::to_string(getpid()) + "-asn6.csv";
  // One row whose quoted organisation holds a comma and doubled quotes, ended by CRLF, then an
  // empty line the reader must skip.
  std::ofstream(path) << "42540488161975842760550356425300246528,"
                         "42540488241204005274814694018844196863,"
                         "4134,\"Chinanet, \"\"backbone\"\"\"\r\n"
                         "\n";
  std::vector<AsnRange6> asns;
  // An empty string means success; errors come back as text.
  EXPECT_EQ(ReadAsnCsv6(path, asns), "");
  ASSERT_EQ(asns.size(), 1u);
  EXPECT_EQ(asns[0].first, V6("2001::"));
  EXPECT_EQ(asns[0].last, V6("2001:0:ffff:ffff:ffff:ffff:ffff:ffff"));
  EXPECT_EQ(asns[0].org, "Chinanet, \"backbone\"");
  std::ofstream(path) << "5,4,CN\n";
  std::vector<CountryRange6> countries;
  // A start after its end is refused, and the error names the file and the 1-based line.
  EXPECT_EQ(ReadCountryCsv6(path, countries), path + ":1: not a numeric IPv6 address range");
  std::ofstream(path) << "1,2,CN\n1.2.3.4,2,CN\n";
  EXPECT_EQ(ReadCountryCsv6(path, countries), path + ":2: not a numeric IPv6 address range");
  std::remove(path.c_str());
}

}  // namespace
