/*
 * Reads the decimal IPv6 country and AS files and merges them into the IPv6 rows of a table. Each
 * source and the reserved blocks are first flattened into sorted ranges that do not overlap. Every
 * start and every successor of an end then becomes a cut. The cuts are walked in ascending order
 * with forward-only cursors, and a record is composed at each cut. Records with equal bodies share
 * one index in table.records alongside the IPv4 records, and a row is written only where the
 * record changes.
 */
#include "merge6.h"

#include <algorithm>
#include <fstream>
#include <map>

#include "merge.h"

namespace {

// Reads "first,last,..." lines of decimal addresses; `take` gets the fields of each.
template <typename Take>
std::string ReadRangeCsv6(const std::string& path, size_t minFields, Take take) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    // Drops the carriage return of Windows line ends, so a line of only "\r" counts as empty.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> f = SplitCsvLine(line);
    Address6 first, last;
    // The first bad line ends the read with its line number, but rows already passed to `take`
    // stay in the output.
    if (f.size() < minFields || !ParseDecimal128(f[0], first) || !ParseDecimal128(f[1], last) ||
        last < first)
      return path + ":" + std::to_string(number) + ": not a numeric IPv6 address range";
    take(first, last, f);
  }
  return in.bad() ? "cannot read " + path : std::string{};
}

