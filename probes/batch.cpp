#include "probes/batch.h"
#include "probes/batch_text.h"
#include "probes/echo.h"

#include "core/report.h"
#include "core/tools.h"
#include "targets/targets.h"

#include <winsock2.h>
#include <iphlpapi.h>
#include <icmpapi.h>

#include <algorithm>
#include <new>
#include <system_error>

namespace {

constexpr int ECHO_ATTEMPTS = 2;
constexpr DWORD ECHO_TIMEOUT_MS = 1500;

// One target's task: runs on a thread of its own and writes only its own record.
void ProbeTarget(int tool, const std::wstring& target, BatchStat& stat)
{
    uint32_t address = 0;
    if (!ResolveIPv4(target, address)) return;
    // An invalid handle is kept: its echoes simply go unanswered.
    HANDLE icmp = IcmpCreateFile();
    for (int attempt = 0; attempt < ECHO_ATTEMPTS && !StopFlags[tool].load(); ++attempt)
        if (CountBatchEcho(stat, SendEcho(icmp, address, 0, ECHO_TIMEOUT_MS))) break;
    IcmpCloseHandle(icmp);
}

} // namespace

std::vector<BatchChunk> BatchChunks(size_t n)
{
    std::vector<BatchChunk> chunks;
    for (size_t start = 0; start < n; start += BATCH_CHUNK)
        chunks.push_back({start, std::min(start + BATCH_CHUNK, n)});
    return chunks;
}

bool CountBatchEcho(BatchStat& stat, const EchoResult& echo)
{
    if (echo.outcome != EchoOutcome::Answered) return false;
    ++stat.received;
    stat.sum += echo.rttMs;
    stat.best = std::min(stat.best, echo.rttMs);
    stat.worst = std::max(stat.worst, echo.rttMs);
    return true;
}

std::vector<std::wstring> BatchRowCells(const std::wstring& target, const BatchStat& stat)
{
    return {target, L"🟢 在线", L"0%", FormatMs(stat.sum / stat.received), FormatMs(stat.best),
            FormatMs(stat.worst)};
}

std::wstring BatchProgressText(size_t chunkEnd, size_t n, int online)
{
    return L"扫描中 " + std::to_wstring(chunkEnd) + L"/" + std::to_wstring(n) + L" · 在线 " +
           std::to_wstring(online);
}

std::wstring BatchDoneText(int online, size_t n)
{
    return L"扫描完成 · 在线 " + std::to_wstring(online) + L"/" + std::to_wstring(n);
}

std::wstring BatchStoppedText(int online)
{
    return L"批量已停止 · 扫到 " + std::to_wstring(online) + L" 台在线";
}

bool StartTaskThread(std::vector<std::thread>& threads, const BatchTask& task, size_t index)
{
    // std::thread reports an exhausted system only by throwing (no thread, or no memory for its
    // start-up state); the vector is left as it was.
    try {
        threads.emplace_back([&task, index] { task(index); });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void RunChunk(size_t start, size_t end, const BatchTask& task, ThreadStarter starter)
{
    // Reserved up front: an allocation failing between two starts would throw past threads that
    // are running and not yet joined.
    std::vector<std::thread> threads;
    threads.reserve(end - start);
    std::vector<size_t> unstarted;
    unstarted.reserve(end - start);
    for (size_t index = start; index < end; ++index)
        if (!starter(threads, task, index)) unstarted.push_back(index);
    for (std::thread& thread : threads) thread.join();
    // The joins have just handed the chunk's threads back to a system that ran short of them;
    // the tasks that got none run here, one after another, so that no target is skipped.
    for (size_t index : unstarted) task(index);
}

void RunBatch(int tool, const std::vector<std::wstring>& targets)
{
    const size_t n = targets.size();
    std::vector<BatchStat> stats(n);
    int online = 0;
    const BatchTask task = [&](size_t index) { ProbeTarget(tool, targets[index], stats[index]); };
    for (const BatchChunk& chunk : BatchChunks(n)) {
        if (StopFlags[tool].load()) break;
        RunChunk(chunk.start, chunk.end, task);
        for (size_t index = chunk.start; index < chunk.end; ++index) {
            if (stats[index].received <= 0) continue;
            ++online;
            PostRow(tool, ROW_APPEND, BatchRowCells(targets[index], stats[index]));
        }
        PostStatus(tool, BatchProgressText(chunk.end, n, online));
    }
    PostStatus(tool, StopFlags[tool].load() ? BatchStoppedText(online) : BatchDoneText(online, n));
}
