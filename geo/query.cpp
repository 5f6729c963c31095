#include "geo/query.h"

#include "geo/geo_text.h"
#include "geo/lookup.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY
#define WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY 4
#endif

namespace {

constexpr DWORD READ_PIECE_BYTES = 8192;
// How often a wait looks at the stop flag, as every worker pause does.
constexpr DWORD STOP_CHECK_MS = 100;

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
    HINTERNET session = WinHttpOpen(L"ZIDuruvoz/3.0", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                                    WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    // Systems before Windows 8.1 refuse the automatic type; the default proxy settings are the
    // closest they have.
    if (!session)
        session = WinHttpOpen(L"ZIDuruvoz/3.0", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                              WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
    return session;
}

// What the querying thread and WinHTTP's callback share for one request. WinHTTP may still
// report on a request after the query has given up on it (until it announces the handle's
// closing), so whichever of the two lets go last frees it: the querying thread once it has
// closed the request, the callback on WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING. Reads land in
// `piece` for the same reason: WinHTTP may fill it after the query has gone.
struct Exchange {
    HANDLE completed = nullptr; // auto-reset; set once per completed call
    std::atomic<int> holders{1};
    // Written by the callback before it sets the event, read by the querying thread after.
    DWORD status = 0;
    DWORD bytes = 0;
    DWORD error = 0;
    char piece[READ_PIECE_BYTES];
};

void LetGo(Exchange* exchange)
{
    if (exchange->holders.fetch_sub(1) != 1) return;
    CloseHandle(exchange->completed);
    delete exchange;
}

void CALLBACK OnRequestEvent(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD length)
{
    Exchange* exchange = reinterpret_cast<Exchange*>(context);
    if (!exchange) return;
    switch (status) {
    case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
        LetGo(exchange);
        return;
    case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
    case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        break;
    case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        exchange->bytes = info ? *static_cast<const DWORD*>(info) : 0;
        break;
    case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        exchange->bytes = length;
        break;
    case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
        const DWORD error = info ? static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError : 0;
        exchange->error = error ? error : ERROR_WINHTTP_INTERNAL_ERROR;
        break;
    }
    default:
        return;
    }
    exchange->status = status;
    SetEvent(exchange->completed);
}

enum class Wait { Completed, Failed, Cut };

// Waits for the call just made to complete, looking at the stop flag meanwhile.
Wait AwaitCompletion(Exchange* exchange, const std::atomic<bool>& stop, ULONGLONG deadline)
{
    for (;;) {
        if (stop.load()) return Wait::Cut;
        const ULONGLONG now = GetTickCount64();
        if (now >= deadline) return Wait::Failed;
        const ULONGLONG left = deadline - now;
        const DWORD slice = left < STOP_CHECK_MS ? static_cast<DWORD>(left) : STOP_CHECK_MS;
        if (WaitForSingleObject(exchange->completed, slice) == WAIT_OBJECT_0)
            return exchange->error ? Wait::Failed : Wait::Completed;
    }
}

GeoQueryEnd EndOf(Wait wait) { return wait == Wait::Cut ? GeoQueryEnd::Cut : GeoQueryEnd::Failed; }

// The reply's HTTP status, or 0 when it cannot be read.
DWORD StatusCode(HINTERNET request)
{
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        return 0;
    return code;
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

// Sends the request and collects the whole body. Failed when it is not a whole answer: a
// failed step, a status other than 200 OK, a body cut short of its promised length, one still
// coming at the query's end, or one past the cap; half an answer would otherwise be cached for
// good as the service's word.
// A body is judged whole as soon as its last byte is in, whatever the time.
GeoQueryEnd RunExchange(HINTERNET request, Exchange* exchange, const std::atomic<bool>& stop,
                        const GeoQueryLimits& limits, std::vector<char>& body)
{
    const ULONGLONG start = GetTickCount64();
    const ULONGLONG end = start + limits.totalMs;
    auto within = [end](unsigned ms) { return std::min(GetTickCount64() + ms, end); };

    if (stop.load()) return GeoQueryEnd::Cut;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0,
                            reinterpret_cast<DWORD_PTR>(exchange)))
        return GeoQueryEnd::Failed;
    Wait wait = AwaitCompletion(exchange, stop, within(limits.connectMs));
    if (wait != Wait::Completed) return EndOf(wait);
    if (!WinHttpReceiveResponse(request, nullptr)) return GeoQueryEnd::Failed;
    wait = AwaitCompletion(exchange, stop, within(limits.receiveMs));
    if (wait != Wait::Completed) return EndOf(wait);
    // Only the service's own answer counts: a proxy asking for credentials (407) or a gateway
    // whose service is away (502) sends a page of its own, which must not be cached as its word.
    if (StatusCode(request) != HTTP_STATUS_OK) return GeoQueryEnd::Failed;

