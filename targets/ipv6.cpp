/*
 * Parses textual IPv6 addresses into the 16 bytes of an IPv6Address and formats them back in
 * compressed lower-case form. ParseIPv6 strips brackets, splits off a decimal zone after "%", and
 * splits the rest at a single "::" into head and tail. ParseGroups and ParseDottedQuad read those
 * parts, which are then aligned into eight groups. FormatIPv6 writes IPv4-mapped addresses as
 * "::ffff:" plus a dotted quad and otherwise compresses the longest zero run. CanonicalIPv6 chains
 * the two, and IsNonGlobalIPv6 classifies parsed bytes.
 */
#include "targets/ipv6.h"

#include <string_view>

namespace {

constexpr int GROUPS = 8;
constexpr size_t MAX_HEX_DIGITS = 4;
constexpr size_t MAX_ZONE_DIGITS = 10; // 4294967295

// -1 marks a non-hex character, which ParseGroups refuses.
int HexValue(wchar_t c)
{
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }

// Four decimal numbers of 0 to 255; a leading zero ("01") is refused, since other parsers read
// such a number as octal.
bool ParseDottedQuad(std::wstring_view text, uint16_t* groups)
{
    uint8_t parts[4] = {};
    int count = 0;
    size_t at = 0;
    for (;;) {
        // A fifth part is refused before it is read.
        if (count == 4) return false;
        size_t end = text.find(L'.', at);
        // With npos as the count, substr takes the rest of the text.
        std::wstring_view part = text.substr(at, end == std::wstring_view::npos ? end : end - at);
        // At most three digits, so value stays below 1000 before the 255 check.
        if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == L'0')) return false;
        unsigned value = 0;
        for (wchar_t c : part) {
            if (!IsDigit(c)) return false;
            value = value * 10 + static_cast<unsigned>(c - L'0');
        }
        if (value > 255) return false;
        parts[count++] = static_cast<uint8_t>(value);
        if (end == std::wstring_view::npos) break;
        at = end + 1;
    }
    if (count != 4) return false;
    groups[0] = static_cast<uint16_t>(parts[0] << 8 | parts[1]);
    groups[1] = static_cast<uint16_t>(parts[2] << 8 | parts[3]);
    return true;
}

// Groups separated by single colons; the last one may be a dotted quad (two groups) when
// trailingQuad allows it. An empty text is no group at all.
bool ParseGroups(std::wstring_view text, bool trailingQuad, uint16_t* groups, int& count)
{
    count = 0;
    // Lets "::" at either end of the text yield an empty head or tail.
    if (text.empty()) return true;
    size_t at = 0;
    for (;;) {
        size_t end = text.find(L':', at);
        std::wstring_view part = text.substr(at, end == std::wstring_view::npos ? end : end - at);
        // Only the last part may be dotted, and only where trailingQuad allows, so a dot before
        // "::" fails as a hex digit.
        if (end == std::wstring_view::npos && trailingQuad && part.find(L'.') != part.npos) {
            // The quad needs two free groups, so at most six may precede it.
            if (count > GROUPS - 2 || !ParseDottedQuad(part, groups + count)) return false;
            count += 2;
            return true;
        }
        // Refuses a ninth group. It also refuses an empty part, which comes from a leading,
        // trailing or doubled single colon.
        if (part.empty() || part.size() > MAX_HEX_DIGITS || count == GROUPS) return false;
        unsigned value = 0;
        for (wchar_t c : part) {
            const int digit = HexValue(c);
            if (digit < 0) return false;
            // Four hex digits at most, so value fits in 16 bits.
            value = value << 4 | static_cast<unsigned>(digit);
        }
        groups[count++] = static_cast<uint16_t>(value);
        if (end == std::wstring_view::npos) return true;
        at = end + 1;
    }
}

bool ParseZone(std::wstring_view text, uint32_t& zone)
{
    // Only numeric zones are read. Ten digits keep value far from overflowing unsigned long long
    // before the 32-bit check.
    if (text.empty() || text.size() > MAX_ZONE_DIGITS) return false;
    unsigned long long value = 0;
    for (wchar_t c : text) {
        if (!IsDigit(c)) return false;
        value = value * 10 + static_cast<unsigned>(c - L'0');
    }
    if (value > 0xFFFFFFFFull) return false;
    zone = static_cast<uint32_t>(value);
    return true;
}

// A zone only tells something where the same address may exist on every link (RFC 4007):
// link-local unicast and multicast of interface-local or link-local scope.
bool TakesZone(const uint8_t* b)
{
    // fe80::/10. scope is the low nibble of the second byte and matters only for ff-prefixed
    // addresses.
    const bool linkLocal = b[0] == 0xFE && (b[1] & 0xC0) == 0x80;
    const int scope = b[1] & 0x0F;
    const bool localMulticast = b[0] == 0xFF && (scope == 1 || scope == 2);
    return linkLocal || localMulticast;
}

// ::ffff:0:0/96: ten zero bytes, then two 0xFF bytes.
bool IsMappedIPv4(const uint8_t* b)
{
    for (int i = 0; i < 10; ++i)
        if (b[i] != 0) return false;
    return b[10] == 0xFF && b[11] == 0xFF;
}

} // namespace