// Sorts a source and clips away what overlaps an earlier range.
template <typename Range>
void Flatten6(std::vector<Range>& v) {
  // A stable sort keeps listing order for equal starts, so the range listed first keeps the
  // overlap.
  std::stable_sort(v.begin(), v.end(),
                   [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  Address6 next{};
  bool full = false;  // a range ended at the last address: nothing can follow
  for (Range& r : v) {
    // Example: [0,10], [5,8], [5,20] give [0,10] and [11,20], and [5,8] is dropped as already
    // covered.
    if (full || r.last < next) continue;
    if (r.first < next) r.first = next;
    next = NextAddress6(r.last);
    // The successor of the top address wraps to zero, which would let every later range pass the
    // check above.
    full = next == Address6{};
    out.push_back(std::move(r));
  }
  v = std::move(out);
}

// Walks a sorted, flattened vector forward only, so At must be called with addresses that never
// decrease.
template <typename Range>
struct Cursor6 {
  const std::vector<Range>& v;
  size_t i = 0;
  const Range* At(const Address6& a) {
    while (i < v.size() && v[i].last < a) ++i;
    return i < v.size() && v[i].first <= a ? &v[i] : nullptr;
  }
};

struct Block6 {
  Address6 first, last;
};

// Blocks of 2000::/3 without a location of their own (RFC 4380, 5180, 3849 and 9637, 3056).
constexpr struct {
  uint64_t base;  // the first 64 bits
  int bits;
} kReserved6[] = {
    {0x2001000000000000, 32},  // Teredo: the address stands for an IPv4 host somewhere else
    {0x2001000200000000, 48},  // benchmarking
    {0x20010DB800000000, 32},  // documentation
    {0x2002000000000000, 16},  // 6to4: likewise an IPv4 host's
    {0x3FFF000000000000, 20},  // documentation
};

Block6 Reserved6(size_t i) {
  // For 32 bits the range is 2001:: up to 0x20010000FFFFFFFF in the high half with all ones in the
  // low half.
  const uint64_t size = ~uint64_t{0} >> kReserved6[i].bits;
  return {{kReserved6[i].base, 0}, {kReserved6[i].base | size, ~uint64_t{0}}};
}

// Keeps only the digits, so "AS4134" becomes "4134", the form the holder table is looked up by.
std::string AsnDigits(std::string_view asn) {
  std::string digits;
  for (char c : asn)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

GeoRecord ComposeRecord6(const CountryRange6* country, const AsnRange6* asn,
                         const HolderTables* holders) {
  GeoRecord r;
  if (country) {
    r.countryCode = country->code;
    r.country = std::string(BuiltinCountryName(country->code));
  }
  if (asn) {
    r.asn = AsnDigits(asn->asn);
    r.isp = asn->org;
    // Holder labels replace the AS organisation only for answers whose country code is CN.
    if (holders && r.countryCode == "CN") {
      const auto holder = holders->networks.find(r.asn);
      if (holder != holders->networks.end()) r.isp = holder->second.label;
    }
  }
  r.countryCode = CleanField(r.countryCode);
  r.country = CleanField(r.country);
  r.isp = CleanField(r.isp);
  return r;
}

}  // namespace

bool ParseDecimal128(std::string_view text, Address6& out) {
  // 2^128 − 1 has 39 decimal digits, so longer text cannot fit. Leading zeros also count towards
  // this limit.
  if (text.empty() || text.size() > 39) return false;
  // Four 32-bit limbs, the least significant first, multiplied by ten digit by digit.
  uint32_t limb[4] = {};
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    uint64_t carry = static_cast<uint64_t>(c - '0');
    for (uint32_t& l : limb) {
      const uint64_t v = uint64_t{l} * 10 + carry;
      l = static_cast<uint32_t>(v);
      carry = v >> 32;
    }
    // A carry out of the top limb means the value has reached 2^128.
    if (carry != 0) return false;
  }
  out = {uint64_t{limb[3]} << 32 | limb[2], uint64_t{limb[1]} << 32 | limb[0]};
  return true;
}

std::string ReadCountryCsv6(const std::string& path, std::vector<CountryRange6>& out) {
  return ReadRangeCsv6(path, 3,
                       [&](Address6 first, Address6 last, const std::vector<std::string>& f) {
                         out.push_back({first, last, f[2]});
                       });
}

std::string ReadAsnCsv6(const std::string& path, std::vector<AsnRange6>& out) {
  return ReadRangeCsv6(path, 4,
                       [&](Address6 first, Address6 last, const std::vector<std::string>& f) {
                         out.push_back({first, last, f[2], f[3]});
                       });
}

void MergeSources6(std::vector<CountryRange6> countries, std::vector<AsnRange6> asns,
                   const HolderTables* holders, GeoTable& table) {
  Flatten6(countries);
  Flatten6(asns);
  // The space outside 2000::/3 as two blocks, then the reserved blocks inside it.
  std::vector<Block6> reserved{{{0, 0}, {0x1FFFFFFFFFFFFFFF, ~uint64_t{0}}},
                               {{0x4000000000000000, 0}, {~uint64_t{0}, ~uint64_t{0}}}};
  for (size_t i = 0; i < std::size(kReserved6); ++i) reserved.push_back(Reserved6(i));
  Flatten6(reserved);

  // The cut at zero makes the first row start at :: so that the rows cover the whole space.
  std::vector<Address6> cuts{Address6{}};
  const auto addCuts = [&cuts](const auto& v) {
    for (const auto& r : v) {
      cuts.push_back(r.first);
      const Address6 next = NextAddress6(r.last);
      // A range that ends at the top address has no successor, so it adds no cut.
      if (next != Address6{}) cuts.push_back(next);
    }
  };
  addCuts(countries);
  addCuts(asns);
  addCuts(reserved);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  // Ensures index 0 exists, the record that reserved and unknown addresses fall back to.
  if (table.records.empty()) table.records.push_back(GeoRecord{});
  std::map<std::string, uint32_t> recordIds;
  // Walks downward so that, among equal bodies, the lowest index is the one kept.
  for (size_t i = table.records.size(); i-- > 0;)
    recordIds[ComposeBody(table.records[i])] = static_cast<uint32_t>(i);
  Cursor6<CountryRange6> country{countries};
  Cursor6<AsnRange6> asn{asns};
  Cursor6<Block6> special{reserved};
  table.rows6.clear();
  for (const Address6& start : cuts) {
    uint32_t record = 0;
    // Reserved blocks are checked before the sources, so they win over any data for those
    // addresses.
    if (!special.At(start)) {
      const GeoRecord r = ComposeRecord6(country.At(start), asn.At(start), holders);
      const auto [it, added] =
          recordIds.emplace(ComposeBody(r), static_cast<uint32_t>(table.records.size()));
      if (added) table.records.push_back(r);
      record = it->second;
    }
    // Joins a cut to the previous row when both map to the same record.
    if (table.rows6.empty() || table.rows6.back().record != record)
      table.rows6.push_back({start, record});
  }
}
