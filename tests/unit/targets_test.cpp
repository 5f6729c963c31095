/*
 * Tests how typed target text becomes a list of IPv4 entries: BuildTargetList splits it into
 * tokens and expands blocks and dashed ranges in place, ExpandTarget yields consecutive addresses,
 * ParseIPv4 and FormatIPv4 convert dotted text to and from host order, and ResolveIPv4 gives a
 * name's address in network order. A global environment starts Winsock once before any test and
 * stops it after all of them.
 */
#include "targets/targets.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Name resolution and, on some Windows versions, the address conversions need Winsock started,
// which the program does in its entry point.
class WinsockEnvironment : public ::testing::Environment {
public:
    // Runs once before any test, so every test below finds Winsock started; a nonzero result is
    // reported as a failure.
    void SetUp() override
    {
        WSADATA wsa;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    }
    void TearDown() override { WSACleanup(); }
};

// Initialising this namespace-scope constant registers the environment before RUN_ALL_TESTS runs;
// gtest takes ownership of the object.
const ::testing::Environment* const Winsock = ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text) {
        if (c >= 0x20 && c < 0x7F)
            out += static_cast<char>(c);
        else
            out += "\\u" + std::to_string(static_cast<unsigned>(c));
    }
    return out;
}

} // namespace

// Runs of separators give no empty entries, so text of separators alone is an empty list, yet a
// repeated address stays twice; U+FF0C and U+FF1B count beside space, tab, CR, LF, comma and
// semicolon, but U+3000, U+00A0, VT and FF do not.
TEST(BuildTargetList, SplitsAtTheEightSeparatorsOnly)
{
    struct Case {
        const wchar_t* text;
        std::vector<std::wstring> entries;
    };
    const Case cases[] = {
        {L"10.0.0.1,10.0.0.2\xFF1Brouter1", {L"10.0.0.1", L"10.0.0.2", L"router1"}},
        {L"a\tb\nc\rd e,f;g\xFF0Ch\xFF1Bi", {L"a", L"b", L"c", L"d", L"e", L"f", L"g", L"h", L"i"}},
        {L" ,;\t\r\n\xFF0C\xFF1B \r\n\t", {}},
        {L"", {}},
        {L"10.0.0.1,,10.0.0.1", {L"10.0.0.1", L"10.0.0.1"}},
        {L"\r\n  first\r\n", {L"first"}},
        // Other blanks and control characters belong to the token.
        {L"a\x3000" L"b\x00A0" L"c\x000B" L"d\x000C" L"e\x3001" L"f", {L"a\x3000" L"b\x00A0" L"c\x000B" L"d\x000C" L"e\x3001" L"f"}},
        // Expanded entries take the token's place, between its neighbours.
        {L"gw 10.1.2.3/31;host", {L"gw", L"10.1.2.2", L"10.1.2.3", L"host"}},
        {L"b.example,10.0.0.9-10\xFF0C" L"a.example", {L"b.example", L"10.0.0.9", L"10.0.0.10", L"a.example"}},
    };
    for (const Case& c : cases) EXPECT_EQ(BuildTargetList(c.text), c.entries) << Narrow(c.text);
}

