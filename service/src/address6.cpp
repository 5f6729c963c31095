#include "address6.h"

#include "address.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Groups separated by single colons ("1:2:3"; empty text is no group at all), the last one
// possibly a dotted quad counting as two groups when `quadLast` allows it. Appends to `groups`
// from index `count`; false when malformed or more than `room` groups.
bool ParseGroups(std::string_view s, bool quadLast, uint16_t* groups, int& count, int room) {
  if (s.empty()) return true;
  while (true) {
    const size_t colon = s.find(':');
    const std::string_view piece = s.substr(0, colon);
    const bool last = colon == std::string_view::npos;
    if (last && quadLast && piece.find('.') != std::string_view::npos) {
      uint32_t v4 = 0;
      if (!ParseDottedQuad(piece, v4) || count + 2 > room) return false;
      groups[count++] = static_cast<uint16_t>(v4 >> 16);
      groups[count++] = static_cast<uint16_t>(v4);
      return true;
    }
    if (piece.empty() || piece.size() > 4 || count + 1 > room) return false;
    uint32_t value = 0;
    for (char c : piece) {
      const int d = HexDigit(c);
      if (d < 0) return false;
      value = value << 4 | static_cast<uint32_t>(d);
    }
    groups[count++] = static_cast<uint16_t>(value);
    if (last) return true;
    s.remove_prefix(colon + 1);
  }
}

}  // namespace

bool ParseAddress6(std::string_view text, Address6& out) {
  uint16_t head[8] = {}, tail[8] = {};
  int heads = 0, tails = 0;
  const size_t gap = text.find("::");
  if (gap == std::string_view::npos) {
    if (!ParseGroups(text, true, head, heads, 8) || heads != 8) return false;
  } else {
    const std::string_view before = text.substr(0, gap), after = text.substr(gap + 2);
    // "::" stands for at least one group, so at most seven are written.
    if (!ParseGroups(before, false, head, heads, 7) || !ParseGroups(after, true, tail, tails, 7) ||
        heads + tails > 7)
      return false;
  }
  uint16_t groups[8] = {};
  for (int i = 0; i < heads; ++i) groups[i] = head[i];
  for (int i = 0; i < tails; ++i) groups[8 - tails + i] = tail[i];
  Address6 a;
  for (int i = 0; i < 4; ++i) a.hi = a.hi << 16 | groups[i];
  for (int i = 4; i < 8; ++i) a.lo = a.lo << 16 | groups[i];
  out = a;
  return true;
}

bool MappedIpv4(const Address6& address, uint32_t& v4) {
  if (address.hi != 0 || address.lo >> 32 != 0xFFFF) return false;
  v4 = static_cast<uint32_t>(address.lo);
  return true;
}

Address6 NextAddress6(Address6 a) {
  if (++a.lo == 0) ++a.hi;
  return a;
}
