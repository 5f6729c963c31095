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

struct ResolvedTarget {
    bool isIPv6 = false;
    uint32_t ipv4 = 0; // network byte order, when !isIPv6
    IPv6Address ipv6;
};

// An IPv6 literal (ParseIPv6) is taken as it is; any other text containing ":" or "[" resolves to
// nothing. Everything else goes to the system's resolver as typed: its first IPv4 address, or for
// a name without any, its first IPv6 address. False when nothing comes back; the output is then
// unchanged.
bool ResolveTarget(const std::wstring& text, ResolvedTarget& target);

// The IPv4 address that ResolveTarget finds, in network byte order; false when it finds none or
// an IPv6 one, the output then being unchanged.
bool ResolveIPv4(const std::wstring& text, uint32_t& address);
