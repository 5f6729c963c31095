/*
 * Builds one lookup table over the whole IPv4 space from a binary region file, a country CSV, an
 * AS CSV and optional holder label tables. MergeSources first flattens each source so that no
 * address lies in two of its ranges. It then cuts the address space wherever any source or
 * reserved block starts or ends, and walks all sources with forward-only cursors to compose one
 * record per piece; identical records share one id. A second pass gives some Chinese pieces the
 * province of their network, then neighbouring pieces with the same record merge into rows, and an
 * optional report sums Chinese addresses by network.
 */
#include "merge.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <map>
#include <unordered_map>

namespace {

// An empty file succeeds with empty data; only a failed open or a stream left bad counts as
// failure.
bool ReadFile(const std::string& path, std::string& data) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  data.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

// Needs the whole field to be decimal digits; a sign, a space or a value above 4294967295 fails.
bool ParseU32(std::string_view s, uint32_t& v) {
  const auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() && !s.empty();
}

// Little-endian: bytes 01 02 03 04 give 0x04030201. The caller must make sure that four bytes
// exist at `at`.
uint32_t Le32(const std::string& d, size_t at) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(d[at + k])); };
  return b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24;
}

// A field of "0" means unknown and becomes empty.
std::string Known(std::string_view field) { return field == "0" ? std::string{} : std::string(field); }

// Reads "first,last,..." lines; `take` gets the fields of each well-formed line.
template <typename Take>
std::string ReadRangeCsv(const std::string& path, size_t minFields, Take take) {
  // Blank lines are skipped and a trailing CR is removed. The first bad line stops the read with
  // "path:line" in the error, but lines before it have already gone to `take`; an empty result
  // means success.
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string line;
  size_t number = 0;
  while (std::getline(in, line)) {
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    const std::vector<std::string> f = SplitCsvLine(line);
    uint32_t first, last;
    if (f.size() < minFields || !ParseU32(f[0], first) || !ParseU32(f[1], last) || last < first)
      return path + ":" + std::to_string(number) + ": not a numeric address range";
    take(first, last, f);
  }
  return {};
}

