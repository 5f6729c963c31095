#include "geo/cache.h"
#include "geo/geo_text.h"
#include "geo/geo_tool.h"
#include "geo/lookup.h"
#include "tests/unit/temp_profile.h"

#include <winsock2.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

struct FieldCase {
    const wchar_t* reply;
    const wchar_t* key;
    const wchar_t* expected;
};

TEST(GeoText, ExtractJsonField)
{
    const FieldCase cases[] = {
        {L"{\"city\":\"深圳\"}", L"city", L"深圳"},
        {L"{\"city\": \"深圳\"}", L"city", L"深圳"},           // blank after the colon
        {L"{\"city\" :\"深圳\"}", L"city", L""},               // blank before it
        {L"{\"countryCode\":\"CN\",\"country\":\"中国\"}", L"country", L"中国"},
        {L"{\"countryCode\":\"CN\"}", L"country", L""},        // no match inside countryCode
        {L"{\"countryCode\":\"CN\",\"country\":\"中国\"}", L"countryCode", L"CN"},
        {L"{\"city\":\"\",\"isp\":\"电信\"}", L"city", L""},   // empty value
        {L"{\"city\":\"深圳\"}", L"isp", L""},                 // missing key
        {L"{\"asn\":4134,\"isp\":\"电信\"}", L"asn", L"isp"}, // whatever the next quotes hold
        {L"{\"asn\":4134}", L"asn", L""},
        {L"{\"city\":\"深圳", L"city", L""},                   // unterminated
        {L"", L"city", L""},
    };
    for (const FieldCase& c : cases)
        EXPECT_EQ(ExtractJsonField(c.reply, c.key), c.expected) << c.reply << L" / " << c.key;
}

struct LineCase {
    const wchar_t* reply;
    const wchar_t* expected;
};

TEST(GeoText, ComposeGeoLine)
{
    const LineCase cases[] = {
        {L"{\"countryCode\":\"CN\",\"country\":\"中国\",\"province\":\"广东\",\"city\":\"深圳\",\"isp\":\"电信\",\"asn\":\"4134\"}",
         L"中国 广东 深圳\t电信\tAS4134"},
        {L"{\"countryCode\":\"CN\",\"country\":\"中国\",\"province\":\"广东\",\"city\":\"广东\",\"isp\":\"电信\",\"asn\":\"AS4134\"}",
         L"中国 广东\t电信\tAS4134"},
        // China recognised by the name alone; province equal to the country is left out.
        {L"{\"country\":\"中国香港\",\"province\":\"中国香港\",\"city\":\"九龙\"}", L"中国香港 九龙\t\t"},
        {L"{\"countryCode\":\"cn\",\"country\":\"美国\",\"province\":\"加州\",\"city\":\"洛杉矶\"}", L"美国 洛杉矶\t\t"},
        {L"{\"countryCode\":\"US\",\"country\":\"美国\",\"province\":\"加州\",\"city\":\"洛杉矶\",\"isp\":\"X\",\"asn\":\"AS15169\"}",
         L"美国 洛杉矶\tX\tAS15169"},
        {L"{\"countryCode\":\"US\",\"country\":\"美国\",\"province\":\"加州\",\"city\":\"\"}", L"美国 加州\t\t"},
        {L"{\"countryCode\":\"SG\",\"country\":\"新加坡\",\"province\":\"新加坡\",\"city\":\"新加坡\"}", L"新加坡\t\t"},
        {L"{\"countryCode\":\"JP\",\"country\":\"日本\",\"province\":\"东京\",\"city\":\"东京\"}", L"日本 东京\t\t"},
        {L"{\"isp\":\"某网络\",\"asn\":\"64500\"}", L"未知\t某网络\tAS64500"},
        {L"<html>502 Bad Gateway</html>", L"未知\t\t"},
        // Control characters inside values never add fields or lines.
        {L"{\"country\":\"日本\t\",\"city\":\"东\r\n京\",\"isp\":\"a\tb\x1F\x7F\",\"asn\":\"\t4134\"}", L"日本 东京\tab\tAS4134"},
    };
    for (const LineCase& c : cases) EXPECT_EQ(ComposeGeoLine(c.reply), c.expected) << c.reply;
}

