/*
 * Checks the batch ping sweep from single echoes up to the running worker. Each echo goes through
 * CountBatchEcho into a BatchStat, and BatchRowCells turns that record into a table row.
 * TakeFinishedPrefix reads a per-target state list and releases rows and progress lines in list
 * order, advancing the reported and online counters that the caller passes back on each call.
 * RunBatch is then run on loopback through CollectReports, with StopFlags[TOOL_BATCH] set before
 * each run.
 */
#include "probes/batch.h"
#include "probes/batch_text.h"
#include "probes/echo_reply.h"

#include "core/tools.h"
#include "tests/unit/worker_reports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <string>

namespace {

using Cells = std::vector<std::wstring>;

// A reply with status 0 and the given time, which CountBatchEcho counts as an answer, unlike the
// non-zero statuses used below.
EchoResult Answer(double ms)
{
    return EchoFromReply(0, 0x0203A8C0, ms);
}

} // namespace

TEST(BatchText, AnsweringTargetRow)
{
    // With a single answer the last three cells (min, average, max by position) are equal and
    // rounded to whole milliseconds: 1499.6 gives 1500, 0.49 gives 0, 3.5 gives 4.
    struct Case {
        const char* name;
        std::wstring target;
        std::vector<EchoResult> echoes; // the task stops at the first answer
        Cells row;
    };
    const Case cases[] = {
        {"first echo answered", L"198.18.7.10", {Answer(12.3)},
         {L"198.18.7.10", L"🟢 在线", L"0%", L"12", L"12", L"12"}},
        {"only the second echo answered", L"198.18.7.11", {EchoResult{}, Answer(1499.6)},
         {L"198.18.7.11", L"🟢 在线", L"0%", L"1500", L"1500", L"1500"}},
        {"below half a millisecond", L"198.18.7.12", {Answer(0.49)},
         {L"198.18.7.12", L"🟢 在线", L"0%", L"0", L"0", L"0"}},
        {"a host name stays as typed", L"host-a.zd.test", {Answer(3.5)},
         {L"host-a.zd.test", L"🟢 在线", L"0%", L"4", L"4", L"4"}},
        {"an error reply first, then the destination's answer", L"198.18.7.13",
         {EchoFromReply(11003, 0x0107A8C0, 2.0), Answer(6.0)},
         {L"198.18.7.13", L"🟢 在线", L"0%", L"6", L"6", L"6"}},
    };
    for (const Case& c : cases) {
        BatchStat stat;
        bool answered = false;
        // answered keeps only the last echo's result, so each case ends on its answer; received
        // staying 1 shows that an earlier silent or error echo added nothing.
        for (const EchoResult& echo : c.echoes) answered = CountBatchEcho(stat, echo);
        EXPECT_TRUE(answered) << c.name;
        EXPECT_EQ(stat.received, 1) << c.name;
        EXPECT_EQ(BatchRowCells(c.target, stat), c.row) << c.name;
    }
}

TEST(BatchText, UnansweredEchoLeavesTheRecordUntouched)
{
    // Silence, and error replies: host unreachable from the machine itself once ARP gave up,
    // TTL expired in a loop, a firewall's prohibition.
    const EchoResult echoes[] = {EchoResult{}, EchoFromReply(11003, 0x0107A8C0, 3000.0),
                                 EchoFromReply(11013, 0x0202A8C0, 1.0),
                                 EchoFromReply(11004, 0x0202A8C0, 1.0)};
    for (const EchoResult& echo : echoes) {
        BatchStat stat;
        // A fresh BatchStat holds best at 1000000000.0 and worst and sum at 0; an unanswered echo
        // must leave all three as they were.
        EXPECT_FALSE(CountBatchEcho(stat, echo)) << echo.status;
        EXPECT_EQ(stat.received, 0);
        EXPECT_EQ(stat.sum, 0.0);
        EXPECT_EQ(stat.best, 1000000000.0);
        EXPECT_EQ(stat.worst, 0.0);
    }
}

