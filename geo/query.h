// One HTTP GET to the geolocation service in WinHTTP's asynchronous mode, so that the caller's
// stop flag can cut it short at any moment instead of after the platform's waits.
#pragma once
#include <atomic>
#include <string>

enum class GeoQueryEnd {
    Answered, // a whole body arrived with status 200 (possibly empty)
    Failed,   // no such body: unreachable, refused, another status, cut short, too long, too slow
    Cut,      // the stop flag was raised while waiting; nothing is known about the address
};

struct GeoQueryLimits {
    unsigned connectMs; // name resolution, connection, TLS handshake and sending the request
    unsigned receiveMs; // each wait for the reply: its headers, then every piece of the body
    unsigned totalMs;   // the whole query, so that a body trickling without end still ends
};

extern const GeoQueryLimits GEO_QUERY_LIMITS;

// GET path from host:port (TLS when asked). The stop flag is read at least every 100 ms.
GeoQueryEnd QueryHttp(const wchar_t* host, unsigned short port, bool tls, const std::wstring& path,
                      const std::atomic<bool>& stop, const GeoQueryLimits& limits, std::wstring& body);
