// The range table that the service answers from: one file of sorted IPv4 range starts, each
// pointing at a ready-made JSON reply body. Written by zdgeo-build, read whole into memory by the
// server.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geodb6.h"

// What one address range answers. Every field is plain UTF-8 text; empty where unknown.
struct GeoRecord {
  std::string countryCode, country, province, city, isp, asn;
  bool operator==(const GeoRecord&) const = default;
};

// A row of the table: addresses from `start` up to the next row's start share `record`.
struct GeoRow {
  uint32_t start;
  uint32_t record;
};

// A data package the table was built from: its name, version and publication date (YYYY-MM-DD).
// Each field is one word of clean text (see CleanField), without blanks.
struct GeoSource {
  std::string name, version, date;
  bool operator==(const GeoSource&) const = default;
};

// The whole table in memory, as the build tool produces it. Rows start at 0, rise strictly and
// so cover every address; records[0] is the empty record.
struct GeoTable {
  std::vector<GeoRow> rows;
  std::vector<GeoRecord> records;
  std::vector<GeoSource> sources;
  std::vector<GeoRow6> rows6;  // empty: a table of IPv4 alone
};

// Keeps only what a client may take literally between two quotes: no quote, no backslash, no
// control character, no broken UTF-8.
std::string CleanField(std::string_view text);

// The reply body for one record: the six keys in a fixed order, values cleaned.
std::string ComposeBody(const GeoRecord& record);

// Writes the table file with a checksum of its contents; returns an error text, empty on success.
std::string WriteGeoFile(const GeoTable& table, const std::string& path);

// A table file loaded into memory of its own: an anonymous mapping that nothing done to the file
// afterwards can reach, read-only once checked. All views point into it. Each GeoFile owns its
// memory, so two can be open at once and either closed while the other serves.
struct GeoFile {
  const uint32_t* starts = nullptr;
  const uint32_t* recordOf = nullptr;
  const uint32_t* bodies = nullptr;  // pairs: offset into pool, length
  const char* pool = nullptr;
  uint32_t rowCount = 0;
  uint32_t recordCount = 0;
  void* map = nullptr;  // the memory the file was read into
  size_t mapSize = 0;
  // For each /16 prefix p, the row holding address p << 16 (entry 65536: the last row). A lookup
  // searches only between two neighbours here: a few cache lines instead of the whole table.
  std::vector<uint32_t> prefixRow;
  std::vector<GeoSource> sources;  // what the table was built from, as the build recorded it
  GeoSection6 ipv6;                 // the IPv6 rows, none in a table built without them
};

// Reads and checks a table file: its checksum, then structure, order and bounds (so that a
// lookup can never read outside the memory) and every reply body (so that only well-formed
// replies are ever sent). Returns an error text naming the file, empty on success.
std::string OpenGeoFile(const std::string& path, GeoFile& file);
void CloseGeoFile(GeoFile& file);

// Index of the row holding `address` (host byte order), by binary search.
uint32_t FindRow(const GeoFile& file, uint32_t address);
std::string_view BodyOf(const GeoFile& file, uint32_t address);
