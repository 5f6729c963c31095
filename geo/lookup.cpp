/*
 * Turns an address into a tab-separated location, ISP and AS line. Private addresses get a fixed
 * line; others come from GeoCache or from a service query whose JSON reply is composed into a
 * line. GeoMutex guards GeoCache and GeoFailedSet, and each query's outcome either stores the line
 * and clears the failure mark or sets that mark.
 */
#include "geo/lookup.h"

#include "geo/cache.h"
#include "geo/geo_text.h"
#include "targets/ipv6.h"

const wchar_t* const GEO_SERVICE_HOST = L"ipdb.ziduruvoz.com";

namespace {

// Both fixed lines carry two tabs, so splitting them yields empty ISP and AS fields.
const wchar_t* const PRIVATE_LINE = L"内网\t\t";
const wchar_t* const FAILED_LINE = L"查询失败\t\t";

bool StartsWith(const std::wstring& text, const std::wstring& prefix)
{
    return text.compare(0, prefix.size(), prefix) == 0;
}

// 172.16. to 172.31.: the second number is read as typed, so 172.016. does not count.
bool IsPrivate172(const std::wstring& address)
{
    if (!StartsWith(address, L"172.") || address.size() < 7) return false;
    wchar_t tens = address[4];
    wchar_t units = address[5];
    if (address[6] != L'.') return false;
    if (tens == L'1') return units >= L'6' && units <= L'9';
    if (tens == L'2') return units >= L'0' && units <= L'9';
    if (tens == L'3') return units == L'0' || units == L'1';
    return false;
}

std::wstring Field(const std::wstring& reply, const wchar_t* key)
{
    return StripControlChars(ExtractJsonField(reply, key));
}

} // namespace

std::wstring ExtractJsonField(const std::wstring& reply, const std::wstring& key)
{
    // The closing quote and colon keep "country" from matching inside "countryCode". Nothing is
    // unescaped, and any missing piece gives an empty string.
    std::wstring pattern = L"\"" + key + L"\":";
    size_t at = reply.find(pattern);
    if (at == std::wstring::npos) return {};
    size_t open = reply.find(L'"', at + pattern.size());
    if (open == std::wstring::npos) return {};
    size_t close = reply.find(L'"', open + 1);
    if (close == std::wstring::npos) return {};
    return reply.substr(open + 1, close - open - 1);
}

std::wstring StripControlChars(const std::wstring& text)
{
    std::wstring kept;
    kept.reserve(text.size());
    for (wchar_t c : text)
        if (c > 0x1F && c != 0x7F) kept += c;
    return kept;
}

bool IsPrivateAddress(const std::wstring& address)
{
    IPv6Address ipv6;
    if (ParseIPv6(address, ipv6)) return IsNonGlobalIPv6(ipv6);
    static const wchar_t* const prefixes[] = {L"10.", L"192.168.", L"127.", L"169.254."};
    for (const wchar_t* prefix : prefixes)
        if (StartsWith(address, prefix)) return true;
    return IsPrivate172(address);
}

std::wstring ComposeGeoLine(const std::wstring& reply)
{
    std::wstring code = Field(reply, L"countryCode");
    std::wstring country = Field(reply, L"country");
    std::wstring province = Field(reply, L"province");
    std::wstring city = Field(reply, L"city");

    std::wstring location = country;
    // For China each part is appended only when it differs from those before, as in country,
    // province and city. Elsewhere at most one of city or province follows the country.
    bool china = code == L"CN" || country.find(L"中国") != std::wstring::npos;
    if (china) {
        if (!province.empty() && province != country) location += L" " + province;
        if (!city.empty() && city != province && city != country) location += L" " + city;
    } else if (!city.empty() && city != province) {
        location += L" " + city;
    } else if (!province.empty() && province != country) {
        location += L" " + province;
    }

    std::wstring isp = Field(reply, L"isp");
    std::wstring asn = Field(reply, L"asn");
    // A bare number such as 12345 becomes AS12345.
    if (!asn.empty() && !StartsWith(asn, L"AS")) asn = L"AS" + asn;

    return (location.empty() ? std::wstring(L"未知") : location) + L"\t" + isp + L"\t" + asn;
}

std::wstring GeoKey(const std::wstring& address)
{
    std::wstring canonical;
    return CanonicalIPv6(address, canonical) ? canonical : address;
}

std::optional<std::wstring> TryLookupGeo(const std::wstring& typed, const std::atomic<bool>& stop)
{
    if (IsPrivateAddress(typed)) return PRIVATE_LINE;
    // Every spelling of an IPv6 address shares one entry, and the service gets that text too.
    const std::wstring address = GeoKey(typed);

    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        auto found = GeoCache.find(address);
        if (found != GeoCache.end()) return found->second;
    }

    // The lock is never held across a query: MTR may look up the same address meanwhile, and
    // the later store simply wins.
    std::wstring reply;
    // An empty answer counts as a failure, and only a failed first query leads to the second one.
    // A cut query at either step returns nullopt and leaves the cache untouched.
    GeoQueryEnd end = QueryGeoService(address, true, stop, reply);
    if (end == GeoQueryEnd::Answered && reply.empty()) end = GeoQueryEnd::Failed;
    if (end == GeoQueryEnd::Failed) end = QueryGeoService(address, false, stop, reply);
    if (end == GeoQueryEnd::Cut) return std::nullopt;

    // The address is marked failed but not cached, so the next lookup asks the service again.
    if (end == GeoQueryEnd::Failed || reply.empty()) {
        std::lock_guard<std::mutex> lock(GeoMutex);
        GeoFailedSet.insert(address);
        return FAILED_LINE;
    }

    std::wstring line = ComposeGeoLine(reply);
    std::lock_guard<std::mutex> lock(GeoMutex);
    GeoCache[address] = line;
    GeoFailedSet.erase(address);
    return line;
}

std::wstring LookupGeo(const std::wstring& address)
{
    // The flag is never set, for callers that have no way to stop a lookup.
    static const std::atomic<bool> never{false};
    return *TryLookupGeo(address, never);
}

bool GeoLookupFailed(const std::wstring& typed)
{
    const std::wstring address = GeoKey(typed);
    std::lock_guard<std::mutex> lock(GeoMutex);
    // A cached answer wins over a failure mark.
    return GeoFailedSet.count(address) > 0 && GeoCache.count(address) == 0;
}

void GiveUpGeoLookup(const std::wstring& typed)
{
    // Private addresses and cached addresses are never marked failed.
    if (IsPrivateAddress(typed)) return;
    const std::wstring address = GeoKey(typed);
    std::lock_guard<std::mutex> lock(GeoMutex);
    if (GeoCache.count(address) == 0) GeoFailedSet.insert(address);
}
