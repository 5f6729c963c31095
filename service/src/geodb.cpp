#include "geodb.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// File layout, all integers little-endian uint32 (the service runs on x86-64 and arm64 alike):
//   header: magic (8 bytes), row count, record count, pool size, zero
//   row starts[row count], row records[row count], bodies[record count][offset, length], pool
constexpr char kMagic[8] = {'Z', 'D', 'G', 'E', 'O', '0', '1', '\n'};
constexpr size_t kHeaderSize = 24;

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

}  // namespace

std::string CleanField(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != 0x7F && c != '"' && c != '\\') out += static_cast<char>(c);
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
  const std::pair<const char*, const std::string*> fields[] = {
      {"countryCode", &r.countryCode}, {"country", &r.country}, {"province", &r.province},
      {"city", &r.city}, {"isp", &r.isp}, {"asn", &r.asn}};
  std::string body = "{";
  for (const auto& [key, value] : fields) {
    if (body.size() > 1) body += ',';
    body += '"';
    body += key;
    body += "\":\"";
    body += CleanField(*value);
    body += '"';
  }
  body += "}";
  return body;
}

std::string WriteGeoFile(const GeoTable& table, const std::string& path) {
  if (table.rows.empty() || table.rows[0].start != 0) return "the table must start at 0.0.0.0";
  std::vector<uint32_t> starts, recordOf, bodies;
  std::string pool;
  for (size_t i = 0; i < table.rows.size(); ++i) {
    if (i > 0 && table.rows[i].start <= table.rows[i - 1].start) return "rows out of order";
    if (table.rows[i].record >= table.records.size()) return "row points past the records";
    starts.push_back(table.rows[i].start);
    recordOf.push_back(table.rows[i].record);
  }
  for (const GeoRecord& r : table.records) {
    const std::string body = ComposeBody(r);
    bodies.push_back(static_cast<uint32_t>(pool.size()));
    bodies.push_back(static_cast<uint32_t>(body.size()));
    pool += body;
  }
  if (pool.size() > UINT32_MAX) return "text pool too large";
  const uint32_t header[4] = {static_cast<uint32_t>(starts.size()),
                              static_cast<uint32_t>(table.records.size()),
                              static_cast<uint32_t>(pool.size()), 0};
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "wb");
  if (!f) return "cannot create " + tmp;
  bool ok = std::fwrite(kMagic, 1, sizeof kMagic, f) == sizeof kMagic &&
            std::fwrite(header, 4, 4, f) == 4 &&
            std::fwrite(starts.data(), 4, starts.size(), f) == starts.size() &&
            std::fwrite(recordOf.data(), 4, recordOf.size(), f) == recordOf.size() &&
            std::fwrite(bodies.data(), 4, bodies.size(), f) == bodies.size() &&
            std::fwrite(pool.data(), 1, pool.size(), f) == pool.size();
  ok = (std::fclose(f) == 0) && ok;
  // Renamed into place so that a server restarting meanwhile never maps half a file.
  if (!ok || std::rename(tmp.c_str(), path.c_str()) != 0) {
    std::remove(tmp.c_str());
    return "cannot write " + path;
  }
  return {};
}

std::string OpenGeoFile(const std::string& path, GeoFile& file) {
  file = GeoFile{};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "cannot open " + path;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || st.st_size < static_cast<off_t>(kHeaderSize)) {
    ::close(fd);
    return path + ": not a table file (too short)";
  }
  const size_t size = static_cast<size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
  ::close(fd);
  if (map == MAP_FAILED) return "cannot map " + path;
  const char* base = static_cast<const char*>(map);
  uint32_t header[4];
  std::memcpy(header, base + sizeof kMagic, sizeof header);
  const uint64_t rows = header[0], records = header[1], poolSize = header[2];
  const uint64_t expected = kHeaderSize + 4 * (2 * rows + 2 * records) + poolSize;
  std::string error;
  if (std::memcmp(base, kMagic, sizeof kMagic) != 0) error = "bad magic";
  else if (expected != size) error = "size does not match its header";
  else if (rows == 0 || records == 0) error = "empty table";
  GeoFile f;
  f.map = map;
  f.mapSize = size;
  f.rowCount = static_cast<uint32_t>(rows);
  f.recordCount = static_cast<uint32_t>(records);
  if (error.empty()) {
    // The header is 24 bytes, so every array is 4-byte aligned within the page-aligned map.
    f.starts = reinterpret_cast<const uint32_t*>(base + kHeaderSize);
    f.recordOf = f.starts + rows;
    f.bodies = f.recordOf + rows;
    f.pool = reinterpret_cast<const char*>(f.bodies + 2 * records);
    if (f.starts[0] != 0) error = "first row does not start at 0.0.0.0";
    for (uint64_t i = 0; error.empty() && i < rows; ++i) {
      if (i > 0 && f.starts[i] <= f.starts[i - 1]) error = "rows out of order";
      else if (f.recordOf[i] >= records) error = "row points past the records";
    }
    for (uint64_t i = 0; error.empty() && i < records; ++i)
      if (uint64_t{f.bodies[2 * i]} + f.bodies[2 * i + 1] > poolSize) error = "body outside the pool";
  }
  if (!error.empty()) {
    ::munmap(map, size);
    return path + ": " + error;
  }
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
