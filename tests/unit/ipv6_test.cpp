#include "targets/ipv6.h"
#include "targets/targets.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

namespace {

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) out += c >= 0x20 && c < 0x7F ? static_cast<char>(c) : '?';
    return out;
}

IPv6Address Parsed(const wchar_t* text)
{
    IPv6Address address;
    EXPECT_TRUE(ParseIPv6(text, address)) << Narrow(text);
    return address;
}

} // namespace

// Every accepted form, with the canonical text it comes out as (RFC 4291 section 2.2 forms,
// RFC 5952 section 4 rules).
TEST(IPv6Text, AcceptedFormsAndTheirCanonicalText)
{
    struct Case {
        const wchar_t* text;
        const wchar_t* canonical;
    };
    const Case cases[] = {
        {L"::", L"::"},
        {L"::1", L"::1"},
        {L"1::", L"1::"},
        {L"0:0:0:0:0:0:0:0", L"::"},
        {L"0:0:0:0:0:0:0:1", L"::1"},
        // RFC 4291's own examples, full and compressed.
        {L"2001:DB8:0:0:8:800:200C:417A", L"2001:db8::8:800:200c:417a"},
        {L"FF01:0:0:0:0:0:0:101", L"ff01::101"},
        {L"2001:0db8:0000:0000:0000:0000:0000:0001", L"2001:db8::1"},
        {L"2001:db8:0:0:0:0:2:1", L"2001:db8::2:1"},
        // RFC 5952: a single zero group stays; the longest run wins; the first of equal runs.
        {L"2001:db8:0:1:1:1:1:1", L"2001:db8:0:1:1:1:1:1"},
        {L"2001:db8::1:1:1:1:1", L"2001:db8:0:1:1:1:1:1"},
        {L"2001:0:0:1:0:0:0:1", L"2001:0:0:1::1"},
        {L"2001:db8:0:0:1:0:0:1", L"2001:db8::1:0:0:1"},
        {L"1:0:0:2:0:0:3:4", L"1::2:0:0:3:4"},
        {L"1:2:3:4:5:6:7::", L"1:2:3:4:5:6:7:0"},
        {L"::2:3:4:5:6:7:8", L"0:2:3:4:5:6:7:8"},
        {L"1:0:0:0:0:0:0:8", L"1::8"},
        {L"0:0:1:0:0:0:0:0", L"0:0:1::"},
        {L"fFfF:ABCD:0:0:0:0:0:0", L"ffff:abcd::"},
        {L"0001:0020:0300:4000:0::", L"1:20:300:4000::"},
        // IPv4-embedded: mapped addresses keep the dotted quad, others are plain groups.
        {L"::ffff:1.2.3.4", L"::ffff:1.2.3.4"},
        {L"::FFFF:0102:0304", L"::ffff:1.2.3.4"},
        {L"0:0:0:0:0:ffff:198.18.3.2", L"::ffff:198.18.3.2"},
        {L"::ffff:0.0.0.0", L"::ffff:0.0.0.0"},
        {L"::1.2.3.4", L"::102:304"},
        {L"64:ff9b::192.0.2.33", L"64:ff9b::c000:221"},
        {L"1:2:3:4:5:6:255.255.255.255", L"1:2:3:4:5:6:ffff:ffff"},
        // Brackets around any form; a zone only where the scope is a link.
        {L"[::1]", L"::1"},
        {L"[2001:DB8::1]", L"2001:db8::1"},
        {L"fe80::1%12", L"fe80::1%12"},
        {L"[FE80::0:1%4294967295]", L"fe80::1%4294967295"},
        {L"febf::1%0", L"febf::1%0"},
        {L"ff02::1%3", L"ff02::1%3"},
        {L"ff01::2%1", L"ff01::2%1"},
    };
    for (const Case& c : cases) {
        std::wstring canonical;
        ASSERT_TRUE(CanonicalIPv6(c.text, canonical)) << Narrow(c.text);
        EXPECT_EQ(canonical, c.canonical) << Narrow(c.text);
        // The canonical text is itself an accepted form that comes out unchanged.
        std::wstring again;
        ASSERT_TRUE(CanonicalIPv6(canonical, again)) << Narrow(canonical);
        EXPECT_EQ(again, canonical);
    }
}

