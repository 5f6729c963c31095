#include "geodb.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "files.h"

namespace {

// File layout, all integers little-endian uint32 (the service runs on x86-64 and arm64 alike):
//   header: magic (8 bytes), row count, record count, pool size, checksum
//   row starts[row count], row records[row count], bodies[record count][offset, length], pool
//   then sections to the end of the file, each: zero bytes up to a multiple of 4 from the start
//   of the file, a tag (4 ASCII bytes), the payload's size, the payload. Sections of a tag this
//   server does not know are skipped, so a later build can add some that older servers ignore.
// The checksum is the CRC-32C of every byte of the file except its own four.
constexpr char kMagic[8] = {'Z', 'D', 'G', 'E', 'O', '0', '2', '\n'};
constexpr size_t kMagicVersionAt = 5;  // "02": the format's version, bumped when the layout changes
constexpr size_t kHeaderSize = 24;
constexpr size_t kChecksumAt = 20;
// The data packages the table was built from: lines of "name version date".
constexpr char kSourcesTag[4] = {'S', 'R', 'C', 'S'};
constexpr size_t kMaxSources = 16;

// The reply keys, in the order every body holds them.
constexpr std::string_view kKeys[] = {"countryCode", "country", "province", "city", "isp", "asn"};

// CRC-32C (Castagnoli) guards the table: any single-bit flip and any burst of up to 32 bits
// always changes it, and other damage goes unseen with odds of 2^-32, where a sum would miss two
// flips that cancel out. Slicing by eight keeps it to about 20 ms over the real 30 MB table.
constexpr uint32_t kCrc32cPolynomial = 0x82F63B78;  // reflected

using CrcTables = std::array<std::array<uint32_t, 256>, 8>;

constexpr CrcTables MakeCrcTables() {
  CrcTables t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (kCrc32cPolynomial & (0u - (crc & 1)));
    t[0][i] = crc;
  }
  for (size_t s = 1; s < 8; ++s)
    for (size_t i = 0; i < 256; ++i) t[s][i] = (t[s - 1][i] >> 8) ^ t[0][t[s - 1][i] & 0xFF];
  return t;
}

constexpr CrcTables kCrcTables = MakeCrcTables();

uint32_t Load32(const unsigned char* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Continues a CRC-32C over more bytes: Crc32c(Crc32c(0, a), b) is the CRC of a followed by b.
uint32_t Crc32c(uint32_t crc, const char* data, size_t size) {
  const auto& t = kCrcTables;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
  crc = ~crc;
  for (; size >= 8; p += 8, size -= 8) {
    const uint32_t lo = crc ^ Load32(p), hi = Load32(p + 4);
    crc = t[7][lo & 0xFF] ^ t[6][(lo >> 8) & 0xFF] ^ t[5][(lo >> 16) & 0xFF] ^ t[4][lo >> 24] ^
          t[3][hi & 0xFF] ^ t[2][(hi >> 8) & 0xFF] ^ t[1][(hi >> 16) & 0xFF] ^ t[0][hi >> 24];
  }
  for (; size > 0; ++p, --size) crc = (crc >> 8) ^ t[0][(crc ^ *p) & 0xFF];
  return ~crc;
}

uint32_t FileChecksum(const char* file, size_t size) {
  const uint32_t head = Crc32c(0, file, kChecksumAt);
  return Crc32c(head, file + kHeaderSize, size - kHeaderSize);
}

// Length of the valid UTF-8 sequence at s[i], or 0 when it is broken, overlong, a surrogate or
// beyond U+10FFFF.
size_t Utf8Length(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned c = b(i);
  size_t n;
  unsigned cp;
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) { n = 2; cp = c & 0x1F; }
  else if (c >= 0xE0 && c <= 0xEF) { n = 3; cp = c & 0x0F; }
  else if (c >= 0xF0 && c <= 0xF4) { n = 4; cp = c & 0x07; }
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  // C1 control characters are as unwelcome in a literal value as C0 ones.
  if (cp >= 0x80 && cp <= 0x9F) return 0;
  return n;
}

