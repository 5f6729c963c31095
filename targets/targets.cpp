#include "targets/targets.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {

// A single token never expands to more addresses than this; larger blocks and ranges stay as typed.
constexpr uint32_t MAX_EXPANSION = 4096;
constexpr int MIN_PREFIX = 20;
constexpr int MAX_PREFIX = 32;
// 63 bytes of UTF-8 and the terminator: anything longer is not an address.
constexpr int NARROW_ADDRESS_BYTES = 64;
constexpr int FORMATTED_UNITS = 24;

bool IsSeparator(wchar_t c)
{
    switch (c) {
    case L'\t':
    case L'\n':
    case L'\r':
    case L' ':
    case L',':
    case L';':
    case L'\xFF0C': // full-width comma
    case L'\xFF1B': // full-width semicolon
        return true;
    default:
        return false;
    }
}

// Counting instead of comparing the running address with last keeps a block or range that ends
// at 255.255.255.255 from wrapping round to 0.0.0.0.
void AppendAddresses(std::vector<std::wstring>& out, uint32_t first, uint32_t last)
{
    const uint32_t count = last - first + 1;
    out.reserve(out.size() + count);
    for (uint32_t i = 0; i < count; ++i) out.push_back(FormatIPv4(first + i));
}

bool ExpandBlock(const std::wstring& token, size_t slash, std::vector<std::wstring>& out)
{
    uint32_t base = 0;
    if (!ParseIPv4(token.substr(0, slash), base)) return false;
    const int prefix = _wtoi(token.c_str() + slash + 1);
    if (prefix < MIN_PREFIX || prefix > MAX_PREFIX) return false;
    const uint32_t mask = 0xFFFFFFFFu << (MAX_PREFIX - prefix);
    AppendAddresses(out, base & mask, base | ~mask);
    return true;
}

bool ExpandRange(const std::wstring& token, size_t dash, std::vector<std::wstring>& out)
{
    const std::wstring startText = token.substr(0, dash);
    const std::wstring endText = token.substr(dash + 1);
    uint32_t start = 0;
    if (!ParseIPv4(startText, start)) return false;
    uint32_t end = start;
    if (!ParseIPv4(endText, end) && _wtoi(endText.c_str()) > 0) {
        // Short form: the end replaces whatever follows the start's last dot (192.168.0.1-254).
        const size_t lastDot = startText.rfind(L'.');
        const std::wstring prefix = lastDot == std::wstring::npos ? std::wstring() : startText.substr(0, lastDot + 1);
        if (!ParseIPv4(prefix + endText, end)) end = start;
    }
    if (end < start || end - start > MAX_EXPANSION - 1) return false;
    AppendAddresses(out, start, end);
    return true;
}

} // namespace

std::vector<std::wstring> BuildTargetList(const std::wstring& text)
{
    std::vector<std::wstring> targets;
    std::wstring token;
    auto flush = [&] {
        if (token.empty()) return;
        for (std::wstring& entry : ExpandTarget(token)) targets.push_back(std::move(entry));
        token.clear();
    };
    for (wchar_t c : text) {
        if (IsSeparator(c))
            flush();
        else
            token.push_back(c);
    }
    flush();
    return targets;
}

std::vector<std::wstring> ExpandTarget(const std::wstring& token)
{
    std::vector<std::wstring> entries;
    // A token with both "/" and "-" is only ever a block.
    const size_t slash = token.find(L'/');
    const size_t dash = token.find(L'-');
    const bool expanded = slash != std::wstring::npos ? ExpandBlock(token, slash, entries)
                          : dash != std::wstring::npos ? ExpandRange(token, dash, entries)
                                                       : false;
    if (!expanded) entries.assign(1, token);
    return entries;
}

bool ParseIPv4(const std::wstring& text, uint32_t& value)
{
    char narrow[NARROW_ADDRESS_BYTES] = {};
    // A failed conversion (too long for the buffer) may leave a partial, unterminated copy behind.
    if (WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, narrow, NARROW_ADDRESS_BYTES, nullptr, nullptr) == 0)
        narrow[0] = '\0';
    IN_ADDR address = {};
    if (inet_pton(AF_INET, narrow, &address) != 1) return false;
    value = ntohl(address.s_addr);
    return true;
}

std::wstring FormatIPv4(uint32_t value)
{
    IN_ADDR address = {};
    address.s_addr = htonl(value);
    char narrow[FORMATTED_UNITS] = {};
    wchar_t wide[FORMATTED_UNITS] = {};
    if (inet_ntop(AF_INET, &address, narrow, FORMATTED_UNITS) == nullptr) return std::wstring();
    MultiByteToWideChar(CP_UTF8, 0, narrow, -1, wide, FORMATTED_UNITS);
    return wide;
}

bool ResolveIPv4(const std::wstring& text, uint32_t& address)
{
    ResolvedTarget target;
    if (!ResolveTarget(text, target) || target.isIPv6) return false;
    address = target.ipv4;
    return true;
}

bool ResolveTarget(const std::wstring& text, ResolvedTarget& target)
{
    ResolvedTarget resolved;
    if (ParseIPv6(text, resolved.ipv6)) {
        resolved.isIPv6 = true;
        target = resolved;
        return true;
    }
    // No host name holds these; the platform's own parser might take what ours refuses (a zone
    // on a global address), and the two must not disagree.
    if (text.find_first_of(L":[") != std::wstring::npos) return false;

    ADDRINFOW hints = {};
    ADDRINFOW* results = nullptr;
    if (GetAddrInfoW(text.c_str(), nullptr, &hints, &results) != 0) return false;
    const ADDRINFOW* first6 = nullptr;
    bool found = false;
    for (const ADDRINFOW* r = results; r != nullptr && !found; r = r->ai_next) {
        if (r->ai_addr == nullptr) continue;
        if (r->ai_family == AF_INET && r->ai_addrlen >= sizeof(sockaddr_in)) {
            resolved.ipv4 = reinterpret_cast<const sockaddr_in*>(r->ai_addr)->sin_addr.s_addr;
            found = true;
        } else if (r->ai_family == AF_INET6 && r->ai_addrlen >= sizeof(sockaddr_in6) &&
                   first6 == nullptr) {
            first6 = r;
        }
    }
    if (!found && first6 != nullptr) {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(first6->ai_addr);
        std::memcpy(resolved.ipv6.bytes, &a->sin6_addr, sizeof resolved.ipv6.bytes);
        resolved.ipv6.zoned = a->sin6_scope_id != 0;
        resolved.ipv6.zone = a->sin6_scope_id;
        resolved.isIPv6 = true;
        found = true;
    }
    if (results != nullptr) FreeAddrInfoW(results);
    if (found) target = resolved;
    return found;
}