TEST(GeoText, PrivateAddresses)
{
    const wchar_t* privateOnes[] = {L"10.1.2.3",   L"192.168.0.1",  L"127.0.0.1",      L"169.254.9.9",
                                    L"172.16.0.1", L"172.25.3.4",   L"172.31.255.255", L"10."};
    const wchar_t* publicOnes[] = {L"172.15.0.1", L"172.32.0.1", L"172.2.3.4",   L"172.200.1.1", L"110.1.2.3",
                                   L"172.16",     L"192.169.0.1", L"1.10.0.1",   L"8.8.8.8",     L"example.com"};
    for (const wchar_t* a : privateOnes) EXPECT_TRUE(IsPrivateAddress(a)) << a;
    for (const wchar_t* a : publicOnes) EXPECT_FALSE(IsPrivateAddress(a)) << a;
    // Private addresses are answered without the store or the service.
    EXPECT_EQ(LookupGeo(L"172.20.1.1"), L"内网\t\t");
}

// IPv6 literals in any spelling are judged by their address, not by how they begin.
TEST(GeoText, PrivateIPv6Addresses)
{
    const wchar_t* privateOnes[] = {
        L"::", L"::1", L"[::1]", L"0:0::0:1", L"fe80::1%3", L"[FE80::1]", L"fd00:18:3::2",
        L"FC00::", L"2001:DB8::5", L"3fff::1", L"ff02::1", L"::ffff:10.0.0.1",
        L"::ffff:192.168.1.1", L"::ffff:c0a8:101", L"::FFFF:127.0.0.1"};
    const wchar_t* publicOnes[] = {
        L"2408:8000::1", L"240e::1", L"[2400:3200::1]", L"::ffff:8.8.8.8", L"::ffff:198.18.50.1",
        L"2001:db9::1", L"::10.0.0.1",
        // Not an address at all: judged as text, as before.
        L"fd00::1::2", L"fe80::1%eth0"};
    for (const wchar_t* a : privateOnes) {
        EXPECT_TRUE(IsPrivateAddress(a)) << a;
        EXPECT_EQ(LookupGeo(a), L"内网\t\t") << a;
    }
    for (const wchar_t* a : publicOnes) EXPECT_FALSE(IsPrivateAddress(a)) << a;
}

TEST(GeoText, KeysTargetsAndQueryPathsOfIPv6)
{
    const LineCase keys[] = {
        {L"2408:8000:0:0:0:0:0:1", L"2408:8000::1"},
        {L"[2408:8000::1]", L"2408:8000::1"},
        {L"::FFFF:0808:0808", L"::ffff:8.8.8.8"},
        {L"fe80::0:1%3", L"fe80::1%3"},
        {L"8.8.8.8", L"8.8.8.8"},
        {L"example.com", L"example.com"},
        {L"2408::1::2", L"2408::1::2"}, // not an address: stays as typed
    };
    for (const LineCase& c : keys) {
        EXPECT_EQ(GeoKey(c.reply), c.expected) << c.reply;
        EXPECT_EQ(GeoShownTarget(c.reply), c.expected) << c.reply;
    }
    // The zone's "%" is the one character of an address text that a query must encode.
    EXPECT_EQ(GeoQueryPath(GeoKey(L"[2408:8000:0::1]")), L"/ipdb?ip=2408:8000::1");
    EXPECT_EQ(GeoQueryPath(GeoKey(L"FE80::1%12")), L"/ipdb?ip=fe80::1%2512");
    EXPECT_EQ(GeoQueryPath(GeoKey(L"::ffff:198.18.50.1")), L"/ipdb?ip=::ffff:198.18.50.1");

    WSADATA wsa;
    ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &wsa), 0);
    const LineCase looked[] = {
        {L"2408:8000:0::1", L"2408:8000::1"},
        {L"[::ffff:c612:3201]", L"::ffff:198.18.50.1"},
        {L"198.18.50.1", L"198.18.50.1"},
        {L"10.1.2.3", L"10.1.2.3"},
        // A name with an IPv4 address goes to the service as typed, as before.
        {L"localhost", L"localhost"},
        {L"no..such..host", L"no..such..host"},
        {L"198.18.0.0/19", L"198.18.0.0/19"},
    };
    for (const LineCase& c : looked) EXPECT_EQ(GeoLookupTarget(c.reply), c.expected) << c.reply;
    WSACleanup();
}