    const long long promised = PromisedLength(request);
    for (;;) {
        if (promised >= 0 && static_cast<long long>(body.size()) == promised) return GeoQueryEnd::Answered;
        if (!WinHttpQueryDataAvailable(request, nullptr)) return GeoQueryEnd::Failed;
        wait = AwaitCompletion(exchange, stop, within(limits.receiveMs));
        if (wait != Wait::Completed) return EndOf(wait);
        const DWORD available = exchange->bytes;
        if (available == 0) break;
        // Asking for no more than has arrived keeps each read short: Wine's WinHttpReadData waits
        // until the whole buffer or the whole body is there, however slowly it comes.
        const DWORD wanted = available < READ_PIECE_BYTES ? available : READ_PIECE_BYTES;
        if (!WinHttpReadData(request, exchange->piece, wanted, nullptr)) return GeoQueryEnd::Failed;
        wait = AwaitCompletion(exchange, stop, within(limits.receiveMs));
        if (wait != Wait::Completed) return EndOf(wait);
        const DWORD got = exchange->bytes;
        if (got == 0) break;
        if (body.size() + got > GEO_REPLY_MAX_BYTES) return GeoQueryEnd::Failed;
        body.insert(body.end(), exchange->piece, exchange->piece + got);
    }
    return promised < 0 || static_cast<long long>(body.size()) == promised ? GeoQueryEnd::Answered
                                                                             : GeoQueryEnd::Failed;
}

// Opens the request with our callback in place; null when it cannot be, with nothing left open.
HINTERNET OpenRequest(HINTERNET connection, const std::wstring& path, bool tls, Exchange* exchange)
{
    HINTERNET request = WinHttpOpenRequest(connection, L"GET", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, tls ? WINHTTP_FLAG_SECURE : 0);
    if (!request) return nullptr;
    DWORD_PTR context = reinterpret_cast<DWORD_PTR>(exchange);
    if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
        WinHttpCloseHandle(request);
        return nullptr;
    }
    // From here the callback holds the exchange too, until the request's handle is closed.
    exchange->holders.fetch_add(1);
    if (WinHttpSetStatusCallback(request, OnRequestEvent,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        exchange->holders.fetch_sub(1);
        WinHttpCloseHandle(request);
        return nullptr;
    }
    return request;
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

// The platform waits 60 s for a connection and without end for a name. A service that cannot be
// reached within 10 s is down or cut off, and every row of the geolocation tool and every MTR
// discovery would otherwise wait the full time for nothing; the reply gets the platform's
// default receive wait (30 s) per wait, and the whole query at most twice that.
const GeoQueryLimits GEO_QUERY_LIMITS = {10000, 30000, 60000};

GeoQueryEnd QueryHttp(const wchar_t* host, unsigned short port, bool tls, const std::wstring& path,
                      const std::atomic<bool>& stop, const GeoQueryLimits& limits, std::wstring& text)
{
    HINTERNET session = OpenSession();
    if (!session) return GeoQueryEnd::Failed;
    // The platform's own time-outs as a first line; the waits above are the ones relied on (Wine
    // does not apply the receive time-out to the reply's headers).
    WinHttpSetTimeouts(session, static_cast<int>(limits.connectMs), static_cast<int>(limits.connectMs),
                       static_cast<int>(limits.receiveMs), static_cast<int>(limits.receiveMs));

    GeoQueryEnd result = GeoQueryEnd::Failed;
    std::vector<char> body;
    HINTERNET connection = WinHttpConnect(session, host, port, 0);
    if (connection) {
        Exchange* exchange = new Exchange;
        exchange->completed = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        HINTERNET request = exchange->completed ? OpenRequest(connection, path, tls, exchange) : nullptr;
        if (request) {
            DWORD headerTimeout = limits.receiveMs;
            WinHttpSetOption(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &headerTimeout, sizeof headerTimeout);
            result = RunExchange(request, exchange, stop, limits, body);
            // Also ends a call still in progress: closing the request is how WinHTTP cancels one.
            WinHttpCloseHandle(request);
        }
        LetGo(exchange);
        WinHttpCloseHandle(connection);
    }
    WinHttpCloseHandle(session);

    if (result == GeoQueryEnd::Answered) text = FromUtf8(body);
    return result;
}

GeoQueryEnd QueryGeoService(const std::wstring& address, bool tls, const std::atomic<bool>& stop,
                            std::wstring& reply)
{
    const INTERNET_PORT port = tls ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    return QueryHttp(GEO_SERVICE_HOST, port, tls, GeoQueryPath(address), stop, GEO_QUERY_LIMITS, reply);
}