TEST(IPv6Text, RefusedForms)
{
    const wchar_t* const refused[] = {
        L"", L":", L":::", L"::::", L"1:::2", L"1::2::3", L"::1::",
        L"1:2:3:4:5:6:7:8:9",     // too many groups
        L"1:2:3:4:5:6:7:8::",     // eight groups and "::"
        L"::1:2:3:4:5:6:7:8",
        L"1:2:3:4:5:6:7",         // too few, without "::"
        L"12345::1",              // a group over four digits
        L"::00000",
        L":1::", L"1::2:", L":1:2:3:4:5:6:7:8", L"1:2:3:4:5:6:7:8:",
        L"g::1", L"1:2:3:4:5:6:7:-8", L"::1 ", L" ::1", L"::1:80x",
        L"::ffff:1.2.3", L"::ffff:1.2.3.4.5", L"::ffff:256.1.1.1", L"::ffff:01.2.3.4",
        L"::ffff:1.2.3.4:5", L"1.2.3.4::", L"1:2:3:4:5:6:7:1.2.3.4", L"::ffff:1..3.4",
        L"1.2.3.4", L"localhost", L"fe80::1%", L"fe80::1%eth0", L"fe80::1%-1",
        L"fe80::1%4294967296",
        L"2001:db8::1%3", L"::1%1", L"fc00::1%2", L"ff05::1%2", // a zone on a wider scope
        L"[::1", L"::1]", L"[]", L"[", L"[[::1]]", L"[::1]:80", L"[fe80::1]%3",
        L"\xFF11::1", // a full-width digit
    };
    for (const wchar_t* text : refused) {
        IPv6Address address;
        address.bytes[0] = 0xAB;
        EXPECT_FALSE(ParseIPv6(text, address)) << Narrow(text);
        EXPECT_EQ(address.bytes[0], 0xAB) << "output changed for " << Narrow(text);
        std::wstring canonical = L"untouched";
        EXPECT_FALSE(CanonicalIPv6(text, canonical));
        EXPECT_EQ(canonical, L"untouched");
    }
}

// Random addresses, rich in zero groups, each written in a random valid spelling (any case,
// leading zeros, any one run of zero groups compressed or none, the last 32 bits dotted or not):
// every spelling parses to the address, and comes out as the one canonical text, which itself
// parses back to the address.
TEST(IPv6Text, EverySpellingOfAnAddressGivesItsOneCanonicalText)
{
    std::mt19937 random(20);
    const wchar_t* const digits[2] = {L"0123456789abcdef", L"0123456789ABCDEF"};
    for (int round = 0; round < 20000; ++round) {
        IPv6Address address;
        uint16_t groups[8];
        for (int i = 0; i < 8; ++i) {
            const unsigned kind = random() % 4;
            groups[i] = kind < 2 ? 0 : kind == 2 ? static_cast<uint16_t>(random() % 16)
                                                 : static_cast<uint16_t>(random());
        }
        if (random() % 8 == 0) { // IPv4-mapped
            for (int i = 0; i < 5; ++i) groups[i] = 0;
            groups[5] = 0xFFFF;
        }
        for (int i = 0; i < 8; ++i) {
            address.bytes[2 * i] = static_cast<uint8_t>(groups[i] >> 8);
            address.bytes[2 * i + 1] = static_cast<uint8_t>(groups[i]);
        }
        const std::wstring canonical = FormatIPv6(address);

        // Where "::" may go: any run of zero groups, or nowhere.
        int gapStart = -1;
        int gapEnd = -1;
        const int start = static_cast<int>(random() % 8);
        if (groups[start] == 0 && random() % 4 != 0) {
            gapStart = start;
            gapEnd = start + 1;
            while (gapEnd < 8 && groups[gapEnd] == 0 && random() % 3 != 0) ++gapEnd;
        }
        const bool dotted = random() % 3 == 0 && (gapStart < 0 || gapEnd <= 6);
        const int last = dotted ? 6 : 8;
        std::wstring text;
        for (int i = 0; i < last; ++i) {
            if (i == gapStart) {
                text += L"::";
                i = gapEnd - 1;
                continue;
            }
            if (!text.empty() && text.back() != L':') text += L':';
            const wchar_t* set = digits[random() % 2];
            std::wstring group;
            for (uint16_t v = groups[i]; v != 0; v >>= 4) group.insert(group.begin(), set[v & 0xF]);
            if (group.empty()) group = L"0";
            text += std::wstring(random() % (5 - group.size()), L'0') + group;
        }
        if (dotted) {
            if (!text.empty() && text.back() != L':') text += L':';
            for (int i = 12; i < 16; ++i)
                text += std::to_wstring(address.bytes[i]) + (i < 15 ? L"." : L"");
        }
        if (random() % 5 == 0) text = L"[" + text + L"]";

        IPv6Address parsed;
        ASSERT_TRUE(ParseIPv6(text, parsed)) << Narrow(text);
        ASSERT_EQ(std::memcmp(parsed.bytes, address.bytes, 16), 0) << Narrow(text);
        std::wstring again;
        ASSERT_TRUE(CanonicalIPv6(text, again));
        ASSERT_EQ(again, canonical) << Narrow(text);
        IPv6Address back;
        ASSERT_TRUE(ParseIPv6(canonical, back)) << Narrow(canonical);
        ASSERT_EQ(std::memcmp(back.bytes, address.bytes, 16), 0) << Narrow(canonical);
    }
}

