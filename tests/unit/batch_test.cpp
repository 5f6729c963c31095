#include "probes/batch.h"
#include "probes/batch_text.h"
#include "probes/echo_reply.h"

#include "core/tools.h"
#include "tests/support/failing_new.h"
#include "tests/unit/worker_reports.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

namespace {

using Cells = std::vector<std::wstring>;

EchoResult Answer(double ms)
{
    return EchoFromReply(0, 0x0203A8C0, ms);
}

} // namespace

TEST(BatchChunks, CoverTheListInOrderWithAtMost48Each)
{
    struct Case {
        size_t n;
        size_t count;
        BatchChunk last;
    };
    const Case cases[] = {
        {0, 0, {}},
        {1, 1, {0, 1}},
        {48, 1, {0, 48}},
        {49, 2, {48, 49}},
        {4096, 86, {4080, 4096}},
    };
    for (const Case& c : cases) {
        const std::vector<BatchChunk> chunks = BatchChunks(c.n);
        ASSERT_EQ(chunks.size(), c.count) << c.n;
        size_t next = 0;
        for (const BatchChunk& chunk : chunks) {
            EXPECT_EQ(chunk.start, next) << c.n;
            EXPECT_GT(chunk.end, chunk.start) << c.n;
            EXPECT_LE(chunk.end - chunk.start, BATCH_CHUNK) << c.n;
            next = chunk.end;
        }
        EXPECT_EQ(next, c.n);
        if (c.count > 0) {
            EXPECT_EQ(chunks.back().start, c.last.start) << c.n;
            EXPECT_EQ(chunks.back().end, c.last.end) << c.n;
        }
    }
}

TEST(BatchText, AnsweringTargetRow)
{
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
        EXPECT_FALSE(CountBatchEcho(stat, echo)) << echo.status;
        EXPECT_EQ(stat.received, 0);
        EXPECT_EQ(stat.sum, 0.0);
        EXPECT_EQ(stat.best, 1000000000.0);
        EXPECT_EQ(stat.worst, 0.0);
    }
}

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

struct Log {
    std::mutex mutex;
    std::vector<size_t> runs;             // indexes, in the order their tasks ended
    std::vector<std::thread::id> threads; // the thread each index ran on
    void Record(size_t index)
    {
        std::lock_guard<std::mutex> lock(mutex);
        runs.push_back(index);
        threads.push_back(std::this_thread::get_id());
    }
};

} // namespace

