// Request target handling: path, query parameter, address text.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

// The path part of a request target (before any '?').
std::string_view TargetPath(std::string_view target);

// The percent-decoded value of query parameter `name` ('+' reads as a blank). False when the
// parameter is missing or its escapes are broken.
bool QueryParam(std::string_view target, std::string_view name, std::string& value);

// Parses an address text into a host-order IPv4 value. Accepts dotted-quad decimal with blanks
// around it and the IPv4-mapped IPv6 form ::ffff:a.b.c.d. Rejects leading zeros (010 reads as
// 8 to some parsers and 10 to others), other IPv6 text and anything else. On failure returns a
// short reason for the client.
std::string ParseAddress(std::string_view text, uint32_t& address);
