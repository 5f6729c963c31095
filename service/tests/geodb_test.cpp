/*
 * Tests the geo table file end to end: WriteGeoFile writes a GeoTable, OpenGeoFile reads it into a
 * GeoFile, and FindRow, FindRow6, BodyOf, BodyOf6 and AnswerRequest answer from it until
 * CloseGeoFile. Some tables come from the writer; others are assembled byte by byte here (header,
 * row starts, row records, body index, body pool, then tagged sections) and sealed with a CRC-32C
 * computed here, so that each of the reader's checks can be hit on its own. Lookups are compared
 * with a plain upper_bound search, damaged files must be refused with a named reason and without
 * leaving a mapping, and every body must be JSON the server can send unchanged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <random>
#include <unistd.h>

#include "address6.h"
#include "geodb.h"
#include "respond.h"

namespace {

// The process id in the name keeps test processes sharing one temp directory from overwriting each
// other's files.
std::string TempPath(const char* name) {
  return (testing::TempDir() + "zdgeo-" + std::to_string(getpid()) + "-") + name;
}

std::string ReadAll(const std::string& path) {
  // A file that cannot be opened reads as an empty string.
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteAll(const std::string& path, const std::string& data) {
  // The stream is a temporary, so it is flushed and closed before the function returns.
  std::ofstream(path, std::ios::binary) << data;
}

// True when `s` is well-formed UTF-8 (checked here independently of the code under test).
bool ValidUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte's top bits give the sequence length: 0xxxxxxx one byte, 110xxxxx two, 1110xxxx
    // three, 11110xxx four; anything else, including a stray continuation byte, gives 0 and fails.
    // For example 0xE4 >> 4 is 14, a three-byte sequence. Only this structure is checked, so
    // overlong forms and surrogates pass here.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// Characters are dropped, never replaced: quotes, backslashes, C0 controls, DEL, broken or
// overlong UTF-8, surrogates and C1 controls go, and blanks at either end are trimmed. Trimming
// follows the dropping: in "cut \xe4\xb8" the cut-short sequence goes first, then the blank it
// leaves at the end. After a backslash is removed, the escape text that followed it stays.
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
  // A fixed seed makes any failing body reproducible.
  std::mt19937 rng(20261212);
  std::uniform_int_distribution<int> byte(0, 255), length(0, 40);
  // Random bytes of length 0 to 40, always carrying at least one quote and one backslash at
  // shuffled places.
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
    // Six keys and six values, each inside two quotes, make 24; a quote left inside any value
    // would raise the count.
    EXPECT_EQ(std::count(body.begin(), body.end(), '"'), 24) << body;
    EXPECT_EQ(body.find('\\'), std::string::npos) << body;
    // No byte below 0x20 may reach the body.
    EXPECT_TRUE(std::none_of(body.begin(), body.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }));
    EXPECT_TRUE(ValidUtf8(body)) << body;
  }
  // The fixed layout: keys in the order of GeoRecord's fields, no blanks, UTF-8 values passed
  // through as is.
  EXPECT_EQ(ComposeBody({"CN", "中国", "广东省", "深圳市", "电信", "4134"}),
            "{\"countryCode\":\"CN\",\"country\":\"中国\",\"province\":\"广东省\",\"city\":\"深圳市\","
            "\"isp\":\"电信\",\"asn\":\"4134\"}");
}

// Rows: [0,10) empty, [10,20) A, [20,0xFFFFFFF0) B, [0xFFFFFFF0, end] A. Built from two sources.
GeoTable EdgeTable() {
  GeoTable t;
  t.records = {GeoRecord{}, {"CN", "中国", "", "", "A", "1"}, {"US", "美国", "", "", "B", "2"}};
  // Each row is {start, record index} and covers from its start up to the next row's start, the
  // last one up to 0xFFFFFFFF; record 1 is shared by rows 1 and 3, and record 0 is the empty
  // record.
  t.rows = {{0, 0}, {10, 1}, {20, 2}, {0xFFFFFFF0, 1}};
  t.sources = {{"ip2region", "2.3.0", "2022-05-25"},
               {"@ip-location-db/asn", "2.3.2026061719", "2026-06-17"}};
  return t;
}

class GeoFileTest : public testing::Test {
 protected:
  // Every test on this fixture starts with the edge table written and opened; a failed ASSERT in
  // SetUp stops the test before its body runs.
  void SetUp() override {
    path_ = TempPath("edge.db");
    ASSERT_EQ(WriteGeoFile(EdgeTable(), path_), "");
    ASSERT_EQ(OpenGeoFile(path_, file_), "");
  }
  void TearDown() override {
    // The table is closed before its file is removed.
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
    // Each probe sits on, just before or just after a row start, including both ends of the
    // address space; the body is matched by its isp value.
    EXPECT_NE(body.find(std::string("\"isp\":\"") + c.isp + "\""), std::string::npos) << c.address << " " << body;
  }
  // 0xFFFFFFFF falls in the last row, index 3, so the search must stop at the final row and not
  // run past it.
  EXPECT_EQ(FindRow(file_, 0xFFFFFFFF), 3u);
}

TEST(GeoFile, LookupAgreesWithAPlainSearchEverywhere) {
  // Rows crowded into a few /16 prefixes, sparse elsewhere, some prefixes without any row start.
  std::mt19937 rng(1212);
  // The first row must start at 0 (the reader refuses anything else), which also keeps expected()
  // from ever giving -1.
  std::vector<uint32_t> starts{0};
  // 3000 starts crowded into 0x0A0B0000 to 0x0A0CFFFF, two /16 prefixes.
  for (int i = 0; i < 3000; ++i) starts.push_back(0x0A0B0000 + rng() % 0x20000);
  for (int i = 0; i < 3000; ++i) starts.push_back(rng());
  starts.push_back(0xFFFFFFFF);
  // 0xFFFFFFFF makes a one-address last row, and 0x00010000 a row starting exactly on a /16
  // boundary.
  starts.push_back(0x00010000);
  std::sort(starts.begin(), starts.end());
  // Rows must be strictly ascending, so equal random starts are merged.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  GeoTable t;
  t.records = {GeoRecord{}, {"CN", "", "", "", "", ""}};
  // The record alternates between 0 and 1; the lookup result compared is the row index, not the
  // record.
  for (size_t i = 0; i < starts.size(); ++i) t.rows.push_back({starts[i], static_cast<uint32_t>(i % 2)});
  const std::string path = TempPath("many.db");
  ASSERT_EQ(WriteGeoFile(t, path), "");
  GeoFile f;
  ASSERT_EQ(OpenGeoFile(path, f), "");
  const auto expected = [&](uint32_t a) {
    // The index of the last start not above a: for a = 25 with starts {0, 10, 20, 30}, upper_bound
    // points at 30, index 3, minus one gives row 2.
    return static_cast<uint32_t>(std::upper_bound(starts.begin(), starts.end(), a) - starts.begin() - 1);
  };
  std::vector<uint32_t> probes{0, 1, 0xFFFF, 0x10000, 0xFFFFFFFE, 0xFFFFFFFF};
  for (uint32_t s : starts) {
    probes.push_back(s);
    // For s = 0 this wraps to 0xFFFFFFFF, which is still a valid probe.
    probes.push_back(s - 1);
    probes.push_back(s + 1);
    // The first and last addresses of s's /16, so that prefixes with and without their own row
    // start are both probed.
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
      // This table was built without IPv6 rows: unavailable, not "nothing known".
      {"GET", "/ipdb?ip=2001:db8::1", 503, "no IPv6 ranges in this table"},
      {"GET", "/ipdb?ip=%3A%3Affff%3A0.0.0.15", 200, "\"isp\":\"A\""},
      {"GET", "/ipdb?ip=1:::2", 400, "not an IPv6 address"},
      {"GET", "/ipdb?ip=%22%5C", 400, "not an IPv4 address"},
      {"POST", "/ipdb?ip=1.2.3.4", 405, "method not allowed"},
      {"GET", "/", 404, "not found"},
      {"GET", "/ipdb/x?ip=1.2.3.4", 404, "not found"},
      {"GET", "/healthz", 200,
       "{\"status\":\"ok\",\"ranges\":4,\"sources\":[{\"name\":\"ip2region\",\"version\":\"2.3.0\","
       "\"date\":\"2022-05-25\"},{\"name\":\"@ip-location-db/asn\",\"version\":\"2.3.2026061719\","
       "\"date\":\"2026-06-17\"}]}"},
  };
  for (const auto& c : cases) {
    // AnswerRequest is given the method and the raw target, as they come from the request line.
    const Answer a = AnswerRequest(file_, c.method, c.target);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.target;
    const std::string body(AnswerBody(a));
    EXPECT_NE(body.find(c.bodyHas), std::string::npos) << c.target << " " << body;
    // No answer, error or not, may contain a backslash; "%22%5C" decodes to a quote and a
    // backslash and must not come back in the error text.
    EXPECT_EQ(body.find('\\'), std::string::npos) << body;
  }
  // A refused method names the methods that are allowed.
  EXPECT_EQ(AnswerRequest(file_, "DELETE", "/ipdb?ip=1.2.3.4").allow, "GET, HEAD");
}

// CRC-32C computed bit by bit, apart from the code under test.
uint32_t Crc32c(std::string_view data) {
  // Reflected CRC-32C: start at all ones, shift each bit out to the right and XOR the polynomial
  // when the bit leaving was 1; 0u - (crc & 1) is all ones or zero, so the XOR needs no branch.
  // The result is inverted at the end.
  uint32_t crc = 0xFFFFFFFF;
  for (unsigned char c : data) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0x82F63B78 & (0u - (crc & 1)));
  }
  return ~crc;
}

uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // Little-endian: the byte at at + 3 ends up most significant.
  for (int k = 3; k >= 0; --k) v = v << 8 | static_cast<unsigned char>(s[at + k]);
  return v;
}

std::string Put32(std::string s, size_t at, uint32_t v) {
  // Works on a copy and returns it; s must already hold four bytes at at.
  for (int k = 0; k < 4; ++k) s[at + k] = static_cast<char>(v >> (8 * k));
  return s;
}

// The checksum word at offset 20 holds the CRC-32C of every other byte of the file.
constexpr size_t kChecksumAt = 20;

std::string Seal(std::string file) {
  // The checksum covers the file with its four checksum bytes left out, not zeroed, and is then
  // stored in their place.
  return Put32(file, kChecksumAt, Crc32c(file.substr(0, kChecksumAt) + file.substr(kChecksumAt + 4)));
}

// A one-row table file assembled here, not by WriteGeoFile, so that a test can put any bytes in
// the bodies.
std::string TableWithBodies(const std::vector<std::string>& bodies) {
  // Encodes v as four little-endian bytes.
  const auto le32 = [](size_t v) { return Put32(std::string(4, '\0'), 0, static_cast<uint32_t>(v)); };
  std::string index, pool;
  for (const std::string& b : bodies) {
    index += le32(pool.size()) + le32(b.size());
    pool += b;
  }
  // Eight bytes of magic, then row count 1, record count, pool size and a zero checksum, which
  // Seal fills in; an unsealed result is refused.
  const std::string header =
      "ZDGEO02\n" + le32(1) + le32(bodies.size()) + le32(pool.size()) + le32(0);
  // Each body's index entry is (offset in the pool, size), so the pool is the bodies laid end to
  // end.
  return header + le32(0) + le32(0) + index + pool;  // one row: start 0, record 0
}

// `file` followed by one section: padding to a multiple of 4, tag, size, payload.
std::string WithSection(std::string file, const std::string& tag, const std::string& payload) {
  // Pads to a multiple of 4: a 57-byte file gets 3 zero bytes, a 56-byte one none.
  file.append((4 - file.size() % 4) % 4, '\0');
  return file + tag + Put32(std::string(4, '\0'), 0, static_cast<uint32_t>(payload.size())) +
         payload;
}

// Opens `data` written to a scratch file; returns the error text (empty when accepted).
std::string OpenBytes(const std::string& data) {
  const std::string path = TempPath("bytes.db");
  WriteAll(path, data);
  GeoFile f;
  const std::string error = OpenGeoFile(path, f);
  // clean is false only when the open failed yet f.map was left set; an accepted file is clean
  // either way.
  const bool clean = error.empty() || f.map == nullptr;
  // Closed on both outcomes, so a refused open must leave f in a state CloseGeoFile accepts.
  CloseGeoFile(f);
  std::remove(path.c_str());
  return clean ? error : "refused but left memory behind: " + error;
}

std::string EdgeTableBytes() {
  const std::string path = TempPath("edge-bytes.db");
  // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function returning a
  // value.
  EXPECT_EQ(WriteGeoFile(EdgeTable(), path), "");
  std::string bytes = ReadAll(path);
  std::remove(path.c_str());
  return bytes;
}

TEST(GeoFile, WriterSealsTheFileWithItsCrc32c) {
  ASSERT_EQ(Crc32c("123456789"), 0xE3069283u);  // the published check value
  const std::string bytes = EdgeTableBytes();
  // The writer's checksum must equal the one recomputed here over the same bytes.
  EXPECT_EQ(Get32(bytes, kChecksumAt), Get32(Seal(bytes), kChecksumAt));
  // Zero would read as a file without a checksum, which the reader refuses.
  EXPECT_NE(Get32(bytes, kChecksumAt), 0u);
  EXPECT_EQ(OpenBytes(bytes), "");
}

TEST(GeoFile, SectionsItDoesNotKnowAreSkipped) {
  // One body, the empty record, and no sections; each case is sealed just before it is written.
  const std::string base = TableWithBodies({ComposeBody({})});
  const struct {
    const char* what;
    std::string data;
    std::vector<GeoSource> sources;
  } cases[] = {
      {"no sections", base, {}},
      {"sources",
       WithSection(base, "SRCS", "a 1 2026-01-02\nb 2 2026-03-04\n"),
       {{"a", "1", "2026-01-02"}, {"b", "2", "2026-03-04"}}},
      {"an unknown section, then sources",
       WithSection(WithSection(base, "XTRA", "abc"), "SRCS", "a 1 d\n"),
       {{"a", "1", "d"}}},
      {"an empty unknown section last", WithSection(base, "XTRA", ""), {}},
  };
  for (const auto& c : cases) {
    const std::string path = TempPath("sections.db");
    WriteAll(path, Seal(c.data));
    GeoFile f;
    EXPECT_EQ(OpenGeoFile(path, f), "") << c.what;
    EXPECT_EQ(f.sources, c.sources) << c.what;
    CloseGeoFile(f);
    std::remove(path.c_str());
  }
  GeoTable t = EdgeTable();
  t.sources = {{"a b", "1", "2026-01-02"}};
  // Each sources line separates name, version and date with blanks, so a blank inside a name is
  // refused by the writer.
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "") << "a blank inside a name";
}

TEST(GeoFile, RefusesDamagedFiles) {
  const std::string bytes = EdgeTableBytes();
  const std::string unsourced = TableWithBodies({ComposeBody({})});
  // Offsets: magic 0, row count 8, record count 12, pool size 16, checksum 20, starts 24,
  // records 40, bodies 56. Sealed cases carry a valid checksum, so the check behind it must
  // catch them.
  const struct {
    const char* what;
    std::string data;
    const char* error;
  } cases[] = {
      {"empty", "", "too short"},
      {"header only", bytes.substr(0, 24), "size does not match"},
      {"truncated", bytes.substr(0, bytes.size() - 1), "size does not match"},
      {"extended", bytes + "x", "size does not match"},
      {"bad magic", Put32(bytes, 0, 0x58474458), "bad magic"},
      {"row count lies", Put32(bytes, 8, 1000), "size does not match"},
      {"checksum off", Put32(bytes, kChecksumAt, Get32(bytes, kChecksumAt) ^ 1),
       "damaged table: checksum"},
      {"no checksum (older build)", Put32(bytes, kChecksumAt, 0), "without a checksum"},
      {"last byte zeroed", bytes.substr(0, bytes.size() - 1) + '\0', "damaged table"},
      {"first row not at zero", Seal(Put32(bytes, 24, 5)), "first row"},
      {"rows out of order", Seal(Put32(bytes, 32, 5)), "out of order"},
      {"record index too large", Seal(Put32(bytes, 44, 3)), "points past the records"},
      {"body past the pool", Seal(Put32(bytes, 56, 1u << 30)), "outside the pool"},
      {"body cut short", Seal(Put32(bytes, 60, Get32(bytes, 60) - 1)), "record 0"},
      {"no records", Seal(TableWithBodies({})), "empty table"},
      {"the format before sections", Seal("ZDGEO01\n" + bytes.substr(8)),
       "another format (ZDGEO01"},
      {"a section past the end",
       Seal(WithSection(unsourced, "XTRA", "abcd").substr(0, unsourced.size() + 10)),
       "ending inside a section"},
      {"a stray byte after the last section", Seal(WithSection(unsourced, "XTRA", "") + "\x01"),
       "size does not match"},
      {"sources without a date", Seal(WithSection(unsourced, "SRCS", "ip2region 2.3.0\n")),
       "sources: not"},
      {"sources line unended", Seal(WithSection(unsourced, "SRCS", "a b c")), "sources: a line"},
      {"sources with a quote", Seal(WithSection(unsourced, "SRCS", "a\" b c\n")), "sources: not"},
  };
  // Unsealed cases show the order of the checks: length, magic and size get their own reasons
  // although their checksum no longer matches, so they are judged before the checksum.
  for (const auto& c : cases) {
    const std::string error = OpenBytes(c.data);
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    // No refused file may leave a mapping behind, whatever the reason.
    EXPECT_EQ(error.find("refused but left"), std::string::npos) << c.what;
  }
  GeoFile missing;
  // A missing file's error carries the system's message.
  EXPECT_NE(OpenGeoFile(TempPath("missing.db"), missing).find("No such file"), std::string::npos);
  // A directory is refused before anything is read.
  EXPECT_NE(OpenGeoFile(testing::TempDir(), missing).find("not a regular file"), std::string::npos);
}

TEST(GeoFile, NoSingleBitFlipOrShortBurstIsAccepted) {
  // Every bit of a whole table file: header, row starts, row records, body index and pool.
  const std::string bytes = EdgeTableBytes();
  std::vector<std::string> accepted;
  for (size_t bit = 0; bit < 8 * bytes.size(); ++bit) {
    std::string damaged = bytes;
    // Flips bit bit % 8 of byte bit / 8, one bit per round over the whole file.
    damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
    if (OpenBytes(damaged).empty()) accepted.push_back("bit " + std::to_string(bit));
  }
  // Bursts of up to 32 bits at every byte offset.
  std::mt19937 rng(20261212);
  for (size_t at = 0; at + 4 <= bytes.size(); ++at) {
    // Setting the top and bottom bits makes the first and last flipped bits 32 apart, so each
    // burst really spans 32 bits.
    const uint32_t mask = rng() | 0x80000001;  // spans the full 32 bits
    if (OpenBytes(Put32(bytes, at, Get32(bytes, at) ^ mask)).empty()) accepted.push_back("burst at " + std::to_string(at));
  }
  EXPECT_TRUE(accepted.empty()) << accepted.size() << " damaged files accepted, first: " << accepted.front();
}

TEST(GeoFile, RefusesBodiesTheServerMustNotSend) {
  const std::string good = ComposeBody({"CN", "中国", "广东省", "深圳市", "电信", "4134"});
  const std::string empty = ComposeBody({});
  const auto replace = [](std::string s, const std::string& from, const std::string& to) {
    return s.replace(s.find(from), from.size(), to);
  };
  const struct {
    const char* what;
    std::string body;
    bool accepted;
  } cases[] = {
      {"a composed reply", good, true},
      {"all fields empty", empty, true},
      {"empty body", "", false},
      {"keys swapped", replace(replace(good, "\"city\"", "\"tmp\""), "\"province\"", "\"city\""), false},
      {"a key missing", replace(good, ",\"asn\":\"4134\"", ""), false},
      {"an extra key", replace(good, "}", ",\"x\":\"\"}"), false},
      {"text after the object", good + " ", false},
      {"blank inside the layout", replace(good, "{\"", "{ \""), false},
      {"a number, not a string", replace(good, "\"4134\"", "4134"), false},
      {"escaped quote", replace(good, "电信", "a\\\"b"), false},
      {"control character", replace(good, "电信", "a\nb"), false},
      {"leading blank", replace(good, "电信", " x"), false},
      {"broken UTF-8", replace(good, "电信", "\xe7\x94"), false},
      {"C1 control", replace(good, "电信", "\xc2\x85"), false},
      {"unterminated", good.substr(0, good.size() - 2), false},
  };
  for (const auto& c : cases) {
    // The body under test is record 1, after a valid empty record, so the error must name record 1
    // and not record 0.
    const std::string error = OpenBytes(Seal(TableWithBodies({empty, c.body})));
    EXPECT_EQ(error.empty(), c.accepted) << c.what << ": " << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("record 1"), std::string::npos) << c.what << ": " << error;
    }
  }
  // A value is accepted exactly when cleaning would leave it unchanged.
  std::mt19937 rng(1212);
  // Pieces that are valid, invalid or cut short: lone lead and continuation bytes, an overlong
  // form, a surrogate, a C1 control, and characters that mean something in JSON.
  const std::string alphabet[] = {"a", " ", "\"", "\\", "\x01", "\x7f", "中", "\xe4", "\xb8", "\xc0\xaf",
                                  "\xed\xa0\x80", "\xf0\x9f\x8c\x8f", "\xc2\x85", "}", ","};
  int accepted = 0, refused = 0;
  for (int round = 0; round < 1000; ++round) {
    std::string value;
    // Zero to five pieces per value.
    for (size_t n = rng() % 6; n > 0; --n) value += alphabet[rng() % std::size(alphabet)];
    if (value.find('"') != std::string::npos) continue;  // would end the value early: see above
    const bool clean = CleanField(value) == value;
    const std::string error = OpenBytes(Seal(TableWithBodies({replace(good, "电信", value)})));
    EXPECT_EQ(error.empty(), clean) << value << ": " << error;
    (clean ? accepted : refused) += 1;
  }
  // Both outcomes must be common, so that agreement is not reached through one side alone.
  EXPECT_GT(accepted, 50);
  EXPECT_GT(refused, 50);
}

TEST(GeoFile, ServesOnWhateverHappensToTheFile) {
  const std::string path = TempPath("live.db");
  ASSERT_EQ(WriteGeoFile(EdgeTable(), path), "");
  GeoFile f;
  ASSERT_EQ(OpenGeoFile(path, f), "");
  // 15 falls in row [10, 20).
  const std::string before(BodyOf(f, 15));
  // Truncated in place (a mapping of the file would fault here), then rewritten in place.
  ASSERT_EQ(truncate(path.c_str(), 0), 0);
  // Answers stay as they were read at open, whatever happens to the file afterwards.
  EXPECT_EQ(BodyOf(f, 15), before);
  WriteAll(path, std::string(4096, 'x'));
  EXPECT_EQ(BodyOf(f, 15), before);
  // Another row of the same table, after the rewrite, still gives the same record 1.
  EXPECT_EQ(BodyOf(f, 0xFFFFFFFF), before);
  CloseGeoFile(f);
  std::remove(path.c_str());
}

TEST(GeoFile, TwoTablesAreIndependent) {
  // How a reload swaps tables: the new one opened beside the old, then the old one closed.
  const std::string oldPath = TempPath("old.db"), newPath = TempPath("new.db");
  GeoTable next = EdgeTable();
  next.records[1].isp = "C";
  ASSERT_EQ(WriteGeoFile(EdgeTable(), oldPath), "");
  ASSERT_EQ(WriteGeoFile(next, newPath), "");
  GeoFile oldFile, newFile;
  ASSERT_EQ(OpenGeoFile(oldPath, oldFile), "");
  ASSERT_EQ(OpenGeoFile(newPath, newFile), "");
  // Both files are removed while open; both tables go on answering.
  std::remove(oldPath.c_str());
  std::remove(newPath.c_str());
  EXPECT_NE(BodyOf(oldFile, 15).find("\"isp\":\"A\""), std::string::npos);
  CloseGeoFile(oldFile);
  // Closing resets map to nullptr.
  EXPECT_EQ(oldFile.map, nullptr);
  EXPECT_NE(BodyOf(newFile, 15).find("\"isp\":\"C\""), std::string::npos);
  EXPECT_NE(BodyOf(newFile, 25).find("\"isp\":\"B\""), std::string::npos);
  CloseGeoFile(newFile);
}

TEST(GeoFile, WriterRefusesBrokenTables) {
  GeoTable t = EdgeTable();
  t.rows[0].start = 1;
  // The first row must start at 0.
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
  t = EdgeTable();
  t.rows[2].start = 10;
  // Equal starts are refused: rows must be strictly ascending.
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
  t = EdgeTable();
  t.rows[1].record = 7;
  // A record index of 7 points past the three records.
  EXPECT_NE(WriteGeoFile(t, TempPath("w.db")), "");
}

// IPv6 rows over the same records: [::, 2400::) empty, [2400::, 2400::ffff) A,
// [2400::ffff, ffff:...:fff0) B, [ffff:...:fff0, end] A.
GeoTable EdgeTable6() {
  // Keeps EdgeTable's IPv4 rows, records and sources and adds rows6, each start given as {hi, lo}.
  GeoTable t = EdgeTable();
  t.rows6 = {{{0, 0}, 0},
             {{0x2400000000000000, 0}, 1},
             {{0x2400000000000000, 0xFFFF}, 2},
             {{~uint64_t{0}, ~uint64_t{0} - 15}, 1}};
  return t;
}

Address6 V6(const char* text) {
  Address6 a;
  // EXPECT, not ASSERT: a bad literal is reported, and a then holds whatever the parser left in
  // it.
  EXPECT_TRUE(ParseAddress6(text, a)) << text;
  return a;
}

TEST(GeoFile6, RoundTripAndLookupsAtRangeEdges) {
  const std::string path = TempPath("edge6.db");
  ASSERT_EQ(WriteGeoFile(EdgeTable6(), path), "");
  GeoFile f;
  ASSERT_EQ(OpenGeoFile(path, f), "");
  // Removed right after opening; the lookups below run on the table as read.
  std::remove(path.c_str());
  EXPECT_EQ(f.sources, EdgeTable().sources);
  // Four IPv6 rows beside the four IPv4 ones.
  ASSERT_EQ(f.ipv6.rowCount, 4u);
  const struct {
    const char* address;
    const char* isp;
  } cases[] = {
      {"::", ""},
      {"::1", ""},
      {"23ff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", ""},
      {"2400::", "A"},
      {"2400::fffe", "A"},
      {"2400::ffff", "B"},
      {"2400::1:0", "B"},
      {"2400:0:0:1::", "B"},  // the low half back at zero, the high half one more
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffef", "B"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:fff0", "A"},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "A"},
  };
  for (const auto& c : cases) {
    const std::string body(BodyOf6(f, V6(c.address)));
    EXPECT_NE(body.find(std::string("\"isp\":\"") + c.isp + "\""), std::string::npos)
        << c.address << " " << body;
  }
  // The IPv4 rows are as they were.
  EXPECT_NE(BodyOf(f, 15).find("\"isp\":\"A\""), std::string::npos);
  EXPECT_NE(BodyOf(f, 25).find("\"isp\":\"B\""), std::string::npos);
  // The server's answers: IPv6, mapped IPv4 as IPv4, bad text.
  const struct {
    const char* target;
    int status;
    const char* bodyHas;
  } requests[] = {
      {"/ipdb?ip=2400::1", 200, "\"isp\":\"A\""},
      {"/ipdb?ip=2400%3A%3A1", 200, "\"isp\":\"A\""},
      {"/ipdb?ip=2400:0:0:0:0:0:0:ffff", 200, "\"isp\":\"B\""},
      {"/ipdb?ip=::2", 200, "{\"countryCode\":\"\",\"country\":\"\""},
      {"/ipdb?ip=::ffff:0.0.0.25", 200, "\"isp\":\"B\""},
      {"/ipdb?ip=::ffff:0:19", 200, "\"isp\":\"B\""},
      {"/ipdb?ip=fe80::1%25eth0", 400, "zone ids are not served"},
      {"/ipdb?ip=12345::1", 400, "not an IPv6 address"},
      {"/ipdb?ip=[2400::1]", 400, "not an IPv6 address"},
  };
  for (const auto& r : requests) {
    const Answer a = AnswerRequest(f, "GET", r.target);
    EXPECT_EQ(a.status, r.status) << r.target;
    EXPECT_NE(std::string(AnswerBody(a)).find(r.bodyHas), std::string::npos)
        << r.target << " " << AnswerBody(a);
  }
  CloseGeoFile(f);
}

TEST(GeoFile6, LookupAgreesWithAPlainSearchEverywhere) {
  // Starts crowded where only the low half differs (and across its carry into the high half),
  // sparse elsewhere.
  std::mt19937_64 rng(1213);
  // The first row must start at ::, and all ones gives a one-address last row.
  std::vector<Address6> starts{{0, 0}, {~uint64_t{0}, ~uint64_t{0}}};
  // 2000 starts sharing one hi value, so only lo tells them apart.
  for (int i = 0; i < 2000; ++i) starts.push_back({0x2408000000000000, rng() | (rng() & 1) << 63});
  // Starts under the next hi value, low in lo, crowded just past the carry from the block above.
  for (int i = 0; i < 200; ++i) starts.push_back({0x2408000000000001, rng() % 4096});
  for (int i = 0; i < 2000; ++i) starts.push_back({rng(), rng()});
  std::sort(starts.begin(), starts.end());
  // Rows must be strictly ascending, so equal random starts are merged.
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  GeoTable t = EdgeTable();
  for (size_t i = 0; i < starts.size(); ++i)
    t.rows6.push_back({starts[i], static_cast<uint32_t>(i % 3)});
  const std::string path = TempPath("many6.db");
  ASSERT_EQ(WriteGeoFile(t, path), "");
  GeoFile f;
  ASSERT_EQ(OpenGeoFile(path, f), "");
  std::remove(path.c_str());
  const auto expected = [&](const Address6& a) {
    const auto at = std::upper_bound(starts.begin(), starts.end(), a);
    return static_cast<uint32_t>(at - starts.begin() - 1);
  };
  std::vector<Address6> probes{{0, 1}, {1, 0}, {0, ~uint64_t{0}}};
  for (const Address6& s : starts) {
    probes.push_back(s);
    probes.push_back(NextAddress6(s));
    // The address just below s, borrowing from hi when lo is 0; for {0, 0} this wraps to all ones,
    // still a valid probe.
    probes.push_back(s.lo ? Address6{s.hi, s.lo - 1} : Address6{s.hi - 1, ~uint64_t{0}});
  }
  for (int i = 0; i < 100000; ++i) probes.push_back({rng(), rng()});
  size_t wrong = 0;
  // FindRow6 is given the IPv6 rows of the opened file.
  for (const Address6& a : probes) wrong += FindRow6(f.ipv6, a) != expected(a);
  EXPECT_EQ(wrong, 0u);
  CloseGeoFile(f);
}

// An IPv6 payload assembled here: rows of (four words of the start, record).
std::string Ipv6Payload(const std::vector<std::pair<std::array<uint32_t, 4>, uint32_t>>& rows,
                        int countDelta = 0) {
  // Encodes v as four little-endian bytes.
  const auto le32 = [](uint32_t v) { return Put32(std::string(4, '\0'), 0, v); };
  // countDelta makes the stored row count differ from the rows given.
  std::string out = le32(static_cast<uint32_t>(rows.size() + countDelta));
  // Starts come first, four words each with the most significant word first (v2400 carries
  // 0x24000000 in its first word), then all record indexes.
  for (const auto& r : rows)
    for (uint32_t w : r.first) out += le32(w);
  for (const auto& r : rows) out += le32(r.second);
  return out;
}

TEST(GeoFile6, SectionIsCheckedAndOldTablesLoadWithoutIt) {
  const std::string base =
      TableWithBodies({ComposeBody({}), ComposeBody({"CN", "", "", "", "", ""})});
  // zero is ::, v2400 is 2400::.
  const std::array<uint32_t, 4> zero{0, 0, 0, 0}, v2400{0x24000000, 0, 0, 0};
  const struct {
    const char* what;
    std::string data;
    const char* error;  // empty: accepted
  } cases[] = {
      {"a table of IPv4 alone", base, ""},
      {"two rows", WithSection(base, "IPV6", Ipv6Payload({{zero, 0}, {v2400, 1}})), ""},
      {"beside the sources",
       WithSection(WithSection(base, "SRCS", "a 1 d\n"), "IPV6", Ipv6Payload({{zero, 1}})), ""},
      {"a row count too high", WithSection(base, "IPV6", Ipv6Payload({{zero, 0}}, 1)),
       "IPv6 section: its size does not match its row count"},
      {"a row count too low", WithSection(base, "IPV6", Ipv6Payload({{zero, 0}, {v2400, 1}}, -1)),
       "IPv6 section: its size does not match its row count"},
      {"no rows", WithSection(base, "IPV6", Ipv6Payload({})), "IPv6 section: no rows"},
      {"too short for its count", WithSection(base, "IPV6", "ab"),
       "IPv6 section: its size does not match its row count"},
      {"not from ::", WithSection(base, "IPV6", Ipv6Payload({{v2400, 0}})),
       "IPv6 section: the first row does not start at ::"},
      {"rows out of order",
       WithSection(base, "IPV6", Ipv6Payload({{zero, 0}, {v2400, 1}, {{0x24000000, 0, 0, 0}, 0}})),
       "IPv6 section: rows out of order at row 2"},
      // Only the low word differs: ordered by it.
      {"out of order in the last word",
       WithSection(base, "IPV6", Ipv6Payload({{zero, 0}, {{1, 0, 0, 5}, 1}, {{1, 0, 0, 4}, 0}})),
       "IPv6 section: rows out of order at row 2"},
      {"a record past the records", WithSection(base, "IPV6", Ipv6Payload({{zero, 2}})),
       "IPv6 section: row 0 points past the records"},
  };
  for (const auto& c : cases) {
    const std::string error = OpenBytes(Seal(c.data));
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
    // find of an empty string always succeeds, so this line is what holds accepted cases to an
    // empty error.
    EXPECT_EQ(error.empty(), *c.error == 0) << c.what << ": " << error;
  }
  // A bit flipped inside the section: the checksum covers it.
  std::string flipped = Seal(WithSection(base, "IPV6", Ipv6Payload({{zero, 0}, {v2400, 1}})));
  // Flipped after sealing, inside the section's payload, so only the checksum can catch it.
  flipped[flipped.size() - 10] ^= 0x01;
  EXPECT_NE(OpenBytes(flipped).find("damaged table"), std::string::npos);
}

TEST(GeoFile6, WriterRefusesBrokenRows) {
  GeoTable t = EdgeTable6();
  t.rows6[0].start = {0, 1};
  // The IPv6 rows must start at ::, not at ::1.
  EXPECT_EQ(WriteGeoFile(t, TempPath("w6.db")), "the IPv6 rows must start at ::");
  t = EdgeTable6();
  t.rows6[2].start = t.rows6[1].start;
  // Equal starts are refused as out of order.
  EXPECT_EQ(WriteGeoFile(t, TempPath("w6.db")), "IPv6 rows out of order");
  t = EdgeTable6();
  t.rows6[3].record = 3;
  // Record 3 points past the three records.
  EXPECT_EQ(WriteGeoFile(t, TempPath("w6.db")), "an IPv6 row points past the records");
}

}  // namespace
