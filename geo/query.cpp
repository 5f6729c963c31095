#include "geo/geo_text.h"
#include "geo/lookup.h"

#include <windows.h>
#include <winhttp.h>

#include <cstdlib>
#include <string>
#include <vector>

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace {

// A lookup may make two queries (TLS, then plain HTTP), and a stop or a window close waits for
// the lookup in progress: an unreachable host costs 2 x 3 s (connect), a silent one 2 x 4 s
// (reply headers), so the wait stays under 10 s. A working service answers in well under a
// second; 3-4 s per step still leaves room for a slow one.
constexpr int RESOLVE_TIMEOUT_MS = 3000;
constexpr int CONNECT_TIMEOUT_MS = 3000;
constexpr int SEND_TIMEOUT_MS = 3000;
constexpr int RECEIVE_TIMEOUT_MS = 4000;
// A body that trickles in byte by byte would reset the receive time-out with every piece, so
// reading also stops once the query as a whole has taken this long.
constexpr ULONGLONG QUERY_BUDGET_MS = 5000;

constexpr DWORD READ_PIECE_BYTES = 8192;

void AppendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD, as the platform conversion does.
std::string ToUtf8(const std::wstring& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        unsigned long c = static_cast<unsigned short>(text[i]);
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
            unsigned long low = static_cast<unsigned short>(text[i + 1]);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00));
                ++i;
                continue;
            }
        }
        if (c >= 0xD800 && c <= 0xDFFF) c = 0xFFFD;
        AppendUtf8(out, c);
    }
    return out;
}

bool Unreserved(unsigned char b)
{
    return (b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || b == '-' ||
           b == '.' || b == '_' || b == '~' || b == ':';
}

// Decoded once over the whole body: a character split between two reads stays whole.
std::wstring FromUtf8(const std::vector<char>& bytes)
{
    if (bytes.empty()) return {};
    int size = static_cast<int>(bytes.size());
    int units = MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, nullptr, 0);
    if (units <= 0) return {};
    std::wstring text(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, bytes.data(), size, text.data(), units);
    return text;
}

HINTERNET OpenSession()
{
    HINTERNET session =
        WinHttpOpen(L"ZIDuruvoz/3.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    // Systems before Windows 8.1 refuse the automatic type; the default proxy settings are the
    // closest they have.
    if (!session)
        session = WinHttpOpen(L"ZIDuruvoz/3.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
    return session;
}

// The length the reply's headers promise, or -1 when they promise none.
long long PromisedLength(HINTERNET request)
{
    wchar_t text[32] = {};
    DWORD size = sizeof text;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, text, &size,
                             WINHTTP_NO_HEADER_INDEX))
        return -1;
    return _wtoi64(text);
}

// Collects the whole body. False when it is not a whole answer: a failed read, a body cut short
// of its promised length, one still coming when the query's budget runs out, or one past the
// cap. Half an answer would otherwise be cached for good as if it were the service's word.
bool ReadBody(HINTERNET request, ULONGLONG start, std::vector<char>& body)
{
    const long long promised = PromisedLength(request);
    std::vector<char> piece(READ_PIECE_BYTES);
    for (;;) {
        // Asking for no more than has arrived keeps each read short: Wine's WinHttpReadData waits
        // until the whole buffer or the whole body is there, however slowly it comes.
        DWORD available = 0;
        if (!WinHttpQueryDataAvailable(request, &available)) return false;
        if (available == 0) break;
        DWORD got = 0;
        DWORD wanted = available < READ_PIECE_BYTES ? available : READ_PIECE_BYTES;
        if (!WinHttpReadData(request, piece.data(), wanted, &got)) return false;
        if (got == 0) break;
        if (body.size() + got > GEO_REPLY_MAX_BYTES) return false;
        body.insert(body.end(), piece.begin(), piece.begin() + got);
        if (GetTickCount64() - start > QUERY_BUDGET_MS) return false;
    }
    return promised < 0 || static_cast<long long>(body.size()) == promised;
}

} // namespace

std::wstring PercentEncodeAddress(const std::wstring& address)
{
    static const wchar_t hex[] = L"0123456789ABCDEF";
    std::wstring encoded;
    for (char c : ToUtf8(address)) {
        unsigned char b = static_cast<unsigned char>(c);
        if (Unreserved(b)) {
            encoded += static_cast<wchar_t>(b);
        } else {
            encoded += L'%';
            encoded += hex[b >> 4];
            encoded += hex[b & 0x0F];
        }
    }
    return encoded;
}

std::wstring GeoQueryPath(const std::wstring& address) { return L"/ipdb?ip=" + PercentEncodeAddress(address); }

std::wstring QueryGeoService(const std::wstring& address, bool tls)
{
    ULONGLONG start = GetTickCount64();
    HINTERNET session = OpenSession();
    if (!session) return {};
    WinHttpSetTimeouts(session, RESOLVE_TIMEOUT_MS, CONNECT_TIMEOUT_MS, SEND_TIMEOUT_MS, RECEIVE_TIMEOUT_MS);

    std::vector<char> body;
    bool whole = false;
    INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    HINTERNET connection = WinHttpConnect(session, GEO_SERVICE_HOST, port, 0);
    if (connection) {
        std::wstring path = GeoQueryPath(address);
        HINTERNET request = WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                               WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
        if (request) {
            // Waiting for the reply headers has a time-out of its own, which the time-outs above
            // leave at its long default on some systems (Wine 8 waits far past them).
            DWORD headerTimeout = RECEIVE_TIMEOUT_MS;
            WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerTimeout, sizeof headerTimeout);
            if (WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0) &&
                WinHttpReceiveResponse(request, nullptr))
                whole = ReadBody(request, start, body);
            WinHttpCloseHandle(request);
        }
        WinHttpCloseHandle(connection);
    }
    WinHttpCloseHandle(session);

    // The caller retries or reports a failure instead of caching part of an answer.
    if (!whole) return {};
    return FromUtf8(body);
}
