// The parts of the batch ping worker that need no network: chunk bounds, the per-target record,
// row cells and status texts, and running one chunk's target tasks.
#pragma once
#include "probes/echo.h"

#include <cstddef>
#include <functional>
#include <string>
#include <thread>
#include <vector>

constexpr size_t BATCH_CHUNK = 48;

struct BatchStat {
    int received = 0;
    double best = 1000000000.0;
    double worst = 0.0;
    double sum = 0.0;
};

// Targets start to end (exclusive) of the list, probed at once.
struct BatchChunk {
    size_t start = 0;
    size_t end = 0;
};

// Consecutive chunks of up to BATCH_CHUNK targets covering a list of n, in list order.
std::vector<BatchChunk> BatchChunks(size_t n);

// Only an echo reply from the destination counts; true when the echo was answered. An error reply
// (unreachable, TTL expired, ...) is no answer: the target gets its second attempt as for silence.
bool CountBatchEcho(BatchStat& stat, const EchoResult& echo);

// Cells IP, 状态, 丢包, 均 ms, 最好, 最差 of an answering target, named as listed.
std::vector<std::wstring> BatchRowCells(const std::wstring& target, const BatchStat& stat);

std::wstring BatchProgressText(size_t chunkEnd, size_t n, int online);
std::wstring BatchDoneText(int online, size_t n);
std::wstring BatchStoppedText(int online);

using BatchTask = std::function<void(size_t)>;

// Appends a thread running task(index) to threads; false when the system could not start one.
using ThreadStarter = bool (*)(std::vector<std::thread>& threads, const BatchTask& task, size_t index);
bool StartTaskThread(std::vector<std::thread>& threads, const BatchTask& task, size_t index);

// Runs task(i) once for every i in [start, end), each on a thread of its own, and returns when
// all have finished. A task whose thread could not be started runs on the calling thread after
// every started thread has been joined.
void RunChunk(size_t start, size_t end, const BatchTask& task, ThreadStarter starter = StartTaskThread);
