// The IPv6 ranges of the country-code and AS data, merged into the rows of the IPv6 section.
// There is no IPv6 region data: answers carry country and network, never province or city.
#pragma once
#include <string>
#include <vector>

#include "address6.h"
#include "geodb.h"
#include "holders.h"

// Inclusive ranges of IPv6 addresses.
struct CountryRange6 {
  Address6 first, last;
  std::string code;
};
struct AsnRange6 {
  Address6 first, last;
  std::string asn, org;
};

// "first,last,code" and "first,last,as number,organisation", addresses as decimal numbers (the
// packages' "-num" files). Return an error text naming the file and line, empty on success.
std::string ReadCountryCsv6(const std::string& path, std::vector<CountryRange6>& out);
std::string ReadAsnCsv6(const std::string& path, std::vector<AsnRange6>& out);

// A decimal number below 2^128.
bool ParseDecimal128(std::string_view text, Address6& out);

// Fills table.rows6 from the two sources, adding records to table.records (shared with the IPv4
// rows). Where a source overlaps itself the range that starts first wins. Each answer takes the
// country code with the built-in Chinese name; the AS number; as ISP the holder's label for a
// Chinese answer inside a labelled network, the AS organisation otherwise. Addresses outside the
// global unicast space (2000::/3) and in its blocks without a location of their own (Teredo,
// benchmarking, documentation, 6to4), and addresses no source knows, get the empty record; neighbouring rows with equal records are
// joined.
void MergeSources6(std::vector<CountryRange6> countries, std::vector<AsnRange6> asns,
                   const HolderTables* holders, GeoTable& table);