TEST(ExpandTarget, BlocksAndRanges)
{
    // count 1 with first == token means the token stays as typed.
    struct Case {
        const wchar_t* token;
        size_t count;
        const wchar_t* first;
        const wchar_t* last;
    };
    const Case cases[] = {
        // Blocks: the base need not be the first address; network and broadcast included.
        {L"192.168.1.77/24", 256, L"192.168.1.0", L"192.168.1.255"},
        {L"10.1.2.3/32", 1, L"10.1.2.3", L"10.1.2.3"},
        {L"10.1.2.3/31", 2, L"10.1.2.2", L"10.1.2.3"},
        {L"10.0.0.0/20", 4096, L"10.0.0.0", L"10.0.15.255"},
        {L"10.0.37.200/20", 4096, L"10.0.32.0", L"10.0.47.255"},
        {L"255.255.255.255/32", 1, L"255.255.255.255", L"255.255.255.255"},
        {L"255.255.250.1/20", 4096, L"255.255.240.0", L"255.255.255.255"},
        {L"10.0.0.0/19", 1, L"10.0.0.0/19", L"10.0.0.0/19"},
        {L"10.0.0.0/33", 1, L"10.0.0.0/33", L"10.0.0.0/33"},
        {L"10.0.0.0/", 1, L"10.0.0.0/", L"10.0.0.0/"},
        {L"10.0.0.0/0", 1, L"10.0.0.0/0", L"10.0.0.0/0"},
        {L"10.0.0.0/-24", 1, L"10.0.0.0/-24", L"10.0.0.0/-24"},
        {L"host/24", 1, L"host/24", L"host/24"},
        {L"10.0.0/24", 1, L"10.0.0/24", L"10.0.0/24"},
        // The prefix is read as a leading number, after the first "/".
        {L"10.9.8.7/30abc", 4, L"10.9.8.4", L"10.9.8.7"},
        {L"10.9.8.7/+30", 4, L"10.9.8.4", L"10.9.8.7"},
        {L"10.9.8.7/30/8", 4, L"10.9.8.4", L"10.9.8.7"},
        // The block test comes first.
        {L"10.0.0.1-3/30", 1, L"10.0.0.1-3/30", L"10.0.0.1-3/30"},
        {L"10.0.0.1/30-5", 4, L"10.0.0.0", L"10.0.0.3"},

        // Ranges with a short end: the end replaces the start's last part.
        {L"192.168.0.1-254", 254, L"192.168.0.1", L"192.168.0.254"},
        {L"192.168.0.1-1", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"255.255.255.254-255", 2, L"255.255.255.254", L"255.255.255.255"},
        {L"192.168.0.10-5", 1, L"192.168.0.10-5", L"192.168.0.10-5"},
        {L"192.168.0.1-0", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1-abc", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1-300", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1-", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1--5", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1-5x", 1, L"192.168.0.1", L"192.168.0.1"},
        {L"192.168.0.1-1.5", 1, L"192.168.0.1", L"192.168.0.1"},
        // Split at the first "-": "7-9" is no address and 10.0.0.7-9 neither.
        {L"10.0.0.5-7-9", 1, L"10.0.0.5", L"10.0.0.5"},
        // Ranges with a full end.
        {L"10.0.0.0-10.0.15.255", 4096, L"10.0.0.0", L"10.0.15.255"},
        {L"10.0.0.0-10.0.16.0", 1, L"10.0.0.0-10.0.16.0", L"10.0.0.0-10.0.16.0"},
        {L"10.0.0.250-10.0.1.5", 12, L"10.0.0.250", L"10.0.1.5"},
        {L"10.0.0.1-0.0.1.0", 1, L"10.0.0.1-0.0.1.0", L"10.0.0.1-0.0.1.0"},
        {L"255.255.255.254-255.255.255.255", 2, L"255.255.255.254", L"255.255.255.255"},
        {L"255.255.240.0-255.255.255.255", 4096, L"255.255.240.0", L"255.255.255.255"},
        {L"0.0.0.0-255.255.255.255", 1, L"0.0.0.0-255.255.255.255", L"0.0.0.0-255.255.255.255"},
        // Not a range: the start text must be an address.
        {L"my-router", 1, L"my-router", L"my-router"},
        {L"-5", 1, L"-5", L"-5"},
        {L"\xFF11\xFF10.0.0.1-3", 1, L"\xFF11\xFF10.0.0.1-3", L"\xFF11\xFF10.0.0.1-3"},
        {L"router1", 1, L"router1", L"router1"},
        {L"10.0.0.1", 1, L"10.0.0.1", L"10.0.0.1"},
    };
    for (const Case& c : cases) {
        const std::vector<std::wstring> entries = ExpandTarget(c.token);
        // ASSERT_EQ leaves the test on a size mismatch, so front() and back() are reached only
        // with the expected count, at least one.
        ASSERT_EQ(entries.size(), c.count) << Narrow(c.token);
        EXPECT_EQ(entries.front(), c.first) << Narrow(c.token);
        EXPECT_EQ(entries.back(), c.last) << Narrow(c.token);
        // Every address once, ascending by one.
        for (size_t i = 1; i < entries.size(); ++i) {
            uint32_t previous = 0;
            uint32_t current = 0;
            ASSERT_TRUE(ParseIPv4(entries[i - 1], previous)) << Narrow(c.token) << " #" << i;
            ASSERT_TRUE(ParseIPv4(entries[i], current)) << Narrow(c.token) << " #" << i;
            ASSERT_EQ(current, previous + 1) << Narrow(c.token) << " #" << i;
        }
    }
}

TEST(ParseIPv4, DottedDecimalOnlyAndOutputKeptOnFailure)
{
    struct Case {
        std::wstring text;
        bool ok;
        uint32_t value;
    };
    const Case cases[] = {
        {L"0.0.0.0", true, 0},
        {L"255.255.255.255", true, 0xFFFFFFFFu},
        {L"192.168.1.2", true, 0xC0A80102u},
        {L"10.0.0.1", true, 0x0A000001u},
        {L"1.2.3", false, 0},
        {L"1.2.3.4.5", false, 0},
        {L"256.1.1.1", false, 0},
        {L"1.2.3.-4", false, 0},
        {L"", false, 0},
        {L" 1.2.3.4", false, 0},
        {L"1.2.3.4 ", false, 0},
        {L"1.2.3.4/24", false, 0},
        {L"localhost", false, 0},
        {L"\xFF11.\xFF12.\xFF13.\xFF14", false, 0},
        // Conversion stops at the first NUL, as for any C string.
        {std::wstring(L"1.2.3.4\0junk", 12), true, 0x01020304u},
    };
    for (const Case& c : cases) {
        // A sentinel that any write would change, so a failure that touched the output is caught.
        uint32_t value = 0xDEADBEEFu;
        EXPECT_EQ(ParseIPv4(c.text, value), c.ok) << Narrow(c.text);
        EXPECT_EQ(value, c.ok ? c.value : 0xDEADBEEFu) << Narrow(c.text);
    }
}

TEST(ParseIPv4, TextBeyond63BytesOfUtf8IsNoAddressAndStaysAsTyped)
{
    // 22 code units, 66 bytes of UTF-8.
    const std::wstring wide(22, L'\xFF11');
    // Each text is over 63 bytes of UTF-8: 64 digits, 300 dots, and 22 code units of three bytes
    // each.
    const std::wstring texts[] = {std::wstring(64, L'1'), std::wstring(300, L'.'), wide};
    for (const std::wstring& text : texts) {
        uint32_t value = 0xDEADBEEFu;
        EXPECT_FALSE(ParseIPv4(text, value)) << Narrow(text);
        EXPECT_EQ(value, 0xDEADBEEFu) << Narrow(text);
        // With -5 appended the token reads as a range whose start is no address, so ExpandTarget
        // must return it as its only entry.
        const std::wstring token = text + L"-5";
        EXPECT_EQ(ExpandTarget(token), std::vector<std::wstring>{token}) << Narrow(text);
    }
}

TEST(FormatIPv4, DottedDecimalInHostOrder)
{
    struct Case {
        uint32_t value;
        const wchar_t* text;
    };
    const Case cases[] = {
        {0, L"0.0.0.0"},
        {0xFFFFFFFFu, L"255.255.255.255"},
        {0xC0A80102u, L"192.168.1.2"},
        {0x0A000001u, L"10.0.0.1"},
        {0x7F000001u, L"127.0.0.1"},
        {0x01020304u, L"1.2.3.4"},
    };
    // Parsing the text back must give the same value, so both functions agree on byte order.
    for (const Case& c : cases) {
        EXPECT_EQ(FormatIPv4(c.value), c.text) << c.value;
        uint32_t back = 0;
        EXPECT_TRUE(ParseIPv4(c.text, back));
        EXPECT_EQ(back, c.value);
    }
}

TEST(ResolveIPv4, LiteralsAndLocalNamesInNetworkOrder)
{
    struct Case {
        const wchar_t* text;
        unsigned char bytes[4];
    };
    const Case cases[] = {
        {L"127.0.0.1", {127, 0, 0, 1}},
        {L"127.1.2.3", {127, 1, 2, 3}},
        {L"198.18.0.1", {198, 18, 0, 1}},
        {L"localhost", {127, 0, 0, 1}},
    };
    for (const Case& c : cases) {
        uint32_t address = 0;
        ASSERT_TRUE(ResolveIPv4(c.text, address)) << Narrow(c.text);
        // Network order: the first octet comes first in memory.
        unsigned char bytes[4];
        // Copying the bytes out reads them in memory order whatever the host's byte order.
        std::memcpy(bytes, &address, sizeof bytes);
        for (int i = 0; i < 4; ++i) EXPECT_EQ(bytes[i], c.bytes[i]) << Narrow(c.text) << " byte " << i;
    }
}

TEST(ResolveIPv4, FailureLeavesOutputUnchanged)
{
    // Names that the resolver refuses before it would ask any server: an empty label, a label
    // over 63 characters.
    const std::wstring cases[] = {
        L"a..b",
        L"no..such..host",
        std::wstring(64, L'x') + L".example",
    };
    for (const std::wstring& text : cases) {
        uint32_t address = 0xDEADBEEFu;
        EXPECT_FALSE(ResolveIPv4(text, address)) << Narrow(text);
        EXPECT_EQ(address, 0xDEADBEEFu) << Narrow(text);
    }
}
