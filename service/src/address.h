// Request target handling: path, query parameter, address text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "address6.h"

// The path part of a request target (before any '?').
std::string_view TargetPath(std::string_view target);

// The percent-decoded value of query parameter `name` ('+' reads as a blank). False when the
// parameter is missing or its escapes are broken.
bool QueryParam(std::string_view target, std::string_view name, std::string& value);

// a.b.c.d in decimal, each number up to 255 without leading zeros, nothing around it.
bool ParseDottedQuad(std::string_view text, uint32_t& out);

// An address of a query: IPv4 or IPv6.
struct QueryAddress {
  bool v6 = false;
  uint32_t v4 = 0;  // host order, when !v6
  Address6 v6Address;
};

// Parses an address text, blanks around it allowed: dotted-quad decimal, or any IPv6 text form
// of RFC 4291 (ParseAddress6). An IPv4-mapped IPv6 address (::ffff:a.b.c.d, in any form) reads as
// its IPv4 address. Rejects leading zeros in a dotted quad (010 reads as 8 to some parsers and 10
// to others), zone ids and anything else. On failure returns a short reason for the client.
std::string ParseAddress(std::string_view text, QueryAddress& address);