// Counts appear exactly as given, including 0/0 and the 4096 edge.
TEST(BatchText, StatusLines)
{
    struct Case {
        std::wstring text;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {BatchProgressText(48, 256, 5), L"扫描中 48/256 · 在线 5"},
        {BatchProgressText(4096, 4096, 4096), L"扫描中 4096/4096 · 在线 4096"},
        {BatchDoneText(0, 0), L"扫描完成 · 在线 0/0"},
        {BatchDoneText(7, 256), L"扫描完成 · 在线 7/256"},
        {BatchStoppedText(3), L"批量已停止 · 扫到 3 台在线"},
        {BatchStoppedText(0), L"批量已停止 · 扫到 0 台在线"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.text, c.expected);
}

namespace {

// What a sweep of `states.size()` targets posts, as text: "row I" or "progress K online O".
std::vector<std::string> Texts(const std::vector<BatchReport>& reports)
{
    // A progress report renders as "progress K online O", where index is the count done, and any
    // other report as "row I".
    std::vector<std::string> texts;
    for (const BatchReport& r : reports)
        texts.push_back(r.progress ? "progress " + std::to_string(r.index) + " online " +
                                         std::to_string(r.online)
                                   : "row " + std::to_string(r.index));
    return texts;
}

// The reports of a list whose first `finished` targets are done (the online ones among them
// answering), in list order: the reference the sweep's reports are held against.
std::vector<std::string> InOrder(const std::vector<bool>& answering, size_t finished)
{
    // A row comes before the progress line at the same step. With 49 targets and 48 online:
    // progress 48 online 47 (if 47 answered earlier), then row 48, then progress 49.
    std::vector<std::string> texts;
    int online = 0;
    for (size_t i = 0; i < finished; ++i) {
        if (answering[i]) {
            ++online;
            texts.push_back("row " + std::to_string(i));
        }
        // The last-target test only fires when finished reaches the end of the list, so a partial
        // prefix never gets a final progress line.
        if ((i + 1) % 48 == 0 || i + 1 == answering.size())
            texts.push_back("progress " + std::to_string(i + 1) + " online " +
                            std::to_string(online));
    }
    return texts;
}

// Marks the listed indexes as answering; each index must be below n.
std::vector<bool> Answering(size_t n, std::initializer_list<size_t> online)
{
    std::vector<bool> answering(n, false);
    for (size_t i : online) answering[i] = true;
    return answering;
}

} // namespace

TEST(TakeFinishedPrefix, RowsAndProgressInListOrderWhateverOrderTargetsFinishIn)
{
    struct Case {
        const char* name;
        std::vector<bool> answering;
    };
    const Case cases[] = {
        {"one target, online", Answering(1, {0})},
        {"48: one progress line, not two", Answering(48, {0, 5, 47})},
        {"49: 48/49 and 49/49", Answering(49, {47, 48})},
        {"96, none online", Answering(96, {})},
        {"a /22 with 7 online", Answering(1024, {1, 47, 48, 255, 511, 700, 1023})},
        {"4096, every one online", std::vector<bool>(4096, true)},
    };
    // A fixed seed keeps the shuffled finishing order the same on every run.
    std::mt19937 random(20261213);
    for (const Case& c : cases) {
        const size_t n = c.answering.size();
        // Three finishing orders per case: list order, reversed, and shuffled.
        std::vector<size_t> orders[3];
        for (std::vector<size_t>& order : orders) {
            order.resize(n);
            std::iota(order.begin(), order.end(), size_t{0});
        }
        std::reverse(orders[1].begin(), orders[1].end());
        std::shuffle(orders[2].begin(), orders[2].end(), random);
        for (const std::vector<size_t>& order : orders) {
            std::vector<BatchState> states(n, BatchState::Waiting);
            size_t reported = 0;
            int online = 0;
            std::vector<std::string> posted;
            for (size_t target : order) {
                states[target] = c.answering[target] ? BatchState::Online : BatchState::Silent;
                const std::vector<std::string> now =
                    Texts(TakeFinishedPrefix(states, reported, online));
                posted.insert(posted.end(), now.begin(), now.end());
                // Everything finished up to the first waiting target is out, nothing after it.
                size_t prefix = 0;
                while (prefix < n && states[prefix] != BatchState::Waiting) ++prefix;
                // ASSERT ends the whole test at the first mismatch, so later cases and orders are
                // skipped once one fails.
                ASSERT_EQ(reported, prefix) << c.name;
                ASSERT_EQ(posted, InOrder(c.answering, prefix)) << c.name << ", after " << target;
            }
            EXPECT_EQ(reported, n) << c.name;
            EXPECT_EQ(online, std::count(c.answering.begin(), c.answering.end(), true)) << c.name;
            // Asked again with nothing new, it has nothing to say.
            EXPECT_TRUE(TakeFinishedPrefix(states, reported, online).empty()) << c.name;
        }
    }
}

TEST(TakeFinishedPrefix, AStopAtAnyPointLeavesTheFinishedPrefixOnly)
{
    // A stop freezes the states as they are: the targets in flight end, the others stay
    // waiting. Whatever the moment, what is out is the finished prefix, and the stopped line
    // counts the online targets in it.
    const std::vector<bool> answering = Answering(150, {0, 3, 47, 48, 60, 99, 149});
    std::mt19937 random(7);
    std::vector<size_t> order(answering.size());
    std::iota(order.begin(), order.end(), size_t{0});
    // Finishing runs ahead of the list in places, as it does with a window of echoes in flight.
    std::shuffle(order.begin() + 20, order.end(), random);
    std::reverse(order.begin(), order.begin() + 20);
    // stopAt runs from 0 to the full size inclusive, covering a stop before any completion and
    // after all of them.
    for (size_t stopAt = 0; stopAt <= order.size(); ++stopAt) {
        std::vector<BatchState> states(answering.size(), BatchState::Waiting);
        size_t reported = 0;
        int online = 0;
        std::vector<std::string> posted;
        for (size_t k = 0; k < stopAt; ++k) {
            states[order[k]] = answering[order[k]] ? BatchState::Online : BatchState::Silent;
            if (k % 3 == 0) { // the worker does not look after every single completion
                const std::vector<std::string> now =
                    Texts(TakeFinishedPrefix(states, reported, online));
                posted.insert(posted.end(), now.begin(), now.end());
            }
        }
        // This last call picks up everything the skipped calls would have posted, so the total
        // must match regardless of how often the worker looked.
        const std::vector<std::string> last = Texts(TakeFinishedPrefix(states, reported, online));
        posted.insert(posted.end(), last.begin(), last.end());
        size_t prefix = 0;
        while (prefix < states.size() && states[prefix] != BatchState::Waiting) ++prefix;
        EXPECT_EQ(reported, prefix) << stopAt;
        EXPECT_EQ(posted, InOrder(answering, prefix)) << stopAt;
        const int expectedOnline =
            static_cast<int>(std::count(answering.begin(), answering.begin() + prefix, true));
        // The stopped count is checked through its text, as the status line would show it.
        EXPECT_EQ(BatchStoppedText(online), BatchStoppedText(expectedOnline)) << stopAt;
    }
}

TEST(TakeFinishedPrefix, AnEmptyListReportsNothing)
{
    size_t reported = 0;
    int online = 0;
    // With no targets there is no prefix to report, and reported stays 0.
    EXPECT_TRUE(TakeFinishedPrefix({}, reported, online).empty());
    EXPECT_EQ(reported, 0u);
}

namespace {

// A report's kind and its key: the first cell of a row, the whole text of a status line.
std::pair<bool, std::wstring> Shape(const PostedReport& r)
{
    // at(0) throws if a row has no cells, failing the test rather than reading past the end.
    return {r.row, r.row ? SplitCells(r.text).at(0) : r.text};
}

} // namespace

// The worker on loopback, where every address answers: what it posts and in which order.
TEST(RunBatch, PostsRowsInListOrderWithProgressAfterEvery48ThenTheFinalLine)
{
    // 48 loopback addresses plus localhost make 49 targets, so one progress line follows the 48th
    // row, another follows the 49th, and the done line comes last.
    std::vector<std::wstring> targets;
    for (int i = 1; i <= 48; ++i) targets.push_back(L"127.0.0." + std::to_wstring(i));
    targets.push_back(L"localhost");
    std::vector<std::pair<bool, std::wstring>> expected;
    for (size_t i = 0; i < 48; ++i) expected.push_back({true, targets[i]});
    expected.push_back({false, L"扫描中 48/49 · 在线 48"});
    expected.push_back({true, L"localhost"});
    expected.push_back({false, L"扫描中 49/49 · 在线 49"});
    expected.push_back({false, L"扫描完成 · 在线 49/49"});

    // A true flag makes RunBatch stop early, as the next test shows, so it is cleared before this
    // run.
    StopFlags[TOOL_BATCH] = false;
    const std::vector<PostedReport> reports = CollectReports([&] { RunBatch(TOOL_BATCH, targets); });
    std::vector<std::pair<bool, std::wstring>> shapes;
    for (const PostedReport& r : reports) shapes.push_back(Shape(r));
    EXPECT_EQ(shapes, expected);
    for (const PostedReport& r : reports) {
        EXPECT_EQ(r.tool, TOOL_BATCH);
        if (!r.row) continue;
        // Every row is appended at the end of the table rather than written to a numbered row.
        EXPECT_EQ(r.rowNumber, ROW_APPEND);
        const Cells cells = SplitCells(r.text);
        ASSERT_EQ(cells.size(), 6u);
        EXPECT_EQ(cells[1], L"🟢 在线");
        EXPECT_EQ(cells[2], L"0%");
        EXPECT_EQ(cells[3], cells[4]);
        EXPECT_EQ(cells[3], cells[5]);
        // Loopback answers are expected well under 1500 ms.
        EXPECT_LT(std::stoi(cells[3]), 1500);
    }
}

TEST(RunBatch, StoppedBeforeTheFirstEchoOrGivenNothing)
{
    struct Case {
        bool stopped;
        size_t count;
        const wchar_t* line;
    };
    const Case cases[] = {
        {true, 3, L"批量已停止 · 扫到 0 台在线"},
        {false, 0, L"扫描完成 · 在线 0/0"},
    };
    for (const Case& c : cases) {
        const std::vector<std::wstring> targets(c.count, L"127.0.0.1");
        StopFlags[TOOL_BATCH] = c.stopped;
        const std::vector<PostedReport> reports = CollectReports([&] { RunBatch(TOOL_BATCH, targets); });
        ASSERT_EQ(reports.size(), 1u) << c.count;
        EXPECT_EQ(Shape(reports[0]), std::make_pair(false, std::wstring(c.line)));
    }
    // Cleared again so later tests do not start with the batch already stopped.
    StopFlags[TOOL_BATCH] = false;
}
