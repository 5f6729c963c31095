// The IPv6 ranges of the table: one section of the table file ("IPV6"), rows of 128-bit range
// starts pointing at the same records (reply bodies) as the IPv4 rows. Tables without it answer
// IPv4 alone.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address6.h"

// A row: addresses from `start` up to the next row's start share `record`.
struct GeoRow6 {
  Address6 start;
  uint32_t record;
};

// The section as loaded: views into the table's memory; no rows when the file has no section.
struct GeoSection6 {
  const uint32_t* starts = nullptr;  // four words per row, the most significant first
  const uint32_t* recordOf = nullptr;
  uint32_t rowCount = 0;
};

constexpr char kIpv6SectionTag[4] = {'I', 'P', 'V', '6'};

// Rows start at ::, rise strictly and point inside `records`: empty, or what is wrong.
std::string CheckRows6(const std::vector<GeoRow6>& rows, uint64_t records);

// The section's payload: the row count, the starts, the records; little-endian words.
std::string EncodeIpv6Section(const std::vector<GeoRow6>& rows);

// Checks a payload (size, order, records inside `records`) and points `out` into it, which must
// stay where it is and 4-byte aligned. Returns what is wrong, empty on success.
std::string ReadIpv6Section(std::string_view payload, uint64_t records, GeoSection6& out);

// Index of the row holding `address`, by binary search; the section must have rows.
uint32_t FindRow6(const GeoSection6& section, const Address6& address);

struct GeoFile;
bool HasIpv6(const GeoFile& file);
std::string_view BodyOf6(const GeoFile& file, const Address6& address);
