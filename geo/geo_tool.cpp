#include "geo/geo_tool.h"

#include "core/report.h"
#include "core/tools.h"
#include "geo/cache.h"
#include "geo/geo_text.h"
#include "geo/lookup.h"
#include "targets/targets.h"

#include <optional>
#include <string>

GeoFields SplitGeoLine(const std::wstring& line)
{
    // Lines composed by the lookup always hold two tabs; only an edited cache file holds fewer.
    GeoFields fields;
    size_t first = line.find(L'\t');
    if (first == std::wstring::npos) {
        fields.location = line;
        return fields;
    }
    fields.location = line.substr(0, first);
    size_t second = line.find(L'\t', first + 1);
    if (second == std::wstring::npos) {
        fields.isp = line.substr(first + 1);
        return fields;
    }
    fields.isp = line.substr(first + 1, second - first - 1);
    fields.asn = line.substr(second + 1);
    return fields;
}

std::wstring GeoProgressText(int done, size_t total)
{
    return L"归属地查询 " + std::to_wstring(done) + L"/" + std::to_wstring(total);
}

std::wstring GeoLookupTarget(const std::wstring& target)
{
    IPv6Address ipv6;
    if (ParseIPv6(target, ipv6)) return FormatIPv6(ipv6);
    uint32_t ipv4 = 0;
    if (ParseIPv4(target, ipv4) || IsPrivateAddress(target)) return target;
    // Names go to the service as typed, as they always have; only a name that has no IPv4
    // address but an IPv6 one is looked up by that address, which the service can answer.
    ResolvedTarget resolved;
    if (ResolveTarget(target, resolved) && resolved.isIPv6) return FormatIPv6(resolved.ipv6);
    return target;
}

std::wstring GeoShownTarget(const std::wstring& target)
{
    std::wstring canonical;
    return CanonicalIPv6(target, canonical) ? canonical : target;
}

void RunGeo(int tool, const std::vector<std::wstring>& targets)
{
    int done = 0;
    for (const std::wstring& target : targets) {
        if (StopFlags[tool].load()) break;
        // A stop also cuts the lookup in progress short: that address gets no row.
        const std::wstring looked = GeoLookupTarget(target);
        if (StopFlags[tool].load()) break;
        const std::optional<std::wstring> line = TryLookupGeo(looked, StopFlags[tool]);
        if (!line) break;
        GeoFields fields = SplitGeoLine(*line);
        PostRow(tool, ROW_APPEND,
                {GeoShownTarget(target), fields.location, fields.isp, fields.asn});
        ++done;
        PostStatus(tool, GeoProgressText(done, targets.size()));
    }
    SaveGeoCache();
}