bool ParseIPv6(const std::wstring& input, IPv6Address& address)
{
    std::wstring_view text(input);
    // A lone "[" is refused by the size check. Brackets must enclose the whole text, zone
    // included.
    if (!text.empty() && text.front() == L'[') {
        if (text.size() < 2 || text.back() != L']') return false;
        text = text.substr(1, text.size() - 2);
    }
    IPv6Address parsed;
    // The zone is split off before the groups are read, so "%" never reaches ParseGroups.
    const size_t percent = text.find(L'%');
    if (percent != std::wstring_view::npos) {
        if (!ParseZone(text.substr(percent + 1), parsed.zone)) return false;
        parsed.zoned = true;
        text = text.substr(0, percent);
    }

    uint16_t head[GROUPS] = {};
    uint16_t tail[GROUPS] = {};
    int headCount = 0;
    int tailCount = 0;
    const size_t gap = text.find(L"::");
    if (gap == std::wstring_view::npos) {
        // Without "::" all eight groups must be written out, with a trailing dotted quad counting
        // as two.
        if (!ParseGroups(text, true, head, headCount) || headCount != GROUPS) return false;
    } else {
        // One "::" only; ":::" holds a second one a place further on.
        if (text.find(L"::", gap + 1) != std::wstring_view::npos) return false;
        if (!ParseGroups(text.substr(0, gap), false, head, headCount)) return false;
        if (!ParseGroups(text.substr(gap + 2), true, tail, tailCount)) return false;
        // "::" stands for at least one zero group.
        if (headCount + tailCount > GROUPS - 1) return false;
    }
    uint16_t groups[GROUPS] = {};
    for (int i = 0; i < headCount; ++i) groups[i] = head[i];
    // The tail is right-aligned and the gap stays zero: "1::2" gives groups[0] = 1 and groups[7] =
    // 2.
    for (int i = 0; i < tailCount; ++i) groups[GROUPS - tailCount + i] = tail[i];
    for (int i = 0; i < GROUPS; ++i) {
        parsed.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
        parsed.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i] & 0xFF);
    }
    // A zone on an address that cannot take one is refused rather than dropped.
    if (parsed.zoned && !TakesZone(parsed.bytes)) return false;
    // address is written only on success, so callers keep their value on failure.
    address = parsed;
    return true;
}

std::wstring FormatIPv6(const IPv6Address& address)
{
    const uint8_t* b = address.bytes;
    std::wstring text;
    if (IsMappedIPv4(b)) {
        text = L"::ffff:";
        for (int i = 12; i < 16; ++i) {
            if (i > 12) text += L'.';
            text += std::to_wstring(b[i]);
        }
    } else {
        uint16_t groups[GROUPS];
        for (int i = 0; i < GROUPS; ++i)
            groups[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);
        int bestStart = -1;
        int bestLength = 1; // a single zero group is never compressed
        for (int i = 0; i < GROUPS;) {
            if (groups[i] != 0) {
                ++i;
                continue;
            }
            int end = i;
            while (end < GROUPS && groups[end] == 0) ++end;
            // Strict > keeps the first of equally long runs: 1:0:0:2:0:0:3:4 becomes
            // "1::2:0:0:3:4".
            if (end - i > bestLength) {
                bestStart = i;
                bestLength = end - i;
            }
            i = end;
        }
        static const wchar_t hex[] = L"0123456789abcdef";
        for (int i = 0; i < GROUPS; ++i) {
            if (i == bestStart) {
                text += L"::";
                // Skips the rest of the run; the loop's ++i then lands on the group after it.
                i += bestLength - 1;
                continue;
            }
            // No colon follows "::", since the text already ends in one.
            if (!text.empty() && text.back() != L':') text += L':';
            bool leading = true;
            for (int shift = 12; shift >= 0; shift -= 4) {
                const int digit = (groups[i] >> shift) & 0xF;
                // Leading zero nibbles are skipped but the last nibble is always written, so 0
                // prints as "0" and 0x0db8 as "db8".
                if (leading && digit == 0 && shift > 0) continue;
                leading = false;
                text += hex[digit];
            }
        }
    }
    // The zone is written in decimal, the form ParseZone reads, so the output parses back.
    if (address.zoned) text += L"%" + std::to_wstring(address.zone);
    return text;
}

// True for ::, ::1, link-local, unique-local, 2001:db8::/32, 3fff::/20, multicast, and IPv4-mapped
// addresses in some private IPv4 blocks; anything else counts as global.
bool IsNonGlobalIPv6(const IPv6Address& address)
{
    const uint8_t* b = address.bytes;
    bool zeroToFourteen = true;
    for (int i = 0; i < 15; ++i)
        if (b[i] != 0) zeroToFourteen = false;
    if (zeroToFourteen && (b[15] == 0 || b[15] == 1)) return true; // :: and ::1
    if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;        // fe80::/10 link-local
    if ((b[0] & 0xFE) == 0xFC) return true;                         // fc00::/7 unique local
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0D && b[3] == 0xB8) return true; // 2001:db8::/32
    if (b[0] == 0x3F && b[1] == 0xFF && (b[2] & 0xF0) == 0) return true;          // 3fff::/20
    if (b[0] == 0xFF) return true;                                                 // multicast
    // Mapped addresses go on to the IPv4 checks; any other address ends here as global.
    if (!IsMappedIPv4(b)) return false;
    // The IPv4 addresses that count as private by themselves.
    return b[12] == 10 || b[12] == 127 || (b[12] == 169 && b[13] == 254) ||
           (b[12] == 172 && (b[13] & 0xF0) == 16) || (b[12] == 192 && b[13] == 168);
}

// canonical is left unchanged when the text does not parse.
bool CanonicalIPv6(const std::wstring& text, std::wstring& canonical)
{
    IPv6Address address;
    if (!ParseIPv6(text, address)) return false;
    canonical = FormatIPv6(address);
    return true;
}
