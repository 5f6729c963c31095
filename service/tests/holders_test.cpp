/*
 * Tests for choosing ISP and province labels from an address block's AS holder. Tables() builds a
 * small in-memory HolderTables. It maps AS numbers to a label, a family and a national flag, plus
 * "finer" labels allowed inside given families. HolderIsp and ProvinceOfNetwork are checked case
 * by case. MergeSources is then run over hand-built region, country and ASN ranges, and the
 * resulting GeoTable rows and MergeReport counters are compared. ReadHolderTables is fed temporary
 * TSV files and must return "" on success, or an error naming the file and line.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <unistd.h>

#include "merge.h"

namespace {

// Packs four octets most-significant first, e.g. Ip(43, 128, 0, 0) is 43<<24 | 128<<16 =
// 0x2B800000.
constexpr uint32_t Ip(uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// Rows are sorted by start. upper_bound finds the first row starting after the address, and the
// row before it is the one containing it, so the address must be at or after the first row's
// start.
const GeoRecord& Find(const GeoTable& t, uint32_t address) {
  const auto it = std::upper_bound(t.rows.begin(), t.rows.end(), address,
                                   [](uint32_t a, const GeoRow& r) { return a < r.start; });
  return t.records[std::prev(it)->record];
}

// Network entries read {label, family, national}; finer entries read {label, suffix, families},
// matching what ReadHolderTables fills in below.
HolderTables Tables() {
  HolderTables t;
  t.networks = {
      {"4134", {"电信", "电信", true}},     {"4837", {"联通", "联通", true}},
      {"4538", {"教育网", "教育网", true}}, {"45090", {"腾讯云", "腾讯云", true}},
      {"58519", {"天翼云", "电信", true}},  {"16509", {"亚马逊云", "亚马逊云", true}},
      {"56046", {"移动", "移动", false}},   {"24547", {"移动", "移动", false}},
      {"24400", {"移动", "移动", false}},   {"9808", {"移动", "移动", true}},
  };
  t.finer = {
      {"鹏博士", false, {"联通", "电信"}}, {"大学", true, {"教育网"}}, {"铁通", false, {"移动"}}};
  return t;
}

// A region label survives only if the holder's family accepts it. That means the family itself, or
// a finer label listing that family. A suffix entry like "*大学" matches only a label ending in it.
// Anything else falls back to the holder's own label.
TEST(HolderIsp, TheRegionLabelStaysOnlyWhereItAgreesWithTheHolder) {
  const HolderTables t = Tables();
  const HolderLabel& unicom = t.networks.at("4837");
  const HolderLabel& tencent = t.networks.at("45090");
  const HolderLabel& ctcloud = t.networks.at("58519");
  const HolderLabel& cernet = t.networks.at("4538");
  const struct {
    const HolderLabel& holder;
    const char* region;
    const char* isp;
  } cases[] = {
      {tencent, "电信", "腾讯云"},  // another family: the holder's label
      {unicom, "威瑞森", "联通"},   // a label no table knows
      {tencent, "Shenzhen Tencent Computer Systems Company Limited",
       "腾讯云"},                                // an English AS name
      {tencent, "", "腾讯云"},                   // no label at all
      {unicom, "鹏博士", "鹏博士"},              // a reseller inside its carrier's space
      {tencent, "鹏博士", "腾讯云"},             // the same reseller in a cloud's space
      {ctcloud, "电信", "电信"},                 // the family of a network with its own label
      {unicom, "天翼云", "联通"},                // a labelled network's label, of another family
      {cernet, "西安交通大学", "西安交通大学"},  // a label that ends in a listed ending
      {cernet, "大学城", "教育网"},              // ... but does not merely contain it
  };
  // Streaming the region after EXPECT_EQ names the failing case in the message.
  for (const auto& c : cases) EXPECT_EQ(HolderIsp(t, c.holder, c.region), c.isp) << c.region;
}

// A province is returned only for a provincial holder. At least half of its addresses must be
// placed, and one province must hold at least 90 % of the placed ones.
TEST(ProvinceOfNetwork, OnlyWhereTheDataShowsOneProvince) {
  const HolderLabel provincial{"移动", "移动", false}, national{"移动", "移动", true};
  const struct {
    const char* what;
    const HolderLabel& holder;
    NetworkProvinces seen;
    const char* province;
  } cases[] = {
      {"all placed in one", provincial, {1000, {{"江苏省", 1000}}}, "江苏省"},
      {"90 % of the placed, some unplaced",
       provincial,
       {1000, {{"河北省", 540}, {"北京", 60}}},
       "河北省"},
      {"just under 90 %", provincial, {1000, {{"河北省", 899}, {"北京", 101}}}, ""},
      {"placed less than half", provincial, {1000, {{"宁夏", 499}}}, ""},
      {"national, however placed", national, {1000, {{"北京", 1000}}}, ""},
      {"nothing placed", provincial, {1000, {}}, ""},
      {"no addresses", provincial, {0, {}}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ProvinceOfNetwork(c.holder, c.seen), c.province) << c.what;
}

// The region source supplies labels and places. The country source decides which addresses count
// as Chinese, and the ASN source gives the holder. Results are checked per address, then the
// report totals.
TEST(MergeSources, ChineseAnswersFollowTheHolder) {
  const uint32_t tencent = Ip(43, 128, 0, 0), jiangsu = Ip(36, 152, 0, 0),
                 national = Ip(39, 128, 0, 0);
  const uint32_t hebei = Ip(111, 62, 0, 0), amazon = Ip(52, 80, 0, 0),
                 shanghai = Ip(117, 184, 0, 0);
  std::vector<RegionRange> regions = {
      {tencent, tencent + 255, "中国", "北京", "北京市", "电信"},
      {tencent + 256, tencent + 511, "中国", "广东省", "深圳市", ""},
      {tencent + 512, tencent + 767, "美国", "", "",
       "Level3"},  // placed in another country in 2022
      {jiangsu, jiangsu + 999, "中国", "江苏省", "南京市", "移动"},
      {jiangsu + 1000, jiangsu + 1099, "中国", "", "", "铁通"},
      {national, national + 255, "中国", "", "", "移动"},
      {national + 256, national + 511, "中国", "北京", "北京市", "移动"},
      {hebei, hebei + 299, "中国", "河北省", "石家庄市", "移动"},
      {hebei + 300, hebei + 999, "中国", "", "", "移动"},  // placed: less than half
      {amazon, amazon + 255, "美国", "", "", ""},
      {shanghai, shanghai + 99, "中国", "上海", "上海市", "移动"},
      {shanghai + 100, shanghai + 199, "中国", "", "", "移动"},
  };
  std::vector<CountryRange> countries = {
      {tencent, tencent + 767, "CN"},   {jiangsu, jiangsu + 1099, "CN"},
      {national, national + 511, "CN"}, {hebei, hebei + 999, "CN"},
      {amazon, amazon + 255, "US"},     {amazon + 256, amazon + 511, "CN"},
      {shanghai, shanghai + 199, "CN"},
  };
  std::vector<AsnRange> asns = {
      {tencent, tencent + 767, "45090", "Shenzhen Tencent Computer Systems Company Limited"},
      {jiangsu, jiangsu + 1099, "56046", "China Mobile Communications Corporation"},
      {national, national + 511, "9808", "China Mobile"},
      {hebei, hebei + 999, "24547", "China Mobile"},
      {amazon, amazon + 511, "16509", "Amazon.com, Inc."},
      {shanghai, shanghai + 199, "24400", "China Mobile"},
  };
  const HolderTables tables = Tables();
  MergeReport report;
  // The report is filled as a side effect. The holder tables are passed by pointer.
  const GeoTable t = MergeSources(regions, countries, asns, &tables, &report);
  const struct {
    uint32_t address;
    GeoRecord expected;
  } cases[] = {
      {tencent + 1, {"CN", "中国", "北京", "北京市", "腾讯云", "45090"}},  // another family
      {tencent + 300,
       {"CN", "中国", "广东省", "深圳市", "腾讯云", "45090"}},     // no label: not the AS name
      {tencent + 600, {"CN", "中国", "", "", "腾讯云", "45090"}},  // a national network
      {jiangsu + 5, {"CN", "中国", "江苏省", "南京市", "移动", "56046"}},
      {jiangsu + 1050,
       {"CN", "中国", "江苏省", "", "铁通", "56046"}},         // provincial: province filled
      {national + 1, {"CN", "中国", "", "", "移动", "9808"}},  // national: never guessed
      {hebei + 500, {"CN", "中国", "", "", "移动", "24547"}},  // too little placed
      {amazon + 1,
       {"US", "美国", "", "", "Amazon.com, Inc.", "16509"}},  // outside China: as before
      {amazon + 300, {"CN", "中国", "", "", "亚马逊云", "16509"}},
      {shanghai + 150, {"CN", "中国", "上海", "", "移动", "24400"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Find(t, c.address), c.expected) << std::hex << c.address;
  // Chinese addresses come from the country ranges: 768 + 1100 + 512 + 1000 + 256 + 200 = 3836.
  EXPECT_EQ(report.chineseAddresses, 768u + 1100 + 512 + 1000 + 256 + 200);
  // All 768 tencent addresses change ISP, and so do the 256 Chinese Amazon addresses. The others
  // keep their region label.
  EXPECT_EQ(report.ispChanged, 768u + 256);
  // The unplaced halves of the Jiangsu and Shanghai networks, 100 addresses each.
  EXPECT_EQ(report.provinceFilled, 100u + 100);
  ASSERT_EQ(report.provincial.size(), 2u);
  EXPECT_EQ(report.provincial[0].asn, "56046");
  EXPECT_EQ(report.provincial[0].province, "江苏省");
  EXPECT_EQ(report.provincial[1].asn, "24400");
  EXPECT_TRUE(report.unlabelled.empty());
}

// An AS absent from the networks table is reported once its Chinese addresses, summed over all its
// ranges, reach kUnlabelledReportSize. Exactly that size qualifies; one fewer does not, and
// foreign addresses are not counted.
TEST(MergeSources, ReportsBigChineseNetworksWithoutALabel) {
  const uint32_t big = Ip(58, 0, 0, 0), small = Ip(59, 0, 0, 0), abroad = Ip(8, 0, 0, 0);
  const uint32_t size = kUnlabelledReportSize;
  std::vector<CountryRange> countries = {{big, big + size - 1, "CN"},
                                         {small, small + size - 2, "CN"},
                                         {abroad, abroad + 4 * size, "US"}};
  std::vector<AsnRange> asns = {
      {big, big + size / 2 - 1, "4847", "China Networks Inter-Exchange"},
      {big + size / 2, big + size - 1, "4847",
       "China Networks Inter-Exchange"},  // summed over ranges
      {small, small + size - 2, "9814", "Beijing FibrLINK Networks Co.,Ltd."},  // one short
      {abroad, abroad + 4 * size, "3356", "Level 3"},                           // not Chinese
  };
  const HolderTables tables = Tables();
  MergeReport report;
  // No region ranges are given, so only country and ASN data shape the table.
  const GeoTable t = MergeSources({}, countries, asns, &tables, &report);
  ASSERT_EQ(report.unlabelled.size(), 1u);
  EXPECT_EQ(report.unlabelled[0].asn, "4847");
  EXPECT_EQ(report.unlabelled[0].org, "China Networks Inter-Exchange");
  EXPECT_EQ(report.unlabelled[0].addresses, size);
  EXPECT_EQ(Find(t, big).isp, "China Networks Inter-Exchange");  // no label: the AS name as before
}

// The process id in the name keeps parallel test runs apart. A repeated name overwrites the
// earlier file, which the loop below relies on.
std::string TempFile(const char* name, const std::string& text) {
  const std::string path =
      testing::TempDir() + "zdgeo-holders-" + std::to_string(getpid()) + "-" + name;
  std::ofstream(path) << text;
  return path;
}

// as.tsv lines hold AS digits, label, family and "national" or "-", optionally followed by a "#"
// comment field. finer.tsv lines hold a label, with a leading "*" for suffix matching, and
// comma-separated families with spaces trimmed. Blank and "#" lines are skipped.
TEST(ReadHolderTables, ReadsTheTablesAndNamesTheBadLine) {
  const std::string finer =
      TempFile("finer.tsv", "# comment\n鹏博士\t联通, 电信\t# Dr. Peng\n*大学\t教育网\n");
  const std::string labels = TempFile("as.tsv",
                                      "# comment\n\n4134\t电信\t电信\tnational\t# Chinanet\n"
                                      "58519\t天翼云\t电信\t-\t# Cloud Computing Corporation\n");
  HolderTables t;
  ASSERT_EQ(ReadHolderTables(labels, finer, t), "");
  ASSERT_EQ(t.networks.size(), 2u);
  EXPECT_EQ(t.networks.at("58519").label, "天翼云");
  EXPECT_EQ(t.networks.at("58519").family, "电信");
  EXPECT_FALSE(t.networks.at("58519").national);
  EXPECT_TRUE(t.networks.at("4134").national);
  ASSERT_EQ(t.finer.size(), 2u);
  EXPECT_EQ(t.finer[0].families, (std::vector<std::string>{"联通", "电信"}));
  EXPECT_TRUE(t.finer[1].suffix);
  EXPECT_EQ(t.finer[1].label, "大学");
  const struct {
    const char* what;
    const char* asText;
    const char* finerText;
    const char* error;
  } broken[] = {
      {"AS with letters", "AS4134\t电信\t电信\tnational\n", "", "as.tsv:1: not"},
      {"three fields", "1\t2\t-\n", "", "as.tsv:1: not"},
      {"scope misspelt", "1\t电信\t电信\tNational\n", "", "as.tsv:1: not"},
      {"listed twice", "1\ta\tb\t-\n1\tc\td\t-\n", "", "as.tsv:2: AS1 listed twice"},
      {"finer without families", "", "x\n", "finer.tsv:1: not"},
      {"finer with an empty family", "", "x\ta,,b\n", "finer.tsv:1: an empty family"},
      {"a bare star", "", "*\ta\n", "finer.tsv:1: not"},
  };
  for (const auto& b : broken) {
    // A fresh table per case keeps partial reads from one file out of the next.
    HolderTables ignored;
    const std::string error =
        ReadHolderTables(TempFile("as.tsv", b.asText), TempFile("finer.tsv", b.finerText), ignored);
    EXPECT_NE(error.find(b.error), std::string::npos) << b.what << ": " << error;
  }
  HolderTables ignored;
  // A finer file that was never written must yield "cannot open".
  EXPECT_NE(ReadHolderTables(TempFile("as.tsv", ""), testing::TempDir() + "missing.tsv", ignored)
                .find("cannot open"),
            std::string::npos);
  // The loop reused these same paths, so removing them cleans up its files too.
  std::remove(finer.c_str());
  std::remove(labels.c_str());
}

}  // namespace
