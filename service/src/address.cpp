/*
 * Splits an HTTP request target into its path and percent-decoded query parameters, and reads the
 * address a query asks about. ParseAddress trims blanks, then sends text without a colon to
 * ParseDottedQuad and text with one to ParseAddress6, and folds an IPv4-mapped IPv6 result back
 * into IPv4 through MappedIpv4.
 */
#include "address.h"

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseDottedQuad(std::string_view s, uint32_t& out) {
  uint32_t value = 0;
  int parts = 0;
  size_t i = 0;
  while (true) {
    const size_t begin = i;
    uint32_t part = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - begin < 4) part = part * 10 + (s[i++] - '0');
    const size_t digits = i - begin;
    // The inner loop stops after four digits, so digits > 3 catches "1000" before part grows
    // large; "0" passes but "01" is refused.
    if (digits == 0 || digits > 3 || part > 255 || (digits > 1 && s[begin] == '0')) return false;
    value = (value << 8) | part;
    if (++parts == 4) break;
    if (i >= s.size() || s[i] != '.') return false;
    ++i;
  }
  if (i != s.size()) return false;
  out = value;
  return true;
}

std::string_view TargetPath(std::string_view target) {
  return target.substr(0, target.find('?'));
}

bool QueryParam(std::string_view target, std::string_view name, std::string& value) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view rest = target.substr(q + 1);
  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  while (!rest.empty()) {
    const size_t amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    const size_t eq = pair.find('=');
    // Only the first pair with the name counts: "a=1&a=2" gives "1".
    if (pair.substr(0, eq) != name) continue;
    // A bare name such as "?flag" yields an empty value and true.
    const std::string_view raw = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    value.clear();
    for (size_t i = 0; i < raw.size(); ++i) {
      if (raw[i] == '+') {
        value += ' ';
      } else if (raw[i] == '%') {
        if (i + 2 >= raw.size()) return false;
        const int hi = HexValue(raw[i + 1]), lo = HexValue(raw[i + 2]);
        if (hi < 0 || lo < 0) return false;
        value += static_cast<char>(hi * 16 + lo);
        i += 2;
      } else {
        value += raw[i];
      }
    }
    return true;
  }
  return false;
}

std::string ParseAddress(std::string_view text, QueryAddress& address) {
  const size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return "missing address";
  text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
  address = QueryAddress{};
  if (text.find(':') == std::string_view::npos) {
    if (!ParseDottedQuad(text, address.v4)) return "not an IPv4 address";
    return {};
  }
  // A zone names a link of the asking host (fe80::1%eth0): no place on a map.
  if (text.find('%') != std::string_view::npos) return "zone ids are not served";
  if (!ParseAddress6(text, address.v6Address)) return "not an IPv6 address";
  address.v6 = !MappedIpv4(address.v6Address, address.v4);
  return {};
}