// The ASCII characters that a value may hold as they are.
bool KeptAscii(unsigned char c) { return c >= 0x20 && c != 0x7F && c != '"' && c != '\\'; }

// True when CleanField would return `value` unchanged, without building the cleaned copy.
bool IsClean(std::string_view value) {
  if (!value.empty() && (value.front() == ' ' || value.back() == ' ')) return false;
  for (size_t i = 0; i < value.size();) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    const size_t n = c < 0x80 ? KeptAscii(c) : Utf8Length(value, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Empty when `body` is a reply the server may send as it is: what ComposeBody writes, the six
// keys in order and each value one that CleanField leaves unchanged. Otherwise what is wrong.
std::string CheckBody(std::string_view body) {
  size_t at = 0;
  const auto take = [&](std::string_view text) {
    if (body.substr(at, text.size()) != text) return false;
    at += text.size();
    return true;
  };
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    if (!take(k == 0 ? "{\"" : ",\"") || !take(kKeys[k]) || !take("\":\""))
      return "not the reply layout before \"" + std::string(kKeys[k]) + "\"";
    const size_t end = body.find('"', at);
    if (end == std::string_view::npos) return "unterminated \"" + std::string(kKeys[k]) + "\"";
    if (!IsClean(body.substr(at, end - at))) return "unclean value of \"" + std::string(kKeys[k]) + "\"";
    at = end + 1;
  }
  if (!take("}") || at != body.size()) return "text after the last value";
  return {};
}

}  // namespace

std::string CleanField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (KeptAscii(c)) out += static_cast<char>(c);
      ++i;
      continue;
    }
    const size_t n = Utf8Length(text, i);
    if (n == 0) { ++i; continue; }
    out.append(text.substr(i, n));
    i += n;
  }
  const size_t first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

std::string ComposeBody(const GeoRecord& r) {
  const std::string* values[] = {&r.countryCode, &r.country, &r.province, &r.city, &r.isp, &r.asn};
  static_assert(std::size(values) == std::size(kKeys));
  std::string body = "{";
  for (size_t k = 0; k < std::size(kKeys); ++k) {
    if (k > 0) body += ',';
    body += '"';
    body += kKeys[k];
    body += "\":\"";
    body += CleanField(*values[k]);
    body += '"';
  }
  body += "}";
  return body;
}

namespace {

void Append32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k));
}

void Put32(std::string& out, size_t at, uint32_t v) {
  for (int k = 0; k < 4; ++k) out[at + k] = static_cast<char>(v >> (8 * k));
}

// The whole file in memory (for the real table about 30 MB), so that the checksum is taken over
// exactly the bytes written.
std::string EncodeTable(const GeoTable& table) {
  std::string bodies, pool;
  for (const GeoRecord& r : table.records) {
    const std::string body = ComposeBody(r);
    Append32(bodies, static_cast<uint32_t>(pool.size()));
    Append32(bodies, static_cast<uint32_t>(body.size()));
    pool += body;
  }
  std::string out(kMagic, sizeof kMagic);
  Append32(out, static_cast<uint32_t>(table.rows.size()));
  Append32(out, static_cast<uint32_t>(table.records.size()));
  Append32(out, static_cast<uint32_t>(pool.size()));
  Append32(out, 0);  // the checksum, filled in last
  out.reserve(out.size() + 8 * table.rows.size() + bodies.size() + pool.size());
  for (const GeoRow& row : table.rows) Append32(out, row.start);
  for (const GeoRow& row : table.rows) Append32(out, row.record);
  out += bodies;
  out += pool;
  const auto section = [&out](const char (&tag)[4], const std::string& payload) {
    out.append((4 - out.size() % 4) % 4, '\0');
    out.append(tag, sizeof tag);
    Append32(out, static_cast<uint32_t>(payload.size()));
    out += payload;
  };
  if (!table.sources.empty()) {
    std::string text;
    for (const GeoSource& s : table.sources) text += s.name + ' ' + s.version + ' ' + s.date + '\n';
    section(kSourcesTag, text);
  }
  if (!table.rows6.empty()) section(kIpv6SectionTag, EncodeIpv6Section(table.rows6));
  Put32(out, kChecksumAt, FileChecksum(out.data(), out.size()));
  return out;
}

