// The text side of geolocation: request path, reply reading, result-line composition and split.
// Pure functions, no network, so that tests can call them directly.
#pragma once
#include <string>

// Replies longer than this are refused: the service sends a few hundred bytes.
constexpr size_t GEO_REPLY_MAX_BYTES = 64 * 1024;

// Every UTF-8 byte of the address outside letters, digits and "-._~:" as %XX (uppercase hex).
std::wstring PercentEncodeAddress(const std::wstring& address);
std::wstring GeoQueryPath(const std::wstring& address);

// Drops U+0000..U+001F and U+007F, which would shift the tab-separated fields, split list cells
// or break a cache file line.
std::wstring StripControlChars(const std::wstring& text);

// Text test on the start of the address: 10., 192.168., 127., 169.254., 172.16. to 172.31.;
// an IPv6 literal in any form is private when it belongs to no public network (IsNonGlobalIPv6).
bool IsPrivateAddress(const std::wstring& address);

// The cache key and service query text of an address: an IPv6 literal's canonical text
// (RFC 5952), anything else as it is.
std::wstring GeoKey(const std::wstring& address);

// The result line (location, tab, ISP, tab, AS) for a non-empty service reply.
std::wstring ComposeGeoLine(const std::wstring& reply);

struct GeoFields {
    std::wstring location;
    std::wstring isp;
    std::wstring asn;
};

// Splits at the first two tabs; a line with fewer tabs leaves the missing fields empty.
GeoFields SplitGeoLine(const std::wstring& line);

// «归属地查询 3/10»
std::wstring GeoProgressText(int done, size_t total);
