// IPv6 address text: parsing every valid form, the canonical text of RFC 5952, and which
// addresses belong to no public network. Pure functions, no Winsock.
#pragma once
#include <cstdint>
#include <string>

struct IPv6Address {
    uint8_t bytes[16] = {}; // network byte order
    bool zoned = false;     // a zone id followed "%" (link-local scope only)
    uint32_t zone = 0;      // the interface index of that zone (sockaddr_in6 sin6_scope_id)
};

// Compressed, full and IPv4-embedded forms, optionally in brackets ("[::1]"), with a decimal zone
// id only on link-local unicast (fe80::/10) and interface- or link-local multicast (ff01::/16,
// ff02::/16). The text must be exactly the address: no blanks, no port.
bool ParseIPv6(const std::wstring& text, IPv6Address& address);

// RFC 5952: lowercase, no leading zeros, the longest run of two or more zero groups as "::" (the
// first of equal runs), IPv4-mapped addresses with their last 32 bits dotted; "%zone" behind.
std::wstring FormatIPv6(const IPv6Address& address);

// Unspecified, loopback, link-local, unique local, documentation (2001:db8::/32, 3fff::/20),
// multicast, and IPv4-mapped addresses of private, loopback and link-local IPv4 space.
bool IsNonGlobalIPv6(const IPv6Address& address);

// The canonical text of text when it is an IPv6 literal; false (canonical untouched) otherwise.
bool CanonicalIPv6(const std::wstring& text, std::wstring& canonical);
