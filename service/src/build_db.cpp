// zdgeo-build: merges the region database, the country-code CSV and the AS CSV into the table
// file that zdgeo-server maps.
#include <cstdio>
#include <string>
#include <string_view>

#include "merge.h"

int main(int argc, char** argv) {
  std::string region, country, asn, out;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--region") region = argv[i + 1];
    else if (arg == "--country") country = argv[i + 1];
    else if (arg == "--asn") asn = argv[i + 1];
    else if (arg == "--out") out = argv[i + 1];
  }
  if (region.empty() || country.empty() || asn.empty() || out.empty() || argc % 2 == 0) {
    std::fprintf(stderr, "usage: zdgeo-build --region IP2REGION.db --country COUNTRY.csv --asn ASN.csv --out FILE\n");
    return 2;
  }
  std::vector<RegionRange> regions;
  std::vector<CountryRange> countries;
  std::vector<AsnRange> asns;
  std::string error = ReadRegionDb(region, regions);
  if (error.empty()) error = ReadCountryCsv(country, countries);
  if (error.empty()) error = ReadAsnCsv(asn, asns);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-build: %s\n", error.c_str());
    return 1;
  }
  const size_t inRegions = regions.size(), inCountries = countries.size(), inAsns = asns.size();
  const GeoTable table = MergeSources(std::move(regions), std::move(countries), std::move(asns));
  error = WriteGeoFile(table, out);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-build: %s\n", error.c_str());
    return 1;
  }
  std::printf("zdgeo-build: %zu region, %zu country, %zu AS ranges -> %zu rows, %zu records in %s\n",
              inRegions, inCountries, inAsns, table.rows.size(), table.records.size(), out.c_str());
  return 0;
}