// One word of a source line: what the loader accepts back.
bool IsSourceWord(std::string_view word) {
  return !word.empty() && word.size() <= 64 && word.find(' ') == std::string_view::npos &&
         IsClean(word);
}

}  // namespace

std::string WriteGeoFile(const GeoTable& table, const std::string& path) {
  if (table.rows.empty() || table.rows[0].start != 0) return "the table must start at 0.0.0.0";
  if (table.records.size() > UINT32_MAX) return "too many records";
  if (table.sources.size() > kMaxSources) return "too many sources";
  for (const GeoSource& s : table.sources)
    if (!IsSourceWord(s.name) || !IsSourceWord(s.version) || !IsSourceWord(s.date))
      return "a source's name, version and date must each be one word of clean text";
  for (size_t i = 0; i < table.rows.size(); ++i) {
    if (i > 0 && table.rows[i].start <= table.rows[i - 1].start) return "rows out of order";
    if (table.rows[i].record >= table.records.size()) return "row points past the records";
  }
  const std::string rows6 = CheckRows6(table.rows6, table.records.size());
  if (!rows6.empty()) return rows6;
  const std::string data = EncodeTable(table);
  // Offsets into the pool are 32-bit; the pool ends the file.
  if (data.size() - 8 * (table.rows.size() + table.records.size()) - kHeaderSize > UINT32_MAX)
    return "text pool too large";
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return "cannot create " + tmp;
  // Synced before the rename so that after a power loss the name holds the old table or the
  // whole new one, never a file whose blocks were not written yet.
  bool ok = std::fwrite(data.data(), 1, data.size(), f) == data.size() && std::fflush(f) == 0 &&
            ::fsync(fileno(f)) == 0;
  ok = (std::fclose(f) == 0) && ok;
  // Renamed into place so that a server loading it meanwhile never reads half a file.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return "cannot write " + path;
  }
  return {};
}

namespace {

// The whole IPv4 space in the real data takes about 30 MB; a file many times that is a mistake,
// and the server holds two tables during a reload within the unit's 1 GiB memory limit.
constexpr uint64_t kMaxFileSize = uint64_t{384} << 20;

std::string SystemError(const char* what) {
  return std::string(what) + " (" + std::generic_category().message(errno) + ")";
}

// The header's own claims: magic and format, and sizes that fit in a file of `size` bytes. Taken
// before the rest of a file is read, so that a file that is no table costs nothing to refuse.
std::string CheckHeader(const char* base, uint64_t size) {
  if (size < kHeaderSize) return "not a table file (too short)";
  if (std::memcmp(base, kMagic, kMagicVersionAt) == 0 &&
      std::memcmp(base, kMagic, sizeof kMagic) != 0 && base[sizeof kMagic - 1] == '\n')
    return "table of another format (" + std::string(base, sizeof kMagic - 1) +
           ", this server reads " + std::string(kMagic, sizeof kMagic - 1) +
           "): build it again with this zdgeo-build";
  if (std::memcmp(base, kMagic, sizeof kMagic) != 0) return "not a table file (bad magic)";
  uint32_t header[3];
  std::memcpy(header, base + sizeof kMagic, sizeof header);
  const uint64_t rows = header[0], records = header[1];
  const uint64_t expected = kHeaderSize + 4 * (2 * rows + 2 * records) + header[2];
  // Sections may follow: the header's arrays must fit, not fill the file.
  if (expected > size)
    return "size does not match its header (" + std::to_string(size) + " bytes, the header says " +
           std::to_string(expected) + " or more): cut short or damaged";
  return {};
}

// Reads the whole file into fresh anonymous memory that the process alone owns, so that whatever
// happens to the file afterwards (truncated, rewritten in place) cannot reach the tables in use:
// a mapping of the file itself would turn a truncation into SIGBUS in the middle of a lookup.
// Only a regular file of sane size whose header checks out is read past its header.
std::string ReadWhole(const std::string& path, void*& memory, size_t& size) {
  memory = nullptr;
  size = 0;
  int fd = -1;
  size_t want = 0;
  std::string error = OpenRegularFile(path, kMaxFileSize, fd, want);
  if (!error.empty()) return error;
  char header[kHeaderSize];
  if (want < kHeaderSize) error = "not a table file (too short)";
  if (error.empty()) error = ReadAt(fd, header, kHeaderSize, 0);
  if (error.empty()) error = CheckHeader(header, want);
  void* mem = MAP_FAILED;
  if (error.empty()) {
    mem = ::mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mem == MAP_FAILED) error = SystemError("cannot allocate memory for the table");
    // Lookups land anywhere in 30 MB: huge pages spare them most TLB misses. Only a hint; the
    // kernel may decline.
    else ::madvise(mem, want, MADV_HUGEPAGE);
  }
  if (error.empty()) error = ReadAt(fd, static_cast<char*>(mem), want, 0);
  char extra;
  if (error.empty() && ::pread(fd, &extra, 1, static_cast<off_t>(want)) > 0)
    error = "the file grew while it was read";
  ::close(fd);
  if (!error.empty()) {
    if (mem != MAP_FAILED) ::munmap(mem, want);
    return error;
  }
  memory = mem;
  size = want;
  return {};
}

