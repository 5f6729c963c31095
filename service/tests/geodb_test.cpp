#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

#include "geodb.h"
#include "respond.h"

namespace {

std::string TempPath(const char* name) {
  return (testing::TempDir() + "zdgeo-" + std::to_string(getpid()) + "-") + name;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// True when `s` is well-formed UTF-8 (checked here independently of the code under test).
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

TEST(CleanField, DropsWhatAClientCannotTakeLiterally) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"中国电信", "中国电信"},
      {"LLC \"SPUTNIK\"", "LLC SPUTNIK"},
      {"a\\u0022b", "au0022b"},
      {"tab\there\nnew\x7f", "tabherenew"},
      {"  Cloudflare, Inc.  ", "Cloudflare, Inc."},
      {"bad\xff\xfe" "byte", "badbyte"},
      {"cut \xe4\xb8", "cut"},                    // a sequence cut short at the end
      {"over\xc0\xafslash", "overslash"},         // overlong '/'
      {"sur\xed\xa0\x80rogate", "surrogate"},     // UTF-16 surrogate
      {"c1\xc2\x85line", "c1line"},               // U+0085, a C1 control
      {"emoji \xf0\x9f\x8c\x8f", "emoji \xf0\x9f\x8c\x8f"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanField(c.in), c.out) << c.in;
}

TEST(ComposeBody, NeverHoldsAQuoteOrBackslashInAValue) {
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  const auto junk = [&] {
    std::string s(static_cast<size_t>(length(rng)), '\0');
    for (char& c : s) c = static_cast<char>(byte(rng));
    // Salt with the characters that matter most.
    s += "\"\\";
    std::shuffle(s.begin(), s.end(), rng);
    return s;
  };
  for (int round = 0; round < 2000; ++round) {
    const GeoRecord r{junk(), junk(), junk(), junk(), junk(), junk()};
    const std::string body = ComposeBody(r);
    EXPECT_EQ(std::count(body.begin(), body.end(), '"'), 24) << body;
    EXPECT_EQ(body.find('\\'), std::string::npos) << body;
    EXPECT_TRUE(std::none_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    EXPECT_TRUE(ValidUtf8(body)) << body;
  }
  EXPECT_EQ(ComposeBody({"CN", "中国", "广东省", "深圳市", "电信", "4134"}),
            "{\"countryCode\":\"CN\",\"country\":\"中国\",\"province\":\"广东省\",\"city\":\"深圳市\","
            "\"isp\":\"电信\",\"asn\":\"4134\"}");
}

// Rows: [0,10) empty, [10,20) A, [20,0xFFFFFFF0) B, [0xFFFFFFF0, end] A.
GeoTable EdgeTable() {
  GeoTable t;
  t.records = {GeoRecord{}, {"CN", "中国", "", "", "A", "1"}, {"US", "美国", "", "", "B", "2"}};
  t.rows = {{0, 0}, {10, 1}, {20, 2}, {0xFFFFFFF0, 1}};
  return t;
}

class GeoFileTest : public testing::Test {
 protected:
  void SetUp() override {
    path_ = TempPath("edge.db");
    ASSERT_EQ(WriteGeoFile(EdgeTable(), path_), "");
    ASSERT_EQ(OpenGeoFile(path_, file_), "");
  }
  void TearDown() override {
    CloseGeoFile(file_);
    std::remove(path_.c_str());
  }
  std::string path_;
  GeoFile file_;
};

TEST_F(GeoFileTest, LookupsAtRangeEdges) {
  const struct {
    uint32_t address;
    const char* isp;
  } cases[] = {
      {0, ""}, {9, ""}, {10, "A"}, {19, "A"}, {20, "B"}, {21, "B"},
      {0xFFFFFFEF, "B"}, {0xFFFFFFF0, "A"}, {0xFFFFFFFF, "A"},
  };
  for (const auto& c : cases) {
    const std::string body(BodyOf(file_, c.address));
    EXPECT_NE(body.find(std::string("\"isp\":\"") + c.isp + "\""), std::string::npos) << c.address << " " << body;
  }
  EXPECT_EQ(FindRow(file_, 0xFFFFFFFF), 3u);
}

TEST(GeoFile, LookupAgreesWithAPlainSearchEverywhere) {
  // Rows crowded into a few /16 prefixes, sparse elsewhere, some prefixes without any row start.
  std::mt19937 rng(1212);
  std::vector<uint32_t> starts{0};
  for (int i = 0; i < 3000; ++i) starts.push_back(0x0A0B0000 + rng() % 0x20000);
  for (int i = 0; i < 3000; ++i) starts.push_back(rng());
  starts.push_back(0xFFFFFFFF);
  starts.push_back(0x00010000);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  GeoTable t;
  t.records = {GeoRecord{}, {"CN", "", "", "", "", ""}};
  for (size_t i = 0; i < starts.size(); ++i) t.rows.push_back({starts[i], static_cast<uint32_t>(i % 2)});
  const std::string path = TempPath("many.db");
  ASSERT_EQ(WriteGeoFile(t, path), "");
  GeoFile f;
  ASSERT_EQ(OpenGeoFile(path, f), "");
  const auto expected = [&](uint32_t a) {
    return static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), a) - starts.begin() - 1);
  };
  std::vector<uint32_t> probes{0, 1, 0xFFFF, 0x10000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (uint32_t s : starts) {
    probes.push_back(s);
    probes.push_back(s - 1);
    probes.push_back(s + 1);
    probes.push_back(s & 0xFFFF0000);
    probes.push_back(s | 0xFFFF);
  }
  for (int i = 0; i < 200000; ++i) probes.push_back(rng());
  size_t wrong = 0;
  for (uint32_t a : probes) wrong += FindRow(f, a) != expected(a);
  EXPECT_EQ(wrong, 0u);
  CloseGeoFile(f);
  std::remove(path.c_str());
}

