// Target text to targets: splitting, CIDR and range expansion, dotted quads, name resolution.
#pragma once
#include "targets/ipv6.h"

#include <cstdint>
#include <string>
#include <vector>

std::vector<std::wstring> BuildTargetList(const std::wstring& text);
std::vector<std::wstring> ExpandTarget(const std::wstring& token);

// Host byte order.
bool ParseIPv4(const std::wstring& text, uint32_t& value);
std::wstring FormatIPv4(uint32_t value);

// Network byte order; the output is left unchanged on failure.
bool ResolveIPv4(const std::wstring& text, uint32_t& address);

struct ResolvedTarget {
    bool isIPv6 = false;
    uint32_t ipv4 = 0; // network byte order, when !isIPv6
    IPv6Address ipv6;
};

// An IPv6 literal (ParseIPv6) is taken as it is; any other text containing ":" or "[" resolves to
// nothing. Everything else resolves as ResolveIPv4 does, and a name without any IPv4 address
// gives its first IPv6 address. False when nothing comes back; the output is then unchanged.
bool ResolveTarget(const std::wstring& text, ResolvedTarget& target);