TEST(GeoText, PercentEncodeAddress)
{
    const LineCase cases[] = {
        {L"8.8.8.8", L"8.8.8.8"},
        {L"ipdb.ziduruvoz-test_1~x", L"ipdb.ziduruvoz-test_1~x"},
        {L"2001:db8::1", L"2001:db8::1"},
        {L"1.2.3.4&x=1 #", L"1.2.3.4%26x%3D1%20%23"},
        {L"a/b?c%", L"a%2Fb%3Fc%25"},
        {L"深圳", L"%E6%B7%B1%E5%9C%B3"},
        {L"é", L"%C3%A9"},
        {L"\U0001F600", L"%F0%9F%98%80"},
        {L"", L""},
    };
    for (const LineCase& c : cases) EXPECT_EQ(PercentEncodeAddress(c.reply), c.expected) << c.reply;
    EXPECT_EQ(GeoQueryPath(L"1.2.3.4"), L"/ipdb?ip=1.2.3.4");
}

TEST(GeoText, StripControlChars)
{
    const LineCase cases[] = {
        {L"中国\t广东\r\n", L"中国广东"},
        {L"a\x1F" L"b\x7F" L"c", L"abc"},
        {L"\x01\x00", L""},
        {L" 空 格 ~\x80", L" 空 格 ~\x80"},
    };
    for (const LineCase& c : cases) EXPECT_EQ(StripControlChars(c.reply), c.expected);
    EXPECT_EQ(StripControlChars(std::wstring(L"a\0b", 3)), L"ab");
}

struct SplitCase {
    const wchar_t* line;
    const wchar_t* location;
    const wchar_t* isp;
    const wchar_t* asn;
};

TEST(GeoText, SplitGeoLine)
{
    const SplitCase cases[] = {
        {L"中国 广东 深圳\t电信\tAS4134", L"中国 广东 深圳", L"电信", L"AS4134"},
        {L"内网\t\t", L"内网", L"", L""},
        {L"未知\t\tAS1", L"未知", L"", L"AS1"},
        {L"only", L"only", L"", L""},
        {L"loc\tisp", L"loc", L"isp", L""},
        {L"a\tb\tc\td", L"a", L"b", L"c\td"},
        {L"", L"", L"", L""},
    };
    for (const SplitCase& c : cases) {
        GeoFields f = SplitGeoLine(c.line);
        EXPECT_EQ(f.location, c.location) << c.line;
        EXPECT_EQ(f.isp, c.isp) << c.line;
        EXPECT_EQ(f.asn, c.asn) << c.line;
    }
    EXPECT_EQ(GeoProgressText(3, 10), L"归属地查询 3/10");
}

// MTR gives up the lookups of a run once one has failed: only addresses without a line of their
// own become failed, and only a failed address without a cached line reads as failed.
using GeoStore = TempProfileTest;

