/*
 * Tests the MTR pieces from the arithmetic up: loss rounding and geolocation cell text, then how a
 * hop's row changes as discovery attempts and later rounds are counted into an MtrHop, the status
 * lines, and finally RunMtr on loopback through CollectReports. Row cells are TTL, host, loss,
 * mean, best, worst and last time, then geolocation; the round cases show it: 10 then 30 ms gives
 * mean 20, best 10, worst 30, last 30. Tests that touch GeoCache, GeoFailedSet or StopFlags put
 * them back, so later tests start clear.
 */
#include "probes/echo_reply.h"
#include "probes/mtr.h"
#include "probes/mtr_text.h"

#include "core/tools.h"
#include "geo/cache.h"
#include "tests/unit/worker_reports.h"

#include <winsock2.h>

#include <gtest/gtest.h>

namespace {

using Cells = std::vector<std::wstring>;

// Addresses as they lie in memory (network byte order) for EchoFromReply.
constexpr unsigned long ROUTER_2 = 0x020212C6;  // 198.18.2.2
constexpr unsigned long OTHER = 0x090212C6;     // 198.18.2.9
constexpr unsigned long DEST = 0x020312C6;      // 198.18.3.2

// Expired passes status 11013 and Reply passes 0. With a zero sender both still count their time,
// but only Reply marks the hop as the destination.
EchoResult Expired(unsigned long from, double ms) { return EchoFromReply(11013, from, ms); }
EchoResult Reply(unsigned long from, double ms) { return EchoFromReply(0, from, ms); }
// A default EchoResult is a lost attempt: it counts as sent, with no time.
const EchoResult Lost{};

// Only the TTL is set, so a fresh hop has no sender and shows "* * *".
MtrHop Hop(int ttl)
{
    MtrHop hop;
    hop.ttl = ttl;
    return hop;
}

} // namespace

