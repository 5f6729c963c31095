// zdgeo-build: merges the region database, the country-code CSV and the AS CSV into the table
// file that zdgeo-server maps, with the Chinese networks' labels, and records which data packages
// it was built from.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "merge.h"
#include "merge6.h"

namespace {

// The pinned packages: "name version date ..." per line, '#' starts a comment line.
std::string ReadSources(const std::string& path, std::vector<GeoSource>& out) {
  // Blank lines and lines whose first word starts with '#' are skipped; the date is checked only
  // for its shape (ten characters, dashes at 4 and 7), and any words after it are ignored.
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string line;
  // number counts from 1, so an error names the line as an editor shows it.
  for (size_t number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    GeoSource s;
    if (!(words >> s.name) || s.name[0] == '#') continue;
    if (!(words >> s.version >> s.date) || s.date.size() != 10 || s.date[4] != '-' ||
        s.date[7] != '-')
      return path + ":" + std::to_string(number) + ": not \"name version YYYY-MM-DD ...\"";
    out.push_back(std::move(s));
  }
  return {};
}

// An empty whole gives 0 rather than a division by zero.
double Percent(uint64_t part, uint64_t whole) { return whole ? 100.0 * part / whole : 0.0; }

}  // namespace

int main(int argc, char** argv) {
  std::string region, country, asn, out, asLabels, finerLabels, sources, country6, asn6;
  // Options come in pairs; an odd number of arguments leaves the last one unread here and is
  // refused through argc % 2 below.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--region") region = argv[i + 1];
    else if (arg == "--country") country = argv[i + 1];
    else if (arg == "--asn") asn = argv[i + 1];
    else if (arg == "--out") out = argv[i + 1];
    else if (arg == "--as-labels") asLabels = argv[i + 1];
    else if (arg == "--finer-labels") finerLabels = argv[i + 1];
    else if (arg == "--sources") sources = argv[i + 1];
    else if (arg == "--country6") country6 = argv[i + 1];
    else if (arg == "--asn6") asn6 = argv[i + 1];
    else region.clear();  // an unknown option: show the usage
  }
  // The four inputs are required, and the two label files, like the two IPv6 files, must be given
  // together or not at all.
  if (region.empty() || country.empty() || asn.empty() || out.empty() || argc % 2 == 0 ||
      asLabels.empty() != finerLabels.empty() || country6.empty() != asn6.empty()) {
    std::fprintf(
        stderr,
        "usage: zdgeo-build --region IP2REGION.db --country COUNTRY.csv --asn ASN.csv --out FILE\n"
        "                   [--as-labels AS-LABELS.tsv --finer-labels FINER-LABELS.tsv]\n"
        "                   [--sources PACKAGES (lines of: name version date)]\n"
        "                   [--country6 COUNTRY-IPV6.csv --asn6 ASN-IPV6.csv]\n");
    // Exit status 2 for bad usage, 1 for a file that cannot be read or written.
    return 2;
  }
  std::vector<RegionRange> regions;
  std::vector<CountryRange> countries;
  std::vector<AsnRange> asns;
  std::vector<CountryRange6> countries6;
  std::vector<AsnRange6> asns6;
  HolderTables holders;
  std::vector<GeoSource> pinned;
  // Each read runs only while no earlier one failed, so the first error is the one reported.
  std::string error = ReadRegionDb(region, regions);
  if (error.empty()) error = ReadCountryCsv(country, countries);
  if (error.empty()) error = ReadAsnCsv(asn, asns);
  if (error.empty() && !asLabels.empty()) error = ReadHolderTables(asLabels, finerLabels, holders);
  if (error.empty() && !sources.empty()) error = ReadSources(sources, pinned);
  if (error.empty() && !country6.empty()) error = ReadCountryCsv6(country6, countries6);
  if (error.empty() && !asn6.empty()) error = ReadAsnCsv6(asn6, asns6);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-build: %s\n", error.c_str());
    return 1;
  }
  // The counts are taken before the vectors are moved into MergeSources.
  const size_t inRegions = regions.size(), inCountries = countries.size(), inAsns = asns.size();
  MergeReport report;
  GeoTable table = MergeSources(std::move(regions), std::move(countries), std::move(asns),
                                asLabels.empty() ? nullptr : &holders, &report);
  // The pinned packages go into the table so that WriteGeoFile stores them in its sources section.
  table.sources = pinned;
  const size_t inCountries6 = countries6.size(), inAsns6 = asns6.size();
  // The usage check makes --asn6 present whenever --country6 is, so both IPv6 lists are filled
  // here; the merge adds its rows to table.
  if (!country6.empty())
    MergeSources6(std::move(countries6), std::move(asns6), asLabels.empty() ? nullptr : &holders,
                  table);
  // Written once, after both merges, so the file holds the IPv4 and IPv6 rows together.
  error = WriteGeoFile(table, out);
  if (!error.empty()) {
    std::fprintf(stderr, "zdgeo-build: %s\n", error.c_str());
    return 1;
  }
  std::printf(
      "zdgeo-build: %zu region, %zu country, %zu AS ranges -> %zu rows, %zu records in %s\n",
      inRegions, inCountries, inAsns, table.rows.size(), table.records.size(), out.c_str());
  if (!country6.empty())
    std::printf("zdgeo-build: %zu country, %zu AS IPv6 ranges -> %zu IPv6 rows\n", inCountries6,
                inAsns6, table.rows6.size());
  for (const GeoSource& s : table.sources)
    std::printf("zdgeo-build: source %s %s of %s\n", s.name.c_str(), s.version.c_str(),
                s.date.c_str());
  // Printed only when label files were given.
  if (!asLabels.empty()) {
    std::printf(
        "zdgeo-build: %zu labelled networks; of %llu Chinese addresses the holder's label changed "
        "the ISP of %llu (%.2f %%), a provincial network filled the province of %llu (%.2f %%)\n",
        holders.networks.size(), static_cast<unsigned long long>(report.chineseAddresses),
        static_cast<unsigned long long>(report.ispChanged),
        Percent(report.ispChanged, report.chineseAddresses),
        static_cast<unsigned long long>(report.provinceFilled),
        Percent(report.provinceFilled, report.chineseAddresses));
    // Each network in report.unlabelled is named with its count of Chinese addresses and its
    // organisation.
    for (const MergeReport::Network& n : report.unlabelled)
      std::printf("zdgeo-build: no label for AS%s (%llu Chinese addresses): %s\n", n.asn.c_str(),
                  static_cast<unsigned long long>(n.addresses), n.org.c_str());
  }
  return 0;
}
