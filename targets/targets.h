// Target text to targets: splitting, CIDR and range expansion, dotted quads, name resolution.
#pragma once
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
