#include "probes/mtr.h"
#include "probes/echo.h"
#include "probes/mtr_text.h"

#include "core/report.h"
#include "core/tools.h"
#include "geo/cache.h"
#include "geo/lookup.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>

namespace {

constexpr int MAX_TTL = 30;
constexpr int DISCOVERY_ATTEMPTS = 3;
constexpr DWORD ECHO_TIMEOUT_MS = 1500;
constexpr DWORD ATTEMPT_PAUSE_MS = 150;
constexpr DWORD TTL_PAUSE_MS = 60;

void CountAnswer(MtrHop& hop, const EchoResult& echo)
{
    ++hop.received;
    if (echo.rttMs < 0) return;
    hop.best = std::min(hop.best, echo.rttMs);
    hop.worst = std::max(hop.worst, echo.rttMs);
    hop.sum += echo.rttMs;
    hop.last = echo.rttMs;
}

std::wstring TimeCell(bool known, double ms)
{
    return known ? FormatMs(ms) : L"-";
}

std::wstring HopGeoCell(const std::wstring& address)
{
    if (address.empty()) return {};
    std::wstring line;
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        auto found = GeoCache.find(address);
        if (found != GeoCache.end() && !found->second.empty())
            line = found->second;
        else
            return GeoFailedSet.count(address) > 0 ? L"查询失败" : L"";
    }
    return GeoCellText(line);
}

bool Stopped(int tool)
{
    return StopFlags[tool].load();
}

// The hops are looked up one after another, and the failed set is consulted before each: once an
// address of this run is in it, the service is taken to be away and the remaining hops join the
// set without a query, so that a dead or silent service costs one wait per run, not one per hop.
// The next run asks again. A stop cuts the lookup in progress short.
void LookUpHops(int tool, const std::vector<MtrHop>& hops)
{
    const std::wstring* lastAsked = nullptr;
    for (const MtrHop& hop : hops) {
        if (Stopped(tool)) return;
        if (hop.address.empty()) continue;
        if (lastAsked != nullptr && GeoLookupFailed(*lastAsked)) {
            GiveUpGeoLookup(hop.address);
            continue;
        }
        if (!TryLookupGeo(hop.address, StopFlags[tool])) return;
        lastAsked = &hop.address;
    }
}

} // namespace

int HopLossPercent(int sent, int received)
{
    if (sent <= 0) return 0;
    return static_cast<int>(static_cast<double>(sent - received) * 100.0 / static_cast<double>(sent) + 0.5);
}

bool CountDiscoveryEcho(MtrHop& hop, const EchoResult& echo)
{
    ++hop.sent;
    if (!echo.replied) return false;
    CountAnswer(hop, echo);
    if (!echo.fromAddr.empty()) hop.address = echo.fromAddr;
    if (echo.outcome == EchoOutcome::Answered) {
        hop.target = true;
        // An echo reply that names no sender still marks the end of the path.
        if (hop.address.empty()) hop.address = L"目标";
    }
    return true;
}

bool CountRoundEcho(MtrHop& hop, const EchoResult& echo)
{
    ++hop.sent;
    if (!echo.replied) return !hop.address.empty();
    CountAnswer(hop, echo);
    if (!hop.address.empty()) return true;
    // A hop that was silent in discovery takes the first sender that answers it, for good.
    if (echo.fromAddr.empty()) return false;
    hop.address = echo.fromAddr;
    return true;
}

std::wstring GeoCellText(const std::wstring& line)
{
    // Lines made by the lookup always have two tabs; any other line shows its missing fields empty.
    const size_t firstTab = line.find(L'\t');
    const size_t secondTab = firstTab == std::wstring::npos ? std::wstring::npos : line.find(L'\t', firstTab + 1);
    const std::wstring location = line.substr(0, firstTab);
    const std::wstring isp = firstTab == std::wstring::npos ? L"" : line.substr(firstTab + 1, secondTab - firstTab - 1);
    const std::wstring as = secondTab == std::wstring::npos ? L"" : line.substr(secondTab + 1);
    std::wstring cell = location;
    if (!isp.empty()) cell += L" · " + isp;
    if (!as.empty()) cell += L" (" + as + L")";
    return cell;
}

std::vector<std::wstring> HopRowCells(const MtrHop& hop)
{
    const bool answered = hop.received > 0;
    return {std::to_wstring(hop.ttl),
            (hop.target ? L"🎯 " : L"") + (hop.address.empty() ? std::wstring(L"* * *") : hop.address),
            std::to_wstring(HopLossPercent(hop.sent, hop.received)) + L"%",
            TimeCell(answered, answered ? hop.sum / hop.received : 0.0),
            TimeCell(answered, hop.best),
            TimeCell(answered, hop.worst),
            TimeCell(hop.last >= 0, hop.last),
            HopGeoCell(hop.address)};
}

void PostHopRow(int tool, const MtrHop& hop)
{
    PostRow(tool, ROW_BY_KEY, HopRowCells(hop));
}

std::wstring MtrDiscoveryText(int ttl)
{
    return L"MTR 路径发现中… TTL " + std::to_wstring(ttl) + L"/30";
}

std::wstring MtrRoundText(int round, size_t hops, bool reached)
{
    return L"MTR 第 " + std::to_wstring(round) + L" 轮 · " + std::to_wstring(hops) + L" 跳" +
           (reached ? L"" : L" · 目标未应答(可能禁Ping)");
}

void RunMtr(int tool, uint32_t address)
{
    // An invalid handle is kept: its echoes simply go unanswered.
    HANDLE icmp = IcmpCreateFile();
    std::vector<MtrHop> hops;
    bool reached = false;

    for (int ttl = 1; ttl <= MAX_TTL && !Stopped(tool); ++ttl) {
        PostStatus(tool, MtrDiscoveryText(ttl));
        MtrHop hop;
        hop.ttl = ttl;
        for (int attempt = 1; attempt <= DISCOVERY_ATTEMPTS && !Stopped(tool); ++attempt) {
            if (CountDiscoveryEcho(hop, SendEcho(icmp, address, ttl, ECHO_TIMEOUT_MS))) break;
            if (attempt < DISCOVERY_ATTEMPTS) Sleep(ATTEMPT_PAUSE_MS);
        }
        hops.push_back(hop);
        PostHopRow(tool, hop);
        if (hop.target) {
            reached = true;
            break;
        }
        Sleep(TTL_PAUSE_MS);
    }

    // The lookups fill the shared store; the rows read it when they are posted again.
    LookUpHops(tool, hops);
    if (!Stopped(tool))
        for (const MtrHop& hop : hops)
            if (!hop.address.empty()) PostHopRow(tool, hop);

    for (int round = 1; !Stopped(tool); ++round) {
        for (MtrHop& hop : hops) {
            if (Stopped(tool)) break;
            if (CountRoundEcho(hop, SendEcho(icmp, address, hop.ttl, ECHO_TIMEOUT_MS))) PostHopRow(tool, hop);
        }
        PostStatus(tool, MtrRoundText(round, hops.size(), reached));
        PauseBetweenProbes(tool);
    }
    IcmpCloseHandle(icmp);
}