TEST_F(GeoStore, GivingUpMarksOnlyAddressesWithoutALine)
{
    struct Case {
        const wchar_t* address;
        const wchar_t* cached; // nullptr: no cache entry
        bool failedBefore;
        bool failedAfter;
    };
    const Case cases[] = {
        {L"198.18.202.1", nullptr, false, true},
        {L"198.18.202.2", nullptr, true, true},
        {L"198.18.202.3", L"荷兰\t\t", false, false},
        // Failed once, answered since (a line was cached): no longer failed.
        {L"198.18.202.4", L"荷兰\t\t", true, false},
        {L"10.1.2.3", nullptr, false, false},
        {L"192.168.0.1", nullptr, false, false},
    };
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        for (const Case& c : cases) {
            if (c.cached) GeoCache[c.address] = c.cached;
            if (c.failedBefore) GeoFailedSet.insert(c.address);
        }
    }
    for (const Case& c : cases) {
        EXPECT_EQ(GeoLookupFailed(c.address), c.failedBefore && !c.cached) << c.address;
        GiveUpGeoLookup(c.address);
        EXPECT_EQ(GeoLookupFailed(c.address), c.failedAfter) << c.address;
        std::lock_guard<std::mutex> lock(GeoMutex);
        EXPECT_EQ(GeoCache.count(c.address), c.cached ? 1u : 0u) << c.address;
        EXPECT_EQ(GeoFailedSet.count(c.address) > 0, c.failedBefore || c.failedAfter) << c.address;
    }
}

} // namespace

// A cache file of the IPv4-only version, with IPv6 lines of this one added: every entry loads,
// every spelling of a cached IPv6 address is answered from its one entry without a query (the
// service host does not resolve here, so a query would fail), and a save writes the same lines.
TEST_F(GeoStore, MixedKeysRoundTripThroughTheFile)
{
    const std::string file = "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\r\n"
                             "2408:8000::1\t中国 北京\t联通\tAS4837\r\n"
                             "240e::1\t中国\t电信\tAS4134\r\n"
                             "8.8.8.8\t美国\t谷歌\tAS15169\r\n"
                             "::ffff:8.8.4.4\t美国\t谷歌\tAS15169\r\n"
                             "example.com\t美国\t\t\r\n";
    std::filesystem::create_directories(profile / L".ziduruvoz");
    {
        std::ofstream out(CacheFile(), std::ios::binary);
        out << file;
    }
    LoadGeoCache();
    const LineCase answers[] = {
        {L"1.1.1.1", L"澳大利亚\tCloudflare\tAS13335"},
        {L"8.8.8.8", L"美国\t谷歌\tAS15169"},
        {L"example.com", L"美国\t\t"},
        {L"2408:8000::1", L"中国 北京\t联通\tAS4837"},
        {L"2408:8000:0:0:0:0:0:1", L"中国 北京\t联通\tAS4837"},
        {L"[2408:8000:0000::0001]", L"中国 北京\t联通\tAS4837"},
        {L"240E:0::1", L"中国\t电信\tAS4134"},
        {L"::ffff:0808:0404", L"美国\t谷歌\tAS15169"},
    };
    for (const LineCase& c : answers) EXPECT_EQ(LookupGeo(c.reply), c.expected) << c.reply;
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        EXPECT_EQ(GeoCache.size(), 6u);
        EXPECT_TRUE(GeoFailedSet.empty());
    }
    SaveGeoCache();
    std::ifstream in(CacheFile(), std::ios::binary);
    const std::string saved((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Code unit order: "2" < "8" < ":" < "e".
    EXPECT_EQ(saved, "1.1.1.1\t澳大利亚\tCloudflare\tAS13335\r\n"
                     "2408:8000::1\t中国 北京\t联通\tAS4837\r\n"
                     "240e::1\t中国\t电信\tAS4134\r\n"
                     "8.8.8.8\t美国\t谷歌\tAS15169\r\n"
                     "::ffff:8.8.4.4\t美国\t谷歌\tAS15169\r\n"
                     "example.com\t美国\t\t\r\n");
}
