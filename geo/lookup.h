// Geolocation of one address: service query, reply parsing, composition of the result line.
#pragma once
#include "geo/query.h"

#include <atomic>
#include <optional>
#include <string>

// The service's host name; tests map it to their own server through a hosts file.
extern const wchar_t* const GEO_SERVICE_HOST;

// One query for the address, over TLS (port 443) or plain HTTP (port 80); reply holds the body
// when the query was answered.
GeoQueryEnd QueryGeoService(const std::wstring& address, bool tls, const std::atomic<bool>& stop,
                            std::wstring& reply);
std::wstring ExtractJsonField(const std::wstring& reply, const std::wstring& key);

// Result line: location, tab, ISP, tab, AS. None when the stop flag cut the query short: the
// address is then neither cached nor remembered as failed.
std::optional<std::wstring> TryLookupGeo(const std::wstring& address, const std::atomic<bool>& stop);
// The same, never cut short.
std::wstring LookupGeo(const std::wstring& address);

// Whether the address's lookup failed: it is in the failed set and has no cached line.
bool GeoLookupFailed(const std::wstring& address);
// A lookup given up on without a query, the service being taken to be away: a private or cached
// address keeps what it has, any other joins the failed set.
void GiveUpGeoLookup(const std::wstring& address);
