// IPv6 addresses as the service reads them from a query and stores them in its table.
#pragma once
#include <compare>
#include <cstdint>
#include <string_view>

// A 128-bit address: `hi` holds the first 64 bits as written, `lo` the last 64.
struct Address6 {
  uint64_t hi = 0, lo = 0;
  auto operator<=>(const Address6&) const = default;
};

// Parses the text forms of RFC 4291 section 2.2: eight groups of one to four hex digits, "::"
// once for one or more groups of zeros, the last two groups as a dotted quad. Nothing else: no
// blanks, brackets, zone id or prefix length; a dotted quad with a leading zero is refused, as in
// plain IPv4 text. False when the text is not such an address.
bool ParseAddress6(std::string_view text, Address6& out);

// True for ::ffff:a.b.c.d (RFC 4291 section 2.5.5.2), whatever form it was written in; `v4`
// receives a.b.c.d in host order.
bool MappedIpv4(const Address6& address, uint32_t& v4);

// The address just after `a` (wraps to :: after the last one).
Address6 NextAddress6(Address6 a);
