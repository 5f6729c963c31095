// Reading the published data files and merging them into one range table.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "geodb.h"
#include "holders.h"

// Inclusive ranges of host-order IPv4 addresses, one kind per source.
struct RegionRange {  // Chinese country, province, city and ISP names
  uint32_t first, last;
  std::string country, province, city, isp;
};
struct CountryRange {  // ISO 3166 country code
  uint32_t first, last;
  std::string code;
};
struct AsnRange {  // AS number and its organisation
  uint32_t first, last;
  std::string asn, org;
};

// One CSV line split into fields; quoted fields may hold commas and doubled quotes.
std::vector<std::string> SplitCsvLine(std::string_view line);

// Readers return an error text, empty on success.
// The region database: a little-endian index of (first, last, data pointer) entries located by
// the two pointers at its start, each pointing at "country|area|province|city|isp" text in which
// "0" stands for unknown.
std::string ReadRegionDb(const std::string& path, std::vector<RegionRange>& out);
// "first,last,code" with numeric addresses.
std::string ReadCountryCsv(const std::string& path, std::vector<CountryRange>& out);
// "first,last,as number,organisation" with numeric addresses.
std::string ReadAsnCsv(const std::string& path, std::vector<AsnRange>& out);

// Chinese name of a country code from the built-in table; empty when not listed.
std::string_view BuiltinCountryName(std::string_view code);
// The code of a name in that table; empty when not listed.
std::string_view BuiltinCountryCode(std::string_view name);

// Whether the address belongs to a private, shared, loopback, link-local, documentation,
// benchmarking, multicast or reserved block.
bool IsReservedAddress(uint32_t address);

// A Chinese network without a label whose answers cover at least this many addresses is named
// in the report, so that the label table can be kept complete.
constexpr uint64_t kUnlabelledReportSize = uint64_t{1} << 17;

// What the holder rules did, in addresses of Chinese answers.
struct MergeReport {
  struct Network {
    std::string asn, org, province;
    uint64_t addresses = 0;
  };
  uint64_t chineseAddresses = 0;
  uint64_t ispChanged = 0;       // the holder's label instead of the region data's or the AS name
  uint64_t provinceFilled = 0;   // a province from a provincial network where there was none
  std::vector<Network> provincial;  // labelled networks judged provincial
  std::vector<Network> unlabelled;  // big Chinese networks without a label, biggest first
};

// Merges the three sources into a table covering every address. Where a source overlaps itself,
// the row that starts first (then the one listed first) keeps the overlap. Region names come
// first; where the region source knows no ISP, the AS organisation stands in. The region source's
// older data gives way where its country contradicts the country code source; codes without
// region data take the built-in name. With `holders`, Chinese answers inside a labelled network
// take its ISP label where the region label does not agree with it (HolderIsp), and those of a
// provincial network its province where they have none. Reserved blocks and addresses no source
// knows get the empty record. Neighbouring rows with equal records are joined.
GeoTable MergeSources(std::vector<RegionRange> regions, std::vector<CountryRange> countries,
                      std::vector<AsnRange> asns, const HolderTables* holders = nullptr,
                      MergeReport* report = nullptr);
