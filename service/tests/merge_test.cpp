/*
 * Checks the IPv4 merge behind the lookup table. Readers turn the region database and the numeric
 * CSV files into RegionRange, CountryRange and AsnRange lists. MergeSources combines them into a
 * GeoTable of sorted rows pointing into shared records, and IsReservedAddress decides which
 * addresses get no answer at all. Find looks addresses up the way a reader of the finished table
 * would, so the tests check the table's shape as well as its answers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "merge.h"

namespace {

// Packs four octets most significant first, so Ip(1, 0, 0, 0) is 16777216, the first start in the
// CSV test below.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) { return a << 24 | b << 16 | c << 8 | d; }

// The row before the first row that starts after the address covers it. Rows start at 0, as the
// merge test checks, so prev never steps before begin.
const GeoRecord& Find(const GeoTable& t, uint32_t address) {
  const auto it = std::upper_bound(t.rows.begin(), t.rows.end(), address,
                                   [](uint32_t a, const GeoRow& r) { return a < r.start; });
  return t.records[std::prev(it)->record];
}

// True only if some row begins exactly at the address, which tells joined ranges from split ones.
bool StartsRow(const GeoTable& t, uint32_t address) {
  return std::any_of(t.rows.begin(), t.rows.end(), [&](const GeoRow& r) { return r.start == address; });
}

std::string TempPath(const char* name) {
  return (testing::TempDir() + "zdgeo-merge-" + std::to_string(getpid()) + "-") + name;
}

// Quoted fields keep their commas and a doubled quote becomes one quote. Empty fields are kept,
// and an empty line is one empty field.
TEST(SplitCsvLine, HandlesQuotedFields) {
  const struct {
    const char* line;
    std::vector<std::string> fields;
  } cases[] = {
      {"1,2,3,Gtelecom Pty Ltd", {"1", "2", "3", "Gtelecom Pty Ltd"}},
      {"1,2,13335,\"Cloudflare, Inc.\"", {"1", "2", "13335", "Cloudflare, Inc."}},
      {"1,2,201907,\"LLC \"\"SPUTNIK\"\"\"", {"1", "2", "201907", "LLC \"SPUTNIK\""}},
      {"1,2,,", {"1", "2", "", ""}},
      {"", {""}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitCsvLine(c.line), c.fields) << c.line;
}

TEST(MergeSources, CombinesTheThreeSources) {
  const uint32_t cnNet = Ip(1, 0, 0, 0), usNet = Ip(8, 0, 0, 0), hkNet = Ip(203, 198, 0, 0);
  std::vector<RegionRange> regions = {
      {cnNet, cnNet + 255, "中国", "广东省", "深圳市", "电信"},
      {cnNet + 256, cnNet + 511, "中国", "广东省", "广州市", ""},  // no ISP: the AS name stands in
      {usNet, usNet + 255, "美国", "", "", "Level3"},
      {usNet + 256, usNet + 511, "美国", "", "", ""},  // moved to Japan since: region data yields
      {hkNet, hkNet + 255, "中国", "香港", "", "电讯盈科"},
      {Ip(10, 0, 0, 0), Ip(10, 0, 0, 255), "0", "0", "内网IP", "内网IP"},
      {Ip(2, 0, 0, 0), Ip(2, 0, 0, 255), "中国", "北京", "北京市", "联通"},  // no country code
  };
  std::vector<CountryRange> countries = {
      {cnNet, cnNet + 511, "CN"},
      {usNet, usNet + 255, "US"},
      {usNet + 256, usNet + 511, "JP"},
      {hkNet, hkNet + 255, "HK"},
      {Ip(5, 0, 0, 0), Ip(5, 0, 0, 255), "DE"},  // code only: built-in name
      {Ip(10, 0, 0, 0), Ip(10, 0, 0, 255), "US"},
  };
  std::vector<AsnRange> asns = {
      {cnNet, cnNet + 511, "4134", "CHINANET"},
      {usNet, usNet + 511, "AS15169", "Google LLC"},
      {hkNet, hkNet + 255, "4760", "PCCW"},
      {Ip(10, 0, 0, 0), Ip(10, 0, 0, 255), "1", "Private"},
  };
  const GeoTable t = MergeSources(regions, countries, asns);
  const struct {
    uint32_t address;
    GeoRecord expected;
  } cases[] = {
      {cnNet, {"CN", "中国", "广东省", "深圳市", "电信", "4134"}},
      {cnNet + 255, {"CN", "中国", "广东省", "深圳市", "电信", "4134"}},
      {cnNet + 256, {"CN", "中国", "广东省", "广州市", "CHINANET", "4134"}},
      {usNet + 1, {"US", "美国", "", "", "Level3", "15169"}},
      {usNet + 300, {"JP", "日本", "", "", "Google LLC", "15169"}},
      {hkNet + 9, {"HK", "中国", "香港", "", "电讯盈科", "4760"}},
      {Ip(2, 0, 0, 1), {"CN", "中国", "北京", "北京市", "联通", ""}},
      {Ip(5, 0, 0, 1), {"DE", "德国", "", "", "", ""}},
      {Ip(10, 0, 0, 1), {}},        // private: nothing, whatever the sources say
      {Ip(4, 0, 0, 0), {}},         // a gap in every source
      {cnNet + 512, {}},            // just past the last range
      {cnNet - 1, {}},              // just before the first
      {0xFFFFFFFF, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(t, c.address), c.expected) << std::hex << c.address;
  // The table must cover from address 0, rise strictly, and never leave two neighbours with one
  // record.
  EXPECT_EQ(t.rows.front().start, 0u);
  for (size_t i = 1; i < t.rows.size(); ++i) {
    EXPECT_LT(t.rows[i - 1].start, t.rows[i].start);
    EXPECT_NE(t.rows[i - 1].record, t.rows[i].record) << "equal neighbours left unjoined at " << i;
  }
}

// Overlaps inside one source go to the range with the earlier start, and ties go to the one listed
// first. FR starts at 150, but US already holds 150..199, so FR keeps 200..250 and JP keeps
// 251..300.
TEST(MergeSources, OverlapsWithinASourceAndAdjacentRanges) {
  const uint32_t b = Ip(20, 0, 0, 0);
  std::vector<CountryRange> countries = {
      {b + 200, b + 300, "JP"},
      {b + 100, b + 199, "US"},
      {b + 150, b + 250, "FR"},   // starts before JP: keeps 200..250, JP keeps the rest
      {b + 100, b + 120, "DE"},   // same start as US but listed later: loses
      {b + 400, b + 499, "KR"},
      {b + 500, b + 599, "KR"},   // adjacent, same answer: joins into one row
      {b + 600, b + 600, "AU"},   // adjacent, another answer: a row of one address
  };
  // Only countries are given, so each record holds just a code and its built-in name.
  const GeoTable t = MergeSources({}, countries, {});
  const struct {
    uint32_t offset;
    const char* code;
  } cases[] = {
      {99, ""}, {100, "US"}, {120, "US"}, {199, "US"}, {200, "FR"}, {250, "FR"}, {251, "JP"},
      {300, "JP"}, {301, ""},
      {450, "KR"}, {599, "KR"}, {600, "AU"}, {601, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(t, b + c.offset).countryCode, c.code) << c.offset;
  EXPECT_EQ(Find(t, b + 600).country, "澳大利亚");
  // KR's two adjacent ranges form one row starting at 400, with no row starting at 500.
  EXPECT_TRUE(StartsRow(t, b + 400));
  EXPECT_FALSE(StartsRow(t, b + 500));
}

TEST(IsReservedAddress, BlockEdges) {
  const struct {
    uint32_t address;
    bool reserved;
  } cases[] = {
      {Ip(0, 0, 0, 0), true},          {Ip(1, 0, 0, 0), false},
      {Ip(9, 255, 255, 255), false},   {Ip(10, 0, 0, 0), true},       {Ip(10, 255, 255, 255), true},
      {Ip(11, 0, 0, 0), false},        {Ip(100, 63, 255, 255), false}, {Ip(100, 64, 0, 0), true},
      {Ip(100, 127, 255, 255), true},  {Ip(100, 128, 0, 0), false},   {Ip(127, 1, 2, 3), true},
      {Ip(169, 254, 9, 9), true},      {Ip(172, 15, 255, 255), false}, {Ip(172, 16, 0, 0), true},
      {Ip(172, 31, 255, 255), true},   {Ip(172, 32, 0, 0), false},    {Ip(192, 168, 1, 1), true},
      {Ip(198, 18, 0, 1), true},       {Ip(198, 19, 255, 255), true}, {Ip(198, 20, 0, 0), false},
      {Ip(223, 255, 255, 255), false}, {Ip(224, 0, 0, 0), true},      {Ip(255, 255, 255, 255), true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsReservedAddress(c.address), c.reserved) << std::hex << c.address;
}

// A region database in the published layout: two index pointers, data, index entries of
// (first, last, length << 24 | data offset).
std::string RegionDb(const std::vector<std::tuple<uint32_t, uint32_t, std::string>>& entries) {
  // Data starts after the two 4-byte pointers. Each data record is a 4-byte city id followed by
  // the text, and each 12-byte index entry packs the record length, id included, into its top 8
  // bits. For one entry "a|b|c|d|e": the data is 13 bytes and the index and its last entry both
  // start at 21. The file is 33 bytes, so substr(0, 20) cuts off the whole index.
  std::string data, index;
  // Writes v low byte first.
  const auto le = [](std::string& s, uint32_t v) {
    for (int k = 0; k < 4; ++k) s += static_cast<char>(v >> (8 * k));
  };
  size_t dataStart = 8;
  for (const auto& [first, last, text] : entries) {
    const uint32_t at = static_cast<uint32_t>(dataStart + data.size());
    le(data, 7);  // city id
    data += text;
    le(index, first);
    le(index, last);
    le(index, static_cast<uint32_t>((text.size() + 4) << 24 | at));
  }
  std::string db;
  const uint32_t firstIndex = static_cast<uint32_t>(8 + data.size());
  le(db, firstIndex);
  // The second pointer names the last index entry, not the end of the index.
  le(db, static_cast<uint32_t>(firstIndex + index.size() - 12));
  return db + data + index;
}

TEST(Readers, RegionDatabase) {
  const std::string path = TempPath("region.db");
  // Three entries cover every address; "0" fields come back empty, as out[2] shows.
  std::ofstream(path, std::ios::binary) << RegionDb({{0, 255, "0|0|0|内网IP|内网IP"},
                                                     {256, 511, "中国|0|广东省|深圳市|电信"},
                                                     {512, 0xFFFFFFFF, "澳大利亚|0|0|0|0"}});
  std::vector<RegionRange> out;
  ASSERT_EQ(ReadRegionDb(path, out), "");
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1].first, 256u);
  EXPECT_EQ(out[1].last, 511u);
  EXPECT_EQ(out[1].country, "中国");
  EXPECT_EQ(out[1].province, "广东省");
  EXPECT_EQ(out[1].city, "深圳市");
  EXPECT_EQ(out[1].isp, "电信");
  EXPECT_EQ(out[2].country, "澳大利亚");
  EXPECT_EQ(out[2].province, "");
  EXPECT_EQ(out[2].isp, "");
  EXPECT_EQ(out[2].last, 0xFFFFFFFFu);

  // Each broken file must yield an error text. The cases are: too short for the pointers, four
  // fields instead of five, a range ending before it starts, and an index cut off.
  const struct {
    const char* what;
    std::string data;
  } broken[] = {
      {"short", "abc"},
      {"four names", RegionDb({{0, 1, "a|b|c|d"}})},
      {"last before first", RegionDb({{9, 1, "a|b|c|d|e"}})},
      {"index past the end", RegionDb({{0, 1, "a|b|c|d|e"}}).substr(0, 20)},
  };
  for (const auto& b : broken) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << b.data;
    std::vector<RegionRange> ignored;
    EXPECT_NE(ReadRegionDb(path, ignored), "") << b.what;
  }
  std::remove(path.c_str());
}

TEST(Readers, NumericCsv) {
  const std::string path = TempPath("asn.csv");
  // CRLF endings and an empty line are accepted, and the quoted organisation keeps its comma.
  std::ofstream(path) << "16777216,16777471,13335,\"Cloudflare, Inc.\"\r\n\n16778240,16779263,38803,Gtelecom\n";
  std::vector<AsnRange> asns;
  ASSERT_EQ(ReadAsnCsv(path, asns), "");
  ASSERT_EQ(asns.size(), 2u);
  EXPECT_EQ(asns[0].org, "Cloudflare, Inc.");
  EXPECT_EQ(asns[1].first, 16778240u);
  EXPECT_EQ(asns[1].asn, "38803");
  // Refused rows: a dotted address, start after end, too few fields, a number past 32 bits, and a
  // negative start.
  const char* broken[] = {"1.0.0.0,1.0.0.255,AU\n", "5,4,AU\n", "1,2\n", "1,99999999999,AU\n", "-1,2,AU\n"};
  for (const char* text : broken) {
    std::ofstream(path, std::ios::trunc) << text;
    std::vector<CountryRange> countries;
    EXPECT_NE(ReadCountryCsv(path, countries), "") << text;
  }
  std::remove(path.c_str());
}

}  // namespace
