/*
 * Reads two hand-kept tab-separated tables and uses them to decide an answer's ISP label and
 * province. Network rows are keyed by AS number, with a label, a carrier family and a national
 * flag; finer rows give labels, exact or by suffix, that stay within listed families. LabelAgrees
 * accepts a region label that is the family itself, a network label of that family, or a matching
 * finer label. HolderIsp keeps that label or falls back to the holder's. ProvinceOfNetwork picks
 * one province only when per-province address counts clear both share thresholds.
 */
#include "holders.h"

#include <fstream>

namespace {

// A network is provincial when this share of its answers that have a province name one province,
constexpr double kProvincialShare = 0.9;
// and those answers cover at least this share of its addresses (a few placed ones do not speak
// for a network whose other blocks the region data could not place).
constexpr double kPlacedShare = 0.5;

// Keeps empty parts: "a,,b" gives "a", "" and "b", and an empty text gives one empty part.
std::vector<std::string> SplitOn(std::string_view text, char separator) {
  std::vector<std::string> parts;
  size_t from = 0;
  while (true) {
    const size_t at = text.find(separator, from);
    parts.emplace_back(
        text.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
    if (at == std::string_view::npos) return parts;
    from = at + 1;
  }
}

// CR is trimmed too, so lines with CRLF endings read the same. A text of blanks alone becomes
// empty.
std::string_view Trimmed(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t\r") - first + 1);
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Reads the tab-separated lines of a table without their '#' comments; `take` gets the fields of
// each and returns an error text.
template <typename Take>
std::string ReadTable(const std::string& path, Take take) {
  std::ifstream in(path);
  if (!in) return "cannot open " + path;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    // Cuts at the first '#' anywhere on the line, so no field can hold one.
    const std::string_view content = Trimmed(std::string_view(line).substr(0, line.find('#')));
    // Skipped lines are still counted, so error line numbers match the file.
    if (content.empty()) continue;
    std::vector<std::string> fields = SplitOn(content, '\t');
    for (std::string& f : fields) f = std::string(Trimmed(f));
    const std::string problem = take(fields);
    if (!problem.empty()) return path + ":" + std::to_string(number) + ": " + problem;
  }
  // Running out of lines ends the read normally; only a failed stream read is an error.
  return in.bad() ? "cannot read " + path : std::string{};
}

bool EndsWith(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

}  // namespace

std::string ReadHolderTables(const std::string& asLabelsPath, const std::string& finerLabelsPath,
                             HolderTables& out) {
  std::string error =
      ReadTable(asLabelsPath, [&](const std::vector<std::string>& f) -> std::string {
        if (f.size() != 4 || !AllDigits(f[0]) || f[1].empty() || f[2].empty() ||
            (f[3] != "national" && f[3] != "-"))
          return "not \"AS, label, family, national or -\"";
        // A duplicate AS is refused and the first entry stays.
        if (!out.networks.emplace(f[0], HolderLabel{f[1], f[2], f[3] == "national"}).second)
          return "AS" + f[0] + " listed twice";
        return {};
      });
  if (!error.empty()) return error;
  // Read only after the first table succeeded. On an error, `out` keeps the rows read so far.
  return ReadTable(finerLabelsPath, [&](const std::vector<std::string>& f) -> std::string {
    // A lone "*" is refused because it would leave an empty suffix, which every label ends in.
    if (f.size() != 2 || f[0].empty() || f[0] == "*" || f[1].empty())
      return "not \"label, families\"";
    FinerLabel finer{f[0], f[0][0] == '*', SplitOn(f[1], ',')};
    // "*云", for example, becomes suffix "云" and matches every label ending in it.
    if (finer.suffix) finer.label.erase(0, 1);
    for (std::string& family : finer.families) {
      family = std::string(Trimmed(family));
      if (family.empty()) return "an empty family";
    }
    out.finer.push_back(std::move(finer));
    return {};
  });
}

bool LabelAgrees(const HolderTables& tables, std::string_view label, std::string_view family) {
  if (label.empty()) return false;
  if (label == family) return true;
  // Scans every network on each call.
  for (const auto& [asn, network] : tables.networks)
    if (network.label == label && network.family == family) return true;
  for (const FinerLabel& finer : tables.finer) {
    if (finer.suffix ? !EndsWith(label, finer.label) : label != finer.label) continue;
    for (const std::string& f : finer.families)
      if (f == family) return true;
  }
  return false;
}

std::string HolderIsp(const HolderTables& tables, const HolderLabel& holder,
                      std::string_view regionIsp) {
  // A region label "联通" agrees with a holder of family "联通" and is kept. An empty label never
  // agrees, so the holder's label is shown.
  return LabelAgrees(tables, regionIsp, holder.family) ? std::string(regionIsp) : holder.label;
}

std::string ProvinceOfNetwork(const HolderLabel& holder, const NetworkProvinces& seen) {
  // A network with no counted addresses gives no province.
  if (holder.national || seen.addresses == 0) return {};
  uint64_t placed = 0, most = 0;
  std::string province;
  for (const auto& [name, count] : seen.byProvince) {
    placed += count;
    // Strictly greater, so on a tie the first province in the map's key order wins.
    if (count > most) {
      most = count;
      province = name;
    }
  }
  // With 1000 addresses and counts A 500 and B 30, 530 are placed, which is at least 500. A's 500
  // is at least 90 % of 530, which is 477, so A is returned.
  if (placed < kPlacedShare * static_cast<double>(seen.addresses)) return {};
  if (most < kProvincialShare * static_cast<double>(placed)) return {};
  return province;
}