// Sorts a source and clips away what overlaps an earlier range, so that at most one range of a
// source holds any address.
template <typename Range>
void Flatten(std::vector<Range>& v) {
  // stable_sort keeps equal starts in file order, so the earlier line wins. Example: [10,20],
  // [15,30], [18,19] become [10,20] and [21,30], and [18,19] is dropped. `next` is 64-bit so that
  // a range ending at 0xFFFFFFFF sets it to 2^32 without wrapping, dropping every later range.
  std::stable_sort(v.begin(), v.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<Range> out;
  uint64_t next = 0;
  for (Range& r : v) {
    if (r.last < next) continue;
    if (r.first < next) r.first = static_cast<uint32_t>(next);
    next = uint64_t{r.last} + 1;
    out.push_back(std::move(r));
  }
  v = std::move(out);
}

// Walks a flattened source alongside ascending addresses.
template <typename Range>
struct Cursor {
  // Calls to At must come with non-decreasing addresses: `i` only moves forward, so a walk over
  // all pieces costs one pass over `v`. At returns null in a gap between ranges.
  const std::vector<Range>& v;
  size_t i = 0;
  const Range* At(uint32_t address) {
    while (i < v.size() && v[i].last < address) ++i;
    return i < v.size() && v[i].first <= address ? &v[i] : nullptr;
  }
};

struct Block {
  uint32_t first, last;
};

// IPv4 special-purpose blocks: addresses here have no location worth telling.
constexpr struct {
  uint32_t base;
  int bits;
} kReserved[] = {
    {0x00000000, 8},  {0x0A000000, 8},  {0x64400000, 10}, {0x7F000000, 8},  {0xA9FE0000, 16},
    {0xAC100000, 12}, {0xC0000000, 24}, {0xC0000200, 24}, {0xC0586300, 24}, {0xC0A80000, 16},
    {0xC6120000, 15}, {0xC6336400, 24}, {0xCB007100, 24}, {0xE0000000, 4},  {0xF0000000, 4},
};

// With bits 8 the size is 0x00FFFFFF, so the block runs from base to base + 0xFFFFFF inclusive.
Block ReservedBlock(size_t i) {
  const uint32_t size = uint32_t{0xFFFFFFFF} >> kReserved[i].bits;
  return {kReserved[i].base, kReserved[i].base + size};
}

bool IsSpecialChinaRegion(std::string_view code) { return code == "HK" || code == "MO" || code == "TW"; }

// Keeps only the digits: "AS123" becomes "123".
std::string AsnDigits(std::string_view asn) {
  std::string digits;
  for (char c : asn)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

// The holder rules' view of the merge: the label tables, and what was decided for each pair of
// region label and holder (the same few pairs recur over a million pieces).
struct HolderContext {
  const HolderTables* tables = nullptr;
  std::unordered_map<std::string, std::string> ispOf;  // region label '\t' AS -> label
};

// Null when no holder tables were given or the AS is not listed in them.
const HolderLabel* HolderOf(const HolderContext& holders, const std::string& asnDigits) {
  if (!holders.tables) return nullptr;
  const auto it = holders.tables->networks.find(asnDigits);
  return it == holders.tables->networks.end() ? nullptr : &it->second;
}

// Sets `ispChanged` when the holder rules gave another ISP than the region data or the AS name.
GeoRecord ComposeRecord(const RegionRange* region, const CountryRange* country, const AsnRange* asn,
                        std::unordered_map<std::string, std::string>& codeOfName,
                        HolderContext& holders, bool& ispChanged) {
  GeoRecord r;
  ispChanged = false;
  const std::string geoCode = country ? country->code : std::string{};
  // Region data counts only when it names a country. Its code is found by name once and cached in
  // codeOfName.
  bool useRegion = region && !region->country.empty();
  std::string regionCode;
  if (useRegion) {
    auto it = codeOfName.find(region->country);
    if (it == codeOfName.end())
      it = codeOfName.emplace(region->country, std::string(BuiltinCountryCode(region->country))).first;
    regionCode = it->second;
    // A region code of CN with a code source of HK, MO or TW is taken as agreeing. The region's
    // names stay, and the newer code is used.
    if (regionCode == "CN" && IsSpecialChinaRegion(geoCode)) regionCode = geoCode;
    // The region data is years older than the code data; a block that has moved country since
    // keeps only what the newer sources say.
    if (!geoCode.empty() && !regionCode.empty() && regionCode != geoCode) useRegion = false;
  }
  // An unknown region country name leaves regionCode empty but keeps the region, with the code
  // source's code.
  if (useRegion) {
    r.countryCode = regionCode.empty() ? geoCode : regionCode;
    r.country = region->country;
    r.province = region->province;
    r.city = region->city;
    r.isp = region->isp;
  } else {
    r.countryCode = geoCode;
    r.country = std::string(BuiltinCountryName(geoCode));
  }
  if (asn) {
    r.asn = AsnDigits(asn->asn);
    // Holder rules apply only to CN records. Their result is cached per region ISP and AS, so the
    // rule runs once for each pair.
    const HolderLabel* holder = r.countryCode == "CN" ? HolderOf(holders, r.asn) : nullptr;
    if (holder) {
      const std::string key = r.isp + '\t' + r.asn;
      auto it = holders.ispOf.find(key);
      if (it == holders.ispOf.end())
        it = holders.ispOf.emplace(key, HolderIsp(*holders.tables, *holder, r.isp)).first;
      // The comparison is with the region ISP or, when that is empty, with the AS organisation
      // that would otherwise be used.
      ispChanged = it->second != (r.isp.empty() ? asn->org : r.isp);
      r.isp = it->second;
    }
    if (r.isp.empty()) r.isp = asn->org;
  }
  r.countryCode = CleanField(r.countryCode);
  r.country = CleanField(r.country);
  r.province = CleanField(r.province);
  r.city = CleanField(r.city);
  r.isp = CleanField(r.isp);
  return r;
}

// One piece of the address space between two cuts, with its record and holder.
struct Piece {
  // `asn` points into the flattened AS vector, which must stay unchanged until the second pass
  // reads it.
  uint32_t start;
  uint32_t record;
  const AsnRange* asn;
};

}  // namespace

// A doubled quote inside quotes gives one quote, and commas inside quotes are kept. Example:
// a,"b,""c""" gives [a] and [b,"c"]. An empty line gives one empty field.
std::vector<std::string> SplitCsvLine(std::string_view line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted) {
      if (c == '"' && i + 1 < line.size() && line[i + 1] == '"') { fields.back() += '"'; ++i; }
      else if (c == '"') quoted = false;
      else fields.back() += c;
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

std::string ReadRegionDb(const std::string& path, std::vector<RegionRange>& out) {
  std::string d;
  if (!ReadFile(path, d)) return "cannot read " + path;
  if (d.size() < 8) return path + ": too short";
  // The header holds the offsets of the first and last 12-byte index entries. The checks keep
  // every entry, up to lastIndex + 12, inside the file.
  const uint32_t firstIndex = Le32(d, 0), lastIndex = Le32(d, 4);
  if (lastIndex < firstIndex || (lastIndex - firstIndex) % 12 != 0 || uint64_t{lastIndex} + 12 > d.size())
    return path + ": index pointers out of the file";
  // `at` is 64-bit, so stepping past a lastIndex near 2^32 cannot wrap.
  for (uint64_t at = firstIndex; at <= lastIndex; at += 12) {
    const uint32_t first = Le32(d, at), last = Le32(d, at + 4), ptr = Le32(d, at + 8);
    // The low 24 bits are the data offset and the high 8 bits its length. For ptr 0x0A001234, data
    // starts at 0x1234 and is 10 bytes: a 4-byte id and 6 bytes of text.
    const uint32_t dataAt = ptr & 0xFFFFFF, length = ptr >> 24;
    if (last < first || length < 4 || uint64_t{dataAt} + length > d.size())
      return path + ": bad index entry at " + std::to_string(at);
    // The data starts with a 4-byte city id, then the '|'-separated names.
    const std::string_view text(d.data() + dataAt + 4, length - 4);
    std::vector<std::string_view> f;
    size_t from = 0;
    while (true) {
      const size_t bar = text.find('|', from);
      f.push_back(text.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
      if (bar == std::string_view::npos) break;
      from = bar + 1;
    }
    if (f.size() != 5) return path + ": entry at " + std::to_string(at) + " does not have five names";
    // Names 0, 2, 3 and 4 are kept; name 1 is dropped.
    out.push_back({first, last, Known(f[0]), Known(f[2]), Known(f[3]), Known(f[4])});
  }
  return {};
}

std::string ReadCountryCsv(const std::string& path, std::vector<CountryRange>& out) {
  // Needs at least three fields; the third is kept.
  return ReadRangeCsv(path, 3, [&](uint32_t first, uint32_t last, const std::vector<std::string>& f) {
    out.push_back({first, last, f[2]});
  });
}

std::string ReadAsnCsv(const std::string& path, std::vector<AsnRange>& out) {
  // Needs at least four fields; the third and fourth are kept.
  return ReadRangeCsv(path, 4, [&](uint32_t first, uint32_t last, const std::vector<std::string>& f) {
    out.push_back({first, last, f[2], f[3]});
  });
}

bool IsReservedAddress(uint32_t address) {
  for (size_t i = 0; i < std::size(kReserved); ++i) {
    const Block b = ReservedBlock(i);
    if (address >= b.first && address <= b.last) return true;
  }
  return false;
}

GeoTable MergeSources(std::vector<RegionRange> regions, std::vector<CountryRange> countries,
                      std::vector<AsnRange> asns, const HolderTables* holderTables,
                      MergeReport* report) {
  Flatten(regions);
  Flatten(countries);
  Flatten(asns);
  std::vector<Block> reserved;
  // The reserved blocks are flattened too, so a Cursor can walk them like a source.
  for (size_t i = 0; i < std::size(kReserved); ++i) reserved.push_back(ReservedBlock(i));
  Flatten(reserved);

  // Every place where any source changes starts a piece that all sources see as one.
  std::vector<uint32_t> cuts{0};
  const auto addCuts = [&cuts](const auto& v) {
    for (const auto& r : v) {
      cuts.push_back(r.first);
      if (r.last != 0xFFFFFFFF) cuts.push_back(r.last + 1);
    }
  };
  addCuts(regions);
  addCuts(countries);
  addCuts(asns);
  addCuts(reserved);
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

  GeoTable table;
  // Record 0 is the empty record. Its body is registered first, so any composed record that
  // formats the same also gets id 0.
  table.records.push_back(GeoRecord{});
  std::map<std::string, uint32_t> recordIds{{ComposeBody(GeoRecord{}), 0}};
  // Records are deduplicated by their formatted body; a new one gets the next index.
  const auto idOf = [&](const GeoRecord& record) {
    const auto [it, added] =
        recordIds.emplace(ComposeBody(record), static_cast<uint32_t>(table.records.size()));
    if (added) table.records.push_back(record);
    return it->second;
  };
  std::unordered_map<std::string, std::string> codeOfName;
  HolderContext holders{holderTables, {}};
  MergeReport seen;
  // Chinese answers per network: the addresses, and for labelled networks where they lie.
  std::unordered_map<const AsnRange*, uint64_t> chineseOfRange;
  std::unordered_map<std::string, NetworkProvinces> provincesOf;
  Cursor<RegionRange> region{regions};
  Cursor<CountryRange> country{countries};
  Cursor<AsnRange> asn{asns};
  Cursor<Block> special{reserved};
  std::vector<Piece> pieces;
  pieces.reserve(cuts.size());
  for (size_t i = 0; i < cuts.size(); ++i) {
    const uint32_t start = cuts[i];
    // The last piece runs to 2^32; 64-bit arithmetic keeps this exact, so a last cut at 0xFFFFFF00
    // gives a size of 256.
    const uint64_t size = (i + 1 < cuts.size() ? uint64_t{cuts[i + 1]} : uint64_t{1} << 32) - start;
    Piece piece{start, 0, nullptr};
    // Reserved pieces keep record 0 and no AS, so they are counted nowhere and never get a
    // province.
    if (!special.At(start)) {
      piece.asn = asn.At(start);
      bool ispChanged = false;
      const GeoRecord record = ComposeRecord(region.At(start), country.At(start), piece.asn,
                                             codeOfName, holders, ispChanged);
      piece.record = idOf(record);
      if (record.countryCode == "CN") {
        seen.chineseAddresses += size;
        if (ispChanged) seen.ispChanged += size;
        // Counted per range pointer, not per AS, because the report later sums each network's
        // ranges.
        if (piece.asn) {
          chineseOfRange[piece.asn] += size;
          if (HolderOf(holders, record.asn)) {
            NetworkProvinces& where = provincesOf[record.asn];
            where.addresses += size;
            if (!record.province.empty()) where.byProvince[record.province] += size;
          }
        }
      }
    }
    pieces.push_back(piece);
  }

  // Provincial networks fill the province their Chinese answers lack; the city stays unknown.
  std::unordered_map<std::string, std::string> provinceOf;
  // ProvinceOfNetwork decides from where a labelled network's Chinese addresses lie; an empty
  // result means no province is filled.
  for (const auto& [asnDigits, where] : provincesOf) {
    const std::string province = ProvinceOfNetwork(*HolderOf(holders, asnDigits), where);
    if (province.empty()) continue;
    provinceOf.emplace(asnDigits, province);
    seen.provincial.push_back(
        {asnDigits, HolderOf(holders, asnDigits)->label, province, where.addresses});
  }
  std::unordered_map<uint32_t, uint32_t> filledOf;  // record -> the same with the province
  for (size_t i = 0; i < pieces.size(); ++i) {
    Piece& piece = pieces[i];
    // Only Chinese pieces with an AS whose province was decided, and with no province of their
    // own, change.
    if (!piece.asn || provinceOf.empty()) continue;
    const GeoRecord& record = table.records[piece.record];
    if (record.countryCode != "CN" || !record.province.empty()) continue;
    const auto province = provinceOf.find(record.asn);
    if (province == provinceOf.end()) continue;
    auto filled = filledOf.find(piece.record);
    // Each record id gets one filled copy, with the city cleared, and it is reused for every piece
    // of that record.
    if (filled == filledOf.end()) {
      GeoRecord withProvince = record;
      withProvince.province = province->second;
      withProvince.city.clear();
      filled = filledOf.emplace(piece.record, idOf(withProvince)).first;
    }
    piece.record = filled->second;
    // A piece's size comes from the next piece's start, or from 2^32 for the last piece.
    const uint64_t end = i + 1 < pieces.size() ? uint64_t{pieces[i + 1].start} : uint64_t{1} << 32;
    seen.provinceFilled += end - piece.start;
  }
  // Neighbouring pieces with the same record merge into one row. The first row starts at 0 because
  // the first cut is 0.
  for (const Piece& piece : pieces)
    if (table.rows.empty() || table.rows.back().record != piece.record)
      table.rows.push_back({piece.start, piece.record});

  // Without a report the statistics are still gathered during the merge, but they are dropped.
  if (report) {
    // Chinese addresses of networks without a label, summed over each network's ranges.
    std::map<std::string, MergeReport::Network> unlabelled;
    // One network may hold several ranges, so addresses are summed by AS digits. Labelled networks
    // are left out.
    for (const auto& [range, addresses] : chineseOfRange) {
      const std::string digits = AsnDigits(range->asn);
      if (HolderOf(holders, digits)) continue;
      MergeReport::Network& n = unlabelled[digits];
      n.asn = digits;
      n.org = range->org;
      n.addresses += addresses;
    }
    for (auto& [digits, n] : unlabelled)
      if (n.addresses >= kUnlabelledReportSize) seen.unlabelled.push_back(std::move(n));
    // Largest first, with ties ordered by AS text, so that equal runs give the same order.
    const auto bigFirst = [](const MergeReport::Network& a, const MergeReport::Network& b) {
      return a.addresses != b.addresses ? a.addresses > b.addresses : a.asn < b.asn;
    };
    std::sort(seen.unlabelled.begin(), seen.unlabelled.end(), bigFirst);
    std::sort(seen.provincial.begin(), seen.provincial.end(), bigFirst);
    *report = std::move(seen);
  }
  return table;
}
