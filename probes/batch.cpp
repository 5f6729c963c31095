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
#include <atomic>
#include <deque>
#include <memory>
#include <new>
#include <system_error>
#include <thread>

namespace {

constexpr int ECHO_ATTEMPTS = 2;
constexpr DWORD ECHO_TIMEOUT_MS = 1500;

// At most 1024 echoes in flight, sent at most 1000 per second. A silent target holds a place for
// its two time-outs (3 s), so a silent list of 4096 takes 8192 x 1.5 s / 1024 = 12 s; a few
// hundred places would take 30 s or more. 1000 echoes a second of 74 bytes on the wire are
// 0.6 Mbit/s, little even for a slow uplink, and the window only fills that fast when answers
// come back quickly. A system that holds fewer requests at once refuses the others for lack of
// resources: the window then shrinks to what it held, and grows by one with every echo that
// ends, so that it follows what the system can take.
constexpr size_t ECHO_WINDOW = 1024;
constexpr double ECHOES_PER_MS = 1.0;
// Sends owed after a wait longer than planned (a coarse system timer: 15.6 ms by default) are made
// up at once, but never more than this many.
constexpr double SEND_BURST = 32.0;
// Waits for replies, between looks at the stop flag and at new work.
constexpr DWORD WAIT_STEP_MS = 50;
// Threads that resolve the host names of a list ahead of its echoes; addresses need none.
constexpr size_t NAME_THREADS = 4;

enum NameState : unsigned char { NAME_PENDING, NAME_RESOLVED, NAME_FAILED };

struct Sweep;

struct EchoSlot {
    AsyncEcho echo;
    Sweep* sweep;
    size_t target;
    int attempt;
};

// Everything but the name states belongs to the worker thread alone; echo completions run on it,
// in its alertable waits.
struct Sweep {
    int tool;
    const std::vector<std::wstring>& targets;
    std::vector<uint32_t> addresses{}; // network byte order, valid once the name state says so
    std::unique_ptr<std::atomic<unsigned char>[]> names{};
    std::vector<size_t> nameTargets{}; // targets that are no dotted address, in list order
    std::atomic<size_t> nextName{0}; // index into nameTargets of the next one to resolve
    std::vector<BatchStat> stats{};
    std::vector<BatchState> states{};
    std::deque<std::pair<size_t, int>> due{}; // (target, attempt) to send before new targets
    std::vector<EchoSlot*> freeSlots{};
    size_t inFlight = 0;
    size_t window = ECHO_WINDOW;
    double refunds = 0.0; // sends the system refused since the ceiling was last worked out
    size_t next = 0; // the first target not yet started
};

// Resolves the next name of the list; false when none is left or the tool is stopping.
bool ResolveNextName(Sweep& s)
{
    if (StopFlags[s.tool].load()) return false;
    const size_t k = s.nextName.fetch_add(1);
    if (k >= s.nameTargets.size()) return false;
    const size_t target = s.nameTargets[k];
    uint32_t address = 0;
    const bool found = ResolveIPv4(s.targets[target], address);
    s.addresses[target] = address;
    s.names[target].store(found ? NAME_RESOLVED : NAME_FAILED, std::memory_order_release);
    return true;
}

void AfterEcho(Sweep& s, size_t target, int attempt, const EchoResult& result)
{
    if (CountBatchEcho(s.stats[target], result))
        s.states[target] = BatchState::Online;
    else if (attempt + 1 < ECHO_ATTEMPTS)
        s.due.push_back({target, attempt + 1});
    else
        s.states[target] = BatchState::Silent;
}

// A request the system refused for lack of resources was never sent: it goes again once an echo
// in flight has ended, the window keeps to what the system held, and the send is not counted
// against the ceiling. With nothing in flight there is nothing to wait for, and it counts as
// unanswered.
bool Refused(Sweep& s, size_t target, int attempt)
{
    if (s.inFlight == 0) return false;
    s.window = std::max<size_t>(1, std::min(s.window, s.inFlight));
    s.due.push_front({target, attempt});
    s.refunds += 1.0;
    return true;
}

void EchoDone(void* context, const EchoResult& result, bool refused)
{
    EchoSlot& slot = *static_cast<EchoSlot*>(context);
    Sweep& s = *slot.sweep;
    --s.inFlight;
    s.freeSlots.push_back(&slot);
    if (refused && Refused(s, slot.target, slot.attempt)) return;
    s.window = std::min(ECHO_WINDOW, s.window + 1);
    AfterEcho(s, slot.target, slot.attempt, result);
}

enum class SendResult { Sent, NoneReady, NoneLeft };

// Sends the next echo due: a second attempt or a refused one first, else the first of the next
// target. A name still being resolved holds up the targets after it, so that they start in list
// order.
SendResult SendNext(Sweep& s, HANDLE icmp, bool resolveHere)
{
    size_t target = 0;
    int attempt = 0;
    if (!s.due.empty()) {
        target = s.due.front().first;
        attempt = s.due.front().second;
        s.due.pop_front();
    } else {
        for (;;) {
            if (s.next == s.targets.size()) return SendResult::NoneLeft;
            const unsigned char name = s.names[s.next].load(std::memory_order_acquire);
            if (name == NAME_RESOLVED) break;
            if (name == NAME_FAILED) {
                s.states[s.next++] = BatchState::Silent;
                continue;
            }
            // No resolver thread could be started: the names are resolved here, in turn.
            if (resolveHere) ResolveNextName(s);
            return SendResult::NoneReady;
        }
        target = s.next++;
    }
    EchoSlot* slot = s.freeSlots.back();
    s.freeSlots.pop_back();
    slot->target = target;
    slot->attempt = attempt;
    const EchoStart start = StartEcho(icmp, s.addresses[target], ECHO_TIMEOUT_MS, slot->echo);
    if (start == EchoStart::Sent) {
        ++s.inFlight;
        return SendResult::Sent;
    }
    s.freeSlots.push_back(slot);
    if (start == EchoStart::Failed || !Refused(s, target, attempt))
        AfterEcho(s, target, attempt, EchoResult{});
    return SendResult::Sent;
}

bool StartResolver(std::vector<std::thread>& threads, Sweep& s)
{
    // std::thread reports an exhausted system only by throwing; the vector is left as it was.
    try {
        threads.emplace_back([&s] {
            while (ResolveNextName(s)) {
            }
        });
        return true;
    } catch (const std::system_error&) {
        return false;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

} // namespace

std::vector<BatchReport> TakeFinishedPrefix(const std::vector<BatchState>& states, size_t& reported,
                                            int& online)
{
    std::vector<BatchReport> reports;
    const size_t n = states.size();
    while (reported < n && states[reported] != BatchState::Waiting) {
        if (states[reported] == BatchState::Online) reports.push_back({false, reported, ++online});
        ++reported;
        if (reported % BATCH_PROGRESS_STEP == 0 || reported == n)
            reports.push_back({true, reported, online});
    }
    return reports;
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

std::wstring BatchProgressText(size_t reported, size_t n, int online)
{
    return L"扫描中 " + std::to_wstring(reported) + L"/" + std::to_wstring(n) + L" · 在线 " +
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

void RunBatch(int tool, const std::vector<std::wstring>& targets)
{
    const size_t n = targets.size();
    Sweep s{tool, targets};
    s.addresses.assign(n, 0);
    s.names = std::make_unique<std::atomic<unsigned char>[]>(n);
    s.stats.assign(n, BatchStat{});
    s.states.assign(n, BatchState::Waiting);
    for (size_t i = 0; i < n; ++i) {
        uint32_t value = 0;
        // Only the plain dotted form is taken as it stands; anything else goes to the resolver.
        if (ParseIPv4(targets[i], value) && FormatIPv4(value) == targets[i]) {
            s.addresses[i] = htonl(value);
            s.names[i].store(NAME_RESOLVED, std::memory_order_relaxed);
        } else {
            s.names[i].store(NAME_PENDING, std::memory_order_relaxed);
            s.nameTargets.push_back(i);
        }
    }
    std::vector<std::thread> resolvers;
    resolvers.reserve(NAME_THREADS);
    while (resolvers.size() < std::min(NAME_THREADS, s.nameTargets.size()) &&
           StartResolver(resolvers, s)) {
    }
    const bool resolveHere = resolvers.empty();

    const std::unique_ptr<EchoSlot[]> slots = std::make_unique<EchoSlot[]>(ECHO_WINDOW);
    s.freeSlots.reserve(ECHO_WINDOW);
    for (size_t i = ECHO_WINDOW; i-- > 0;) {
        slots[i].echo.done = EchoDone;
        slots[i].echo.context = &slots[i];
        slots[i].sweep = &s;
        s.freeSlots.push_back(&slots[i]);
    }
    // An invalid handle is kept: its echoes fail at once and count as unanswered.
    const HANDLE icmp = IcmpCreateFile();

    size_t reported = 0;
    int online = 0;
    double tokens = SEND_BURST;
    double refilled = NowMs();
    for (;;) {
        const bool stopping = StopFlags[tool].load();
        DWORD wait = WAIT_STEP_MS;
        if (!stopping) {
            const double now = NowMs();
            tokens = std::min(SEND_BURST, tokens + (now - refilled) * ECHOES_PER_MS + s.refunds);
            s.refunds = 0.0;
            refilled = now;
            SendResult sent = SendResult::Sent;
            while (s.inFlight < s.window && tokens >= 1.0 &&
                   (sent = SendNext(s, icmp, resolveHere)) == SendResult::Sent)
                tokens -= 1.0;
            if (s.inFlight < s.window && sent == SendResult::Sent) wait = 1; // out of tokens
            if (sent == SendResult::NoneReady) wait = 5;                       // a name resolves
        }
        for (const BatchReport& r : TakeFinishedPrefix(s.states, reported, online)) {
            if (r.progress)
                PostStatus(tool, BatchProgressText(r.index, n, r.online));
            else
                PostRow(tool, ROW_APPEND, BatchRowCells(targets[r.index], s.stats[r.index]));
        }
        // A stop lets the echoes in flight run to their end: their buffers must stay in place.
        if (reported == n || (stopping && s.inFlight == 0)) break;
        SleepEx(wait, TRUE);
    }
    IcmpCloseHandle(icmp);
    for (std::thread& resolver : resolvers) resolver.join();
    PostStatus(tool, StopFlags[tool].load() ? BatchStoppedText(online) : BatchDoneText(online, n));
}