// Loss is (sent - received) / sent, rounded half up: 3 sent with 1 received is 66.7 -> 67, 8/7 is
// 12.5 -> 13, and 200/199 is 0.5 -> 1, while 201/200 is 0.497 -> 0. Nothing sent gives 0% instead
// of dividing by zero.
TEST(MtrLoss, NearestWholePercentHalvesUp)
{
    struct Case {
        int sent;
        int received;
        int percent;
    };
    const Case cases[] = {
        {0, 0, 0}, {3, 0, 100}, {3, 1, 67}, {3, 2, 33}, {3, 3, 0},
        {8, 7, 13}, {8, 5, 38}, {200, 199, 1}, {201, 200, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(HopLossPercent(c.sent, c.received), c.percent) << c.sent << "/" << c.received;
}

// A result line is location, ISP and AS split by tabs. An empty ISP drops the " · " part and an
// empty AS drops the brackets. Only the first two tabs split, so a fourth field stays inside the
// AS brackets.
TEST(MtrGeoCell, ResultLineForms)
{
    struct Case {
        const wchar_t* line;
        const wchar_t* cell;
    };
    const Case cases[] = {
        {L"中国 北京\t电信\tAS4134", L"中国 北京 · 电信 (AS4134)"},
        {L"美国\t\tAS15169", L"美国 (AS15169)"},
        {L"日本 东京\tNTT\t", L"日本 东京 · NTT"},
        {L"未知\t\t", L"未知"},
        {L"德国\tISP", L"德国 · ISP"},
        {L"德国", L"德国"},
        {L"\t\t", L""},
        {L"法国\tOrange\tAS3215\textra", L"法国 · Orange (AS3215\textra)"},
    };
    for (const Case& c : cases) EXPECT_EQ(GeoCellText(c.line), c.cell) << c.line;
}

// CountDiscoveryEcho returns true on the attempt that ends the TTL. An answer without a sender
// still counts its time: a router's shows "* * *" and a destination's shows the 🎯 mark with
// placeholder text. No attempt at all shows 0% loss, not 100%.
TEST(MtrRow, DiscoveryAttemptsMakeTheFirstRow)
{
    struct Case {
        const char* name;
        std::vector<EchoResult> attempts;
        int answeredAt; // attempt that ended the TTL, 0 when none did
        Cells row;
    };
    const Case cases[] = {
        {"no attempt made (stopped)", {}, 0, {L"4", L"* * *", L"0%", L"-", L"-", L"-", L"-", L""}},
        {"silent TTL", {Lost, Lost, Lost}, 0, {L"4", L"* * *", L"100%", L"-", L"-", L"-", L"-", L""}},
        {"router answers the third attempt", {Lost, Lost, Expired(ROUTER_2, 4.6)}, 3,
         {L"4", L"198.18.2.2", L"67%", L"5", L"5", L"5", L"5", L""}},
        {"destination answers the second attempt", {Lost, Reply(DEST, 0.2)}, 2,
         {L"4", L"🎯 198.18.3.2", L"50%", L"0", L"0", L"0", L"0", L""}},
        {"echo reply without a sender", {Reply(0, 7.0)}, 1,
         {L"4", L"🎯 目标", L"0%", L"7", L"7", L"7", L"7", L""}},
        {"router reply without a sender", {Expired(0, 9.0)}, 1,
         {L"4", L"* * *", L"0%", L"9", L"9", L"9", L"9", L""}},
    };
    for (const Case& c : cases) {
        MtrHop hop = Hop(4);
        int answeredAt = 0;
        for (size_t i = 0; i < c.attempts.size(); ++i)
            if (CountDiscoveryEcho(hop, c.attempts[i])) answeredAt = static_cast<int>(i) + 1;
        EXPECT_EQ(answeredAt, c.answeredAt) << c.name;
        EXPECT_EQ(HopRowCells(hop), c.row) << c.name;
    }
}

// Rounds keep adding to the discovery counts. In the second case, three lost discovery attempts
// plus a lost round make 4 sent and 100%, and the fifth round's loss is 5 of 8, 62.5 -> 63%. The
// first sender is kept even when a later reply comes from OTHER. CountRoundEcho returns false
// while the hop still has no sender.
TEST(MtrRow, RoundsUpdateFiguresAndAdoptTheFirstSender)
{
    struct Step {
        EchoResult echo;
        bool posted;
        Cells row;
    };
    struct Case {
        const char* name;
        std::vector<EchoResult> discovery;
        std::vector<Step> rounds;
    };
    const Case cases[] = {
        {"answering hop: a loss keeps every time, only the loss rises",
         {Expired(ROUTER_2, 10.0)},
         {{Expired(ROUTER_2, 30.0), true, {L"2", L"198.18.2.2", L"0%", L"20", L"10", L"30", L"30", L""}},
          {Lost, true, {L"2", L"198.18.2.2", L"33%", L"20", L"10", L"30", L"30", L""}},
          {Expired(OTHER, 2.0), true, {L"2", L"198.18.2.2", L"25%", L"14", L"2", L"30", L"2", L""}}}},
        {"silent in discovery, answers in round 2 and keeps that sender",
         {Lost, Lost, Lost},
         {{Lost, false, {L"2", L"* * *", L"100%", L"-", L"-", L"-", L"-", L""}},
          {Expired(0, 5.0), false, {L"2", L"* * *", L"80%", L"5", L"5", L"5", L"5", L""}},
          {Expired(ROUTER_2, 7.0), true, {L"2", L"198.18.2.2", L"67%", L"6", L"5", L"7", L"7", L""}},
          {Expired(OTHER, 9.0), true, {L"2", L"198.18.2.2", L"57%", L"7", L"5", L"9", L"9", L""}},
          {Lost, true, {L"2", L"198.18.2.2", L"63%", L"7", L"5", L"9", L"9", L""}}}},
        {"destination stays marked", {Reply(DEST, 1.0)},
         {{Lost, true, {L"2", L"🎯 198.18.3.2", L"50%", L"1", L"1", L"1", L"1", L""}},
          {Reply(DEST, 3.0), true, {L"2", L"🎯 198.18.3.2", L"33%", L"2", L"1", L"3", L"3", L""}}}},
    };
    for (const Case& c : cases) {
        MtrHop hop = Hop(2);
        for (const EchoResult& echo : c.discovery)
            if (CountDiscoveryEcho(hop, echo)) break;
        int round = 0;
        for (const Step& s : c.rounds) {
            ++round;
            EXPECT_EQ(CountRoundEcho(hop, s.echo), s.posted) << c.name << " round " << round;
            EXPECT_EQ(HopRowCells(hop), s.row) << c.name << " round " << round;
        }
    }
}

// A cached line is shown through GeoCellText even if the address also failed. A failure shows 查询失败
// only when the cached text is missing or empty. No entry at all leaves the cell empty.
TEST(MtrRow, GeolocationCellComesFromTheStore)
{
    struct Case {
        const wchar_t* address;
        const wchar_t* cached; // nullptr: no cache entry
        bool failed;
        const wchar_t* cell;
    };
    const Case cases[] = {
        {L"198.18.201.1", L"中国 上海\t联通\tAS4837", false, L"中国 上海 · 联通 (AS4837)"},
        {L"198.18.201.2", nullptr, true, L"查询失败"},
        {L"198.18.201.3", L"", true, L"查询失败"},
        {L"198.18.201.4", L"", false, L""},
        {L"198.18.201.5", nullptr, false, L""},
        {L"198.18.201.6", L"荷兰\t\t", true, L"荷兰"},
    };
    {
        // The lock lives only in this block, so it is released before HopRowCells reads the store.
        std::lock_guard<std::mutex> lock(GeoMutex);
        for (const Case& c : cases) {
            if (c.cached) GeoCache[c.address] = c.cached;
            if (c.failed) GeoFailedSet.insert(c.address);
        }
    }
    for (const Case& c : cases) {
        MtrHop hop = Hop(9);
        hop.address = c.address;
        EXPECT_EQ(HopRowCells(hop).at(7), c.cell) << c.address;
    }
    // A hop without an address shows no geolocation, even with an entry for the empty text.
    {
        std::lock_guard<std::mutex> lock(GeoMutex);
        // An entry under the empty key checks that a hop without an address skips the lookup
        // instead of matching it.
        GeoCache[L""] = L"X\tY\tZ";
    }
    EXPECT_EQ(HopRowCells(Hop(9)).at(7), L"");
    // This lock is held to the end while every added entry is erased, leaving the store as it was
    // for later tests.
    std::lock_guard<std::mutex> lock(GeoMutex);
    GeoCache.erase(L"");
    for (const Case& c : cases) {
        GeoCache.erase(c.address);
        GeoFailedSet.erase(c.address);
    }
}

TEST(MtrText, StatusLines)
{
    struct Case {
        std::wstring text;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {MtrDiscoveryText(1), L"MTR 路径发现中… TTL 1/30"},
        {MtrDiscoveryText(30), L"MTR 路径发现中… TTL 30/30"},
        {MtrRoundText(1, 3, true), L"MTR 第 1 轮 · 3 跳"},
        {MtrRoundText(12, 1, true), L"MTR 第 12 轮 · 1 跳"},
        {MtrRoundText(2, 30, false), L"MTR 第 2 轮 · 30 跳 · 目标未应答(可能禁Ping)"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

// The worker on loopback, a destination that answers at TTL 1 and whose address is private
// (looked up without a query): one discovery line, the hop's row, the row again after the
// geolocation phase, then one row and one line per round; a stop in the pause ends it.
TEST(RunMtr, DestinationAtTheFirstTtlThenRoundsUntilStopped)
{
    // StopFlags is shared between tests, so it is cleared before the run and again after.
    StopFlags[TOOL_MTR] = false;
    const std::vector<PostedReport> reports = CollectReports(
        [] { RunMtr(TOOL_MTR, htonl(INADDR_LOOPBACK)); },
        [](const PostedReport& r) {
            // The stop is set on the second round's status line, while the worker is in its pause.
            if (r.text == L"MTR 第 2 轮 · 1 跳") StopFlags[TOOL_MTR] = true;
        });
    StopFlags[TOOL_MTR] = false;
    const std::vector<std::wstring> expected = {
        L"MTR 路径发现中… TTL 1/30", L"row", L"row", L"row", L"MTR 第 1 轮 · 1 跳", L"row", L"MTR 第 2 轮 · 1 跳"};
    std::vector<std::wstring> shapes;
    for (const PostedReport& r : reports) shapes.push_back(r.row ? L"row" : r.text);
    ASSERT_GE(shapes.size(), expected.size());
    ASSERT_EQ(std::vector<std::wstring>(shapes.begin(), shapes.begin() + expected.size()), expected);
    // On a loaded machine the stop may be seen a round late; any further round keeps the shape.
    ASSERT_EQ((shapes.size() - expected.size()) % 2, 0u);
    for (size_t i = expected.size(), round = 3; i < shapes.size(); i += 2, ++round) {
        EXPECT_EQ(shapes[i], L"row");
        EXPECT_EQ(shapes[i + 1], L"MTR 第 " + std::to_wstring(round) + L" 轮 · 1 跳");
    }
    int answers = 0;
    for (const PostedReport& r : reports) {
        EXPECT_EQ(r.tool, TOOL_MTR);
        if (!r.row) continue;
        ++answers;
        // MTR rows are keyed (ROW_BY_KEY). Each one is the single TTL-1 hop, the marked loopback
        // destination, with no loss and no geolocation text.
        EXPECT_EQ(r.rowNumber, ROW_BY_KEY);
        const Cells cells = SplitCells(r.text);
        ASSERT_EQ(cells.size(), 8u);
        EXPECT_EQ((Cells{cells[0], cells[1], cells[2], cells[7]}), (Cells{L"1", L"🎯 127.0.0.1", L"0%", L""}));
        // Times vary, so only a 1500 bound is checked for mean, best, worst and last.
        for (int i = 3; i <= 6; ++i) EXPECT_LT(std::stoi(cells[i]), 1500) << answers;
    }
}

TEST(RunMtr, StoppedBeforeDiscoveryPostsNothing)
{
    // With the flag already set, the run ends without a single report.
    StopFlags[TOOL_MTR] = true;
    const std::vector<PostedReport> reports = CollectReports([] { RunMtr(TOOL_MTR, htonl(INADDR_LOOPBACK)); });
    StopFlags[TOOL_MTR] = false;
    EXPECT_TRUE(reports.empty());
}