// Reads the list of sources: lines of three words.
std::string ParseSources(std::string_view text, std::vector<GeoSource>& sources) {
  while (!text.empty()) {
    const size_t end = text.find('\n');
    if (end == std::string_view::npos) return "sources: a line without its end";
    const std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    const size_t a = line.find(' '), b = a == std::string_view::npos ? a : line.find(' ', a + 1);
    if (b == std::string_view::npos) return "sources: not \"name version date\"";
    GeoSource s{std::string(line.substr(0, a)), std::string(line.substr(a + 1, b - a - 1)),
                std::string(line.substr(b + 1))};
    if (!IsSourceWord(s.name) || !IsSourceWord(s.version) || !IsSourceWord(s.date))
      return "sources: not \"name version date\"";
    if (sources.size() == kMaxSources) return "sources: too many";
    sources.push_back(std::move(s));
  }
  return {};
}

// Walks the sections from `at` to the end of the file: their bounds first (`parse` false, before
// the checksum, so that a file cut short or extended is named as such), then with `parse` the
// contents of those this server knows.
std::string ReadSections(const char* base, size_t size, uint64_t at, GeoFile& f, bool parse) {
  while (at < size) {
    const uint64_t header = (at + 3) / 4 * 4;
    bool padded = true;
    for (uint64_t k = at; k < header && k < size; ++k) padded = padded && base[k] == 0;
    uint32_t payload = 0;
    if (header + 8 <= size) std::memcpy(&payload, base + header + 4, 4);
    if (!padded || header + 8 > size || header + 8 + payload > size)
      return "size does not match its header and sections (" + std::to_string(size) +
             " bytes, ending inside a section): cut short, extended or damaged";
    if (parse && std::memcmp(base + header, kSourcesTag, 4) == 0) {
      f.sources.clear();
      const std::string problem = ParseSources({base + header + 8, payload}, f.sources);
      if (!problem.empty()) return problem;
    }
    if (parse && std::memcmp(base + header, kIpv6SectionTag, 4) == 0) {
      const uint32_t records = Load32(reinterpret_cast<const unsigned char*>(base) + 12);
      const std::string problem = ReadIpv6Section({base + header + 8, payload}, records, f.ipv6);
      if (!problem.empty()) return problem;
    }
    at = header + 8 + payload;
  }
  return {};
}

