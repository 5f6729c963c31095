/*
 * Encodes and decodes the IPv6 section of the table file and answers lookups from it once loaded.
 * The payload is a row count, then four words per row start with the most significant word first,
 * then one record index per row, all little-endian. ReadIpv6Section checks a payload and points a
 * GeoSection6 into it without copying. FindRow6 and BodyOf6 then search those views and turn the
 * row's record into a reply body from the GeoFile's pool.
 */
#include "geodb6.h"

#include <cstring>

#include "geodb.h"

namespace {

// Writes the low byte first, whatever the host's byte order.
void Append32(std::string& out, uint32_t v) {
  for (int k = 0; k < 4; ++k) out += static_cast<char>(v >> (8 * k));
}

// Rebuilds the 128-bit start from its four words: words 0 and 1 form the high half.
Address6 StartOf(const GeoSection6& s, uint32_t row) {
  const uint32_t* w = s.starts + 4 * size_t{row};
  return {uint64_t{w[0]} << 32 | w[1], uint64_t{w[2]} << 32 | w[3]};
}

}  // namespace

std::string CheckRows6(const std::vector<GeoRow6>& rows, uint64_t records) {
  if (rows.empty()) return {};
  if (rows[0].start != Address6{}) return "the IPv6 rows must start at ::";
  // Keeps 20 bytes per row times the row count within 32 bits; the count is written as a 32-bit
  // word.
  if (rows.size() > UINT32_MAX / 20) return "too many IPv6 rows";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i > 0 && rows[i].start <= rows[i - 1].start) return "IPv6 rows out of order";
    if (rows[i].record >= records) return "an IPv6 row points past the records";
  }
  return {};
}

std::string EncodeIpv6Section(const std::vector<GeoRow6>& rows) {
  std::string out;
  out.reserve(4 + 20 * rows.size());
  Append32(out, static_cast<uint32_t>(rows.size()));
  for (const GeoRow6& row : rows) {
    Append32(out, static_cast<uint32_t>(row.start.hi >> 32));
    Append32(out, static_cast<uint32_t>(row.start.hi));
    Append32(out, static_cast<uint32_t>(row.start.lo >> 32));
    Append32(out, static_cast<uint32_t>(row.start.lo));
  }
  for (const GeoRow6& row : rows) Append32(out, row.record);
  return out;
}

std::string ReadIpv6Section(std::string_view payload, uint64_t records, GeoSection6& out) {
  // Cleared first, so a payload that fails leaves a section with no rows.
  out = GeoSection6{};
  uint32_t count = 0;
  if (payload.size() >= 4) std::memcpy(&count, payload.data(), 4);
  // Widened so that 20 times a large count cannot wrap; for example, 2 rows need exactly 44 bytes.
  if (payload.size() < 4 || payload.size() != 4 + 20 * uint64_t{count})
    return "IPv6 section: its size does not match its row count";
  if (count == 0) return "IPv6 section: no rows";
  GeoSection6 s;
  s.starts = reinterpret_cast<const uint32_t*>(payload.data() + 4);
  s.recordOf = s.starts + 4 * size_t{count};
  s.rowCount = count;
  if (StartOf(s, 0) != Address6{}) return "IPv6 section: the first row does not start at ::";
  for (uint32_t i = 0; i < count; ++i) {
    if (i > 0 && StartOf(s, i) <= StartOf(s, i - 1))
      return "IPv6 section: rows out of order at row " + std::to_string(i);
    if (s.recordOf[i] >= records)
      return "IPv6 section: row " + std::to_string(i) + " points past the records";
  }
  out = s;
  return {};
}

uint32_t FindRow6(const GeoSection6& s, const Address6& address) {
  // The first row starts at ::, so the last row starting at or before the address exists.
  uint32_t at = 0, n = s.rowCount;
  // Keeps `at` on the last row known to start at or before the address. With rows at ::, 2000::
  // and 4000:: and address 3000::, row 1 passes, row 2 does not, and the search ends at 1.
  while (n > 1) {
    const uint32_t half = n / 2;
    if (StartOf(s, at + half) <= address) at += half;
    n -= half;
  }
  return at;
}

bool HasIpv6(const GeoFile& file) { return file.ipv6.rowCount > 0; }

std::string_view BodyOf6(const GeoFile& file, const Address6& address) {
  // Needs a section with rows; the record was checked against the record count when the file was
  // read.
  const uint32_t record = file.ipv6.recordOf[FindRow6(file.ipv6, address)];
  return {file.pool + file.bodies[2 * record], file.bodies[2 * record + 1]};
}
