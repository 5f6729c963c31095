#pragma once
#include <string>
#include <vector>

// What a target of the list is looked up under: an IPv6 literal's canonical text; a host name
// with IPv6 addresses only, its first one (canonical); anything else as typed. May resolve a name.
std::wstring GeoLookupTarget(const std::wstring& target);
// The IP cell of a target's row: an IPv6 literal's canonical text, anything else as typed.
std::wstring GeoShownTarget(const std::wstring& target);

// Worker of the geolocation tool.
void RunGeo(int tool, const std::vector<std::wstring>& targets);
