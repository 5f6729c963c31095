// Geolocation of one address: service query, reply parsing, composition of the result line.
#pragma once
#include <string>

// The service's host name; tests map it to their own server through a hosts file.
extern const wchar_t* const GEO_SERVICE_HOST;

std::wstring QueryGeoService(const std::wstring& address, bool tls);
std::wstring ExtractJsonField(const std::wstring& reply, const std::wstring& key);

// Result line: location, tab, ISP, tab, AS.
std::wstring LookupGeo(const std::wstring& address);
