// The parts of the batch ping worker that need no network: the per-target record, the order in
// which finished targets become rows and progress lines, row cells and status texts.
#pragma once
#include "probes/echo.h"

#include <cstddef>
#include <string>
#include <vector>

// A progress line follows the rows of every this many targets, and of the last one.
constexpr size_t BATCH_PROGRESS_STEP = 48;

struct BatchStat {
    int received = 0;
    double best = 1000000000.0;
    double worst = 0.0;
    double sum = 0.0;
};

// Where a target of the sweep stands.
enum class BatchState : unsigned char {
    Waiting, // not finished yet: it, and everything after it in the list, is not reported
    Silent,  // finished without an answer (or its name did not resolve): counted, no row
    Online,  // finished with an answer: a row
};

// One report due, in list order: the row of target `index`, or (progress) the progress line
// after the first `index` targets, `online` of them answering.
struct BatchReport {
    bool progress = false;
    size_t index = 0;
    int online = 0;
};

// Takes the finished targets that follow the first `reported` ones, up to the first that is still
// waiting, and returns their reports in list order: a row for each online one, and a progress line
// wherever the reported count reaches a multiple of BATCH_PROGRESS_STEP or the list's end, after
// the rows it counts. Moves `reported` and `online` (answering targets among the reported) on.
std::vector<BatchReport> TakeFinishedPrefix(const std::vector<BatchState>& states, size_t& reported,
                                            int& online);

// Only an echo reply from the destination counts; true when the echo was answered. An error reply
// (unreachable, TTL expired, ...) is no answer: the target gets its second attempt as for silence.
bool CountBatchEcho(BatchStat& stat, const EchoResult& echo);

// Cells IP, 状态, 丢包, 均 ms, 最好, 最差 of an answering target, named as listed.
std::vector<std::wstring> BatchRowCells(const std::wstring& target, const BatchStat& stat);

std::wstring BatchProgressText(size_t reported, size_t n, int online);
std::wstring BatchDoneText(int online, size_t n);
std::wstring BatchStoppedText(int online);