TEST(RunChunk, EveryTaskRunsOnceAndAllAtTheSameTime)
{
    // A task ends only after every task of the chunk has begun (or after a generous deadline),
    // so a chunk that ran its tasks one by one would take the full deadline for each.
    const size_t start = 48;
    const size_t end = 96;
    std::atomic<size_t> begun{0};
    std::atomic<bool> allTogether{true};
    Log log;
    const BatchTask task = [&](size_t index) {
        ++begun;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (begun.load() < end - start) {
            if (std::chrono::steady_clock::now() > deadline) {
                allTogether = false;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        log.Record(index);
    };
    RunChunk(start, end, task);
    EXPECT_TRUE(allTogether.load());
    ASSERT_EQ(log.runs.size(), end - start);
    std::vector<int> seen(end, 0);
    for (size_t i = 0; i < log.runs.size(); ++i) {
        ASSERT_GE(log.runs[i], start);
        ASSERT_LT(log.runs[i], end);
        ++seen[log.runs[i]];
        EXPECT_NE(log.threads[i], std::this_thread::get_id());
    }
    for (size_t index = start; index < end; ++index) EXPECT_EQ(seen[index], 1) << index;
}

namespace {

// Starts threads for even indexes only, as a system short of threads might.
bool StartEvenOnly(std::vector<std::thread>& threads, const BatchTask& task, size_t index)
{
    if (index % 2 != 0) return false;
    return StartTaskThread(threads, task, index);
}

} // namespace

TEST(RunChunk, TasksWithoutAThreadRunHereAfterTheOthersAreJoined)
{
    const size_t start = 0;
    const size_t end = 9;
    std::atomic<int> threadedDone{0};
    std::atomic<int> threadedRunningAtLeftover{-1};
    Log log;
    const BatchTask task = [&](size_t index) {
        if (index % 2 == 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            log.Record(index);
            ++threadedDone;
        } else {
            if (threadedRunningAtLeftover.load() < 0) threadedRunningAtLeftover = 5 - threadedDone.load();
            log.Record(index);
        }
    };
    RunChunk(start, end, task, StartEvenOnly);
    ASSERT_EQ(log.runs.size(), end - start);
    EXPECT_EQ(threadedRunningAtLeftover.load(), 0) << "a leftover task ran before the started ones were joined";
    // The leftovers come last, in list order, on the calling thread.
    const std::vector<size_t> tail(log.runs.end() - 4, log.runs.end());
    EXPECT_EQ(tail, (std::vector<size_t>{1, 3, 5, 7}));
    for (size_t i = 0; i < log.runs.size(); ++i)
        EXPECT_EQ(log.threads[i] == std::this_thread::get_id(), log.runs[i] % 2 != 0) << log.runs[i];
}

TEST(RunChunk, AThreadWithoutMemoryToStartCountsAsNotStarted)
{
    std::vector<std::thread> threads;
    threads.reserve(2);
    std::atomic<int> ran{0};
    const BatchTask task = [&ran](size_t) { ++ran; };
    // The only allocation of a start is the new thread's state.
    ArmAllocationFailure(1, 0);
    const bool started = StartTaskThread(threads, task, 0);
    DisarmAllocationFailure();
    EXPECT_FALSE(started);
    EXPECT_TRUE(threads.empty());
    ASSERT_TRUE(StartTaskThread(threads, task, 1));
    threads[0].join();
    EXPECT_EQ(ran.load(), 1);
}

namespace {

// A report's kind and its key: the first cell of a row, the whole text of a status line.
std::pair<bool, std::wstring> Shape(const PostedReport& r)
{
    return {r.row, r.row ? SplitCells(r.text).at(0) : r.text};
}

} // namespace

// The worker on loopback, where every address answers: what it posts and in which order.
TEST(RunBatch, PostsEachChunksRowsInListOrderThenItsProgressThenTheFinalLine)
{
    std::vector<std::wstring> targets;
    for (int i = 1; i <= 48; ++i) targets.push_back(L"127.0.0." + std::to_wstring(i));
    targets.push_back(L"localhost");
    std::vector<std::pair<bool, std::wstring>> expected;
    for (size_t i = 0; i < 48; ++i) expected.push_back({true, targets[i]});
    expected.push_back({false, L"扫描中 48/49 · 在线 48"});
    expected.push_back({true, L"localhost"});
    expected.push_back({false, L"扫描中 49/49 · 在线 49"});
    expected.push_back({false, L"扫描完成 · 在线 49/49"});

    StopFlags[TOOL_BATCH] = false;
    const std::vector<PostedReport> reports = CollectReports([&] { RunBatch(TOOL_BATCH, targets); });
    std::vector<std::pair<bool, std::wstring>> shapes;
    for (const PostedReport& r : reports) shapes.push_back(Shape(r));
    EXPECT_EQ(shapes, expected);
    for (const PostedReport& r : reports) {
        EXPECT_EQ(r.tool, TOOL_BATCH);
        if (!r.row) continue;
        EXPECT_EQ(r.rowNumber, ROW_APPEND);
        const Cells cells = SplitCells(r.text);
        ASSERT_EQ(cells.size(), 6u);
        EXPECT_EQ(cells[1], L"🟢 在线");
        EXPECT_EQ(cells[2], L"0%");
        EXPECT_EQ(cells[3], cells[4]);
        EXPECT_EQ(cells[3], cells[5]);
        EXPECT_LT(std::stoi(cells[3]), 1500);
    }
}

TEST(RunBatch, StoppedBeforeTheFirstChunkOrGivenNothing)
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
    StopFlags[TOOL_BATCH] = false;
}