TEST_F(GeoFileTest, AnswersRequests) {
  const struct {
    const char* method;
    const char* target;
    int status;
    const char* bodyHas;
  } cases[] = {
      {"GET", "/ipdb?ip=0.0.0.15", 200, "\"isp\":\"A\""},
      {"HEAD", "/ipdb?ip=0.0.0.15", 200, "\"isp\":\"A\""},
      {"GET", "/ipdb?ip=255.255.255.255", 200, "\"countryCode\":\"CN\""},
      {"GET", "/ipdb?ip=0.0.0.1", 200, "\"country\":\"\""},
      {"GET", "/ipdb", 400, "missing ip parameter"},
      {"GET", "/ipdb?ip=", 400, "missing address"},
      {"GET", "/ipdb?ip=1.2.3.04", 400, "not an IPv4 address"},
      {"GET", "/ipdb?ip=2001:db8::1", 400, "only IPv4"},
      {"GET", "/ipdb?ip=%22%5C", 400, "not an IPv4 address"},
      {"POST", "/ipdb?ip=1.2.3.4", 405, "method not allowed"},
      {"GET", "/", 404, "not found"},
      {"GET", "/ipdb/x?ip=1.2.3.4", 404, "not found"},
      {"GET", "/healthz", 200, "\"ranges\":4"},
  };
  for (const auto& c : cases) {
    const Answer a = AnswerRequest(file_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    const std::string body(AnswerBody(a));
    EXPECT_NE(body.find(c.bodyHas), std::string::npos) << c.target << " " << body;
    EXPECT_EQ(body.find('\\'), std::string::npos) << body;
  }
  EXPECT_EQ(AnswerRequest(file_, "DELETE", "/ipdb?ip=1.2.3.4").allow, "GET, HEAD");
}

TEST(GeoFile, RefusesDamagedFiles) {
  const std::string good = TempPath("good.db");
  ASSERT_EQ(WriteGeoFile(EdgeTable(), good), "");
  const std::string bytes = ReadAll(good);
  std::remove(good.c_str());
  const auto put32 = [](std::string s, size_t at, uint32_t v) {
    for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
    return s;
  };
  // Offsets: magic 0, row count 8, record count 12, pool size 16, starts 24, records 40,
  // bodies 56.
  const struct {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"truncated", bytes.substr(0, bytes.size() - 1)},
      {"extended", bytes + "x"},
      {"bad magic", put32(bytes, 0, 0x58474458)},
      {"first row not at zero", put32(bytes, 24, 5)},
      {"rows out of order", put32(bytes, 32, 5)},
      {"record index too large", put32(bytes, 44, 3)},
      {"body past the pool", put32(bytes, 56, 1u << 30)},
      {"row count lies", put32(bytes, 8, 1000)},
  };
  const std::string bad = TempPath("bad.db");
  for (const auto& c : cases) {
    WriteAll(bad, c.data);
    GeoFile f;
    EXPECT_NE(OpenGeoFile(bad, f), "") << c.what;
    EXPECT_EQ(f.map, nullptr) << c.what;
  }
  std::remove(bad.c_str());
  GeoFile missing;
  EXPECT_NE(OpenGeoFile(TempPath("missing.db"), missing), "");
}

TEST(GeoFile, WriterRefusesBrokenTables) {
  GeoTable t = EdgeTable();
  t.rows[0].start = 1;
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
  t = EdgeTable();
  t.rows[2].start = 10;
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
  t = EdgeTable();
  t.rows[1].record = 7;
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
}

}  // namespace