// Checks a table read into memory and points the views of `f` into it. A damaged file must never
// make a lookup read outside the memory or send a body that is not a well-formed reply.
std::string CheckTable(const char* base, size_t size, GeoFile& f) {
  uint32_t header[4];
  std::memcpy(header, base + sizeof kMagic, sizeof header);
  const uint64_t rows = header[0], records = header[1], poolSize = header[2];
  const uint32_t stored = header[3];
  const std::string headerProblem = CheckHeader(base, size);
  if (!headerProblem.empty()) return headerProblem;
  const uint64_t expected = kHeaderSize + 4 * (2 * rows + 2 * records) + poolSize;
  const std::string sectionBounds = ReadSections(base, size, expected, f, false);
  if (!sectionBounds.empty()) return sectionBounds;
  const uint32_t computed = FileChecksum(base, size);
  // Files from before the checksum hold zero there. They are refused rather than trusted: the
  // build writes a checksum now, and an unchecked table is what this check exists to keep out.
  if (stored == 0 && computed != 0) return "table without a checksum (written by an older zdgeo-build): build it again";
  if (stored != computed) {
    char text[120];
    std::snprintf(text, sizeof text, "damaged table: checksum %08x in the header, %08x over the contents",
                  stored, computed);
    return text;
  }
  if (rows == 0 || records == 0) return "empty table";
  const std::string sectionProblem = ReadSections(base, size, expected, f, true);
  if (!sectionProblem.empty()) return sectionProblem;
  // The header is 24 bytes, so every array is 4-byte aligned within the page-aligned memory.
  f.starts = reinterpret_cast<const uint32_t*>(base + kHeaderSize);
  f.recordOf = f.starts + rows;
  f.bodies = f.recordOf + rows;
  f.pool = reinterpret_cast<const char*>(f.bodies + 2 * records);
  f.rowCount = static_cast<uint32_t>(rows);
  f.recordCount = static_cast<uint32_t>(records);
  if (f.starts[0] != 0) return "first row does not start at 0.0.0.0";
  for (uint64_t i = 0; i < rows; ++i) {
    if (i > 0 && f.starts[i] <= f.starts[i - 1]) return "rows out of order at row " + std::to_string(i);
    if (f.recordOf[i] >= records) return "row " + std::to_string(i) + " points past the records";
  }
  for (uint64_t i = 0; i < records; ++i) {
    const uint32_t offset = f.bodies[2 * i], length = f.bodies[2 * i + 1];
    if (uint64_t{offset} + length > poolSize) return "record " + std::to_string(i) + ": body outside the pool";
    const std::string problem = CheckBody({f.pool + offset, length});
    if (!problem.empty()) return "record " + std::to_string(i) + ": " + problem;
  }
  return {};
}

}  // namespace

std::string OpenGeoFile(const std::string& path, GeoFile& file) {
  file = GeoFile{};
  void* memory = nullptr;
  size_t size = 0;
  std::string error = ReadWhole(path, memory, size);
  if (!error.empty()) return path + ": " + error;
  GeoFile f;
  error = CheckTable(static_cast<const char*>(memory), size, f);
  if (!error.empty()) {
    ::munmap(memory, size);
    return path + ": " + error;
  }
  // Read-only from here on: a stray write anywhere in the process faults instead of changing
  // answers.
  ::mprotect(memory, size, PROT_READ);
  f.map = memory;
  f.mapSize = size;
  f.prefixRow.resize(65537);
  uint32_t row = 0;
  for (uint32_t p = 0; p < 65536; ++p) {
    while (row + 1 < f.rowCount && f.starts[row + 1] <= p << 16) ++row;
    f.prefixRow[p] = row;
  }
  f.prefixRow[65536] = f.rowCount - 1;
  file = std::move(f);
  return {};
}

void CloseGeoFile(GeoFile& file) {
  if (file.map) ::munmap(file.map, file.mapSize);
  file = GeoFile{};
}

uint32_t FindRow(const GeoFile& file, uint32_t address) {
  // The answer lies between the rows holding this prefix's first address and the next prefix's.
  const uint32_t p = address >> 16;
  const uint32_t lo = file.prefixRow[p], hi = file.prefixRow[p + 1];
  const uint32_t* end = file.starts + hi + 1;
  return static_cast<uint32_t>(std::upper_bound(file.starts + lo + 1, end, address) - file.starts - 1);
}

std::string_view BodyOf(const GeoFile& file, uint32_t address) {
  const uint32_t record = file.recordOf[FindRow(file, address)];
  return {file.pool + file.bodies[2 * record], file.bodies[2 * record + 1]};
}
