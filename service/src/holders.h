// The network that holds an address today speaks for its Chinese answers: the ISP label comes
// from a reviewed table of Chinese networks where the older region data names another carrier or
// only an English organisation name, and a network found to be provincial fills the province
// that the region data lacks.
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct HolderLabel {
  std::string label;      // the short Chinese label an answer shows, e.g. 腾讯云
  std::string family;     // the carrier family it belongs to, e.g. 电信 for 天翼云
  bool national = false;  // spread over the country: never used to guess a province
};

// A finer label kept inside the space of holders of the listed families.
struct FinerLabel {
  std::string label;
  bool suffix = false;  // stands for every label that ends in `label`
  std::vector<std::string> families;
};

struct HolderTables {
  std::unordered_map<std::string, HolderLabel> networks;  // by AS number, digits only
  std::vector<FinerLabel> finer;
};

// Reads the AS label table ("AS, label, family, national or -", tab-separated, '#' comments) and
// the finer label table ("label, families separated by commas"). Returns an error text naming
// the file and line, empty on success.
std::string ReadHolderTables(const std::string& asLabelsPath, const std::string& finerLabelsPath,
                             HolderTables& out);

// Whether a region label agrees with a holder of `family`: it is the family itself, the label of
// a network of that family, or a finer label listed for it.
bool LabelAgrees(const HolderTables& tables, std::string_view label, std::string_view family);

// The ISP a Chinese answer shows inside the holder's space: the region's label where it agrees
// with the holder's family, the holder's label otherwise (an empty or English label included).
std::string HolderIsp(const HolderTables& tables, const HolderLabel& holder,
                      std::string_view regionIsp);

// Addresses of one network's Chinese answers: how many in all, how many per province.
struct NetworkProvinces {
  uint64_t addresses = 0;
  std::map<std::string, uint64_t> byProvince;
};

// The province of a network whose answers with a province lie at least 90 % in that one and
// cover at least half its addresses; empty for a national network and when the data does not
// show one province.
std::string ProvinceOfNetwork(const HolderLabel& holder, const NetworkProvinces& seen);