TEST(IPv6Text, ParsedBytesAndZone)
{
    const IPv6Address a = Parsed(L"2001:db8:102:304:506:708:90a:b0c");
    const uint8_t expected[16] = {0x20, 0x01, 0x0d, 0xb8, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    EXPECT_EQ(std::memcmp(a.bytes, expected, 16), 0);
    EXPECT_FALSE(a.zoned);
    const IPv6Address z = Parsed(L"[fe80::abcd%7]");
    EXPECT_TRUE(z.zoned);
    EXPECT_EQ(z.zone, 7u);
    EXPECT_EQ(z.bytes[0], 0xFE);
    EXPECT_EQ(z.bytes[15], 0xCD);
}

TEST(IPv6Text, NonGlobalRanges)
{
    struct Case {
        const wchar_t* text;
        bool nonGlobal;
    };
    const Case cases[] = {
        {L"::", true}, {L"::1", true}, {L"::2", false},
        {L"fe80::1", true}, {L"febf:ffff::1", true}, {L"fec0::1", false}, {L"fe7f::1", false},
        {L"fc00::1", true}, {L"fd00:18:3::2", true}, {L"fdff:ffff::1", true}, {L"fe00::1", false},
        {L"fbff::1", false},
        {L"2001:db8::1", true}, {L"2001:db8:ffff::1", true}, {L"2001:db9::1", false},
        {L"2001:da8::1", false},
        {L"3fff::1", true}, {L"3fff:fff:ffff::1", true}, {L"3fff:1000::1", false},
        {L"3ffe::1", false},
        {L"ff00::", true}, {L"ff02::1", true}, {L"ff0e::101", true}, {L"feff::1", false},
        {L"::ffff:10.1.2.3", true}, {L"::ffff:127.0.0.1", true}, {L"::ffff:169.254.9.9", true},
        {L"::ffff:172.16.0.1", true}, {L"::ffff:172.31.255.255", true},
        {L"::ffff:192.168.0.1", true},
        {L"::ffff:172.15.0.1", false}, {L"::ffff:172.32.0.1", false},
        {L"::ffff:8.8.8.8", false}, {L"::ffff:198.18.50.1", false}, {L"::ffff:169.253.1.1", false},
        {L"::10.1.2.3", false}, // IPv4-compatible, not mapped: an ordinary address
        {L"2408:8000::1", false}, {L"240e::1", false}, {L"2400:3200::1", false},
        {L"64:ff9b::808:808", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsNonGlobalIPv6(Parsed(c.text)), c.nonGlobal) << Narrow(c.text);
}

// Literals need no name service; a name that has IPv4 keeps resolving to it, as before.
TEST(ResolveTarget, LiteralsNamesAndWhatIsRefused)
{
    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    struct Case {
        const wchar_t* text;
        bool resolves;
        bool isIPv6;
        const wchar_t* shown; // canonical IPv6 text, or the IPv4 address in dotted form
    };
    const Case cases[] = {
        {L"::1", true, true, L"::1"},
        {L"[2001:DB8::0:1]", true, true, L"2001:db8::1"},
        {L"fe80::1%5", true, true, L"fe80::1%5"},
        {L"::ffff:198.18.3.2", true, true, L"::ffff:198.18.3.2"},
        {L"127.0.0.1", true, false, L"127.0.0.1"},
        {L"localhost", true, false, L"127.0.0.1"},
        // The platform might read these; the program does not.
        {L"2001:db8::1%5", false, false, nullptr},
        {L"[::1]:80", false, false, nullptr},
        {L"1:2", false, false, nullptr},
        {L"[127.0.0.1]", false, false, nullptr},
        {L"no..such..host", false, false, nullptr}, // refused before any server is asked
    };
    for (const Case& c : cases) {
        ResolvedTarget target;
        target.ipv4 = 0xDEADBEEF;
        EXPECT_EQ(ResolveTarget(c.text, target), c.resolves) << Narrow(c.text);
        if (!c.resolves) {
            EXPECT_EQ(target.ipv4, 0xDEADBEEF) << "output changed for " << Narrow(c.text);
            continue;
        }
        EXPECT_EQ(target.isIPv6, c.isIPv6) << Narrow(c.text);
        const std::wstring shown =
            target.isIPv6 ? FormatIPv6(target.ipv6) : FormatIPv4(ntohl(target.ipv4));
        EXPECT_EQ(shown, c.shown) << Narrow(c.text);
        // ResolveIPv4 keeps refusing every IPv6 literal.
        uint32_t v4 = 0;
        if (c.isIPv6) {
            EXPECT_FALSE(ResolveIPv4(c.text, v4)) << Narrow(c.text);
        }
    }
    WSACleanup();
}
