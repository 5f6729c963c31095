#include "app/target_lookup.h"
#include "app/ui.h"
#include "app/window.h"
#include "core/report.h"
#include "geo/cache.h"
#include "geo/geo_tool.h"
#include "probes/batch.h"
#include "probes/mtr.h"
#include "probes/ping.h"
#include "probes/tcping.h"
#include "probes/tcping_text.h"
#include "targets/targets.h"

#include <cstdlib>
#include <exception>
#include <new>
#include <utility>

bool RunningFlags[TOOL_COUNT] = {};
std::thread WorkerThreads[TOOL_COUNT];
std::wstring ButtonLabels[TOOL_COUNT];
int CurrentTab = 0;

namespace {

constexpr size_t TARGET_UNITS = 4096;
constexpr size_t PORT_UNITS = 16;
constexpr int DEFAULT_PORT = 3389;
constexpr size_t BATCH_TARGET_LIMIT = 4096;
// Also when memory runs out for a huge target list: the same remedy (try again later, or less).
const wchar_t* const WORKER_FAILED_TEXT = L"无法启动工作线程, 请稍后再试";
// ICMPv6 is not built: only TCPing and 归属地 take an IPv6 target.
const wchar_t* const IPV6_REFUSED_TEXT = L"IPv6 目前只支持 TCPing 和归属地: ";

void ShowInputBox(const std::wstring& text, UINT icon)
{
    MessageBoxW(MainWindow, text.c_str(), L"提示", icon | MB_OK);
}

void SelectTab(int tool)
{
    SendMessageW(TabWindow, TCM_SETCURSEL, tool, 0);
    ApplyTabSelection();
}

// A stop hands its wait to the worker: the press sets the flag and returns, the tool is
// stopping until its worker's last message (WM_APP_WORKER_DONE) arrives, and only then does the
// rest of the stop run. Window thread only, like the running flags.
bool StoppingFlags[TOOL_COUNT] = {};
// The worker's last message has arrived: a join returns at once. Cleared at every start.
bool WorkerReturned[TOOL_COUNT] = {};
// The target's name did not resolve: the tool goes back to idle without a stop line.
bool LookupFailedFlags[TOOL_COUNT] = {};
// The target text each tool was started with, for the box of a failed lookup, and its status
// line before that start, which a failed lookup brings back: the tool never ran.
std::wstring StartedTargets[TOOL_COUNT];
std::wstring StatusesBeforeStart[TOOL_COUNT];

void FinishStop(int tool)
{
    if (WorkerThreads[tool].joinable()) WorkerThreads[tool].join();
    StoppingFlags[tool] = false;
    RunningFlags[tool] = false;
    // The run's lookups reach the cache file before the stop line appears.
    if (tool == TOOL_GEO) SaveGeoCache();
    SetButtonLabel(tool);
    // Posted rather than set: everything the worker posted is already queued ahead of it.
    if (!LookupFailedFlags[tool]) PostStatus(tool, StopLineFor(tool));
    LookupFailedFlags[tool] = false;
}

void RequestStop(int tool)
{
    StopFlags[tool].exchange(true);
    StoppingFlags[tool] = true;
    if (WorkerReturned[tool] || !WorkerThreads[tool].joinable()) FinishStop(tool);
}

// The worker's own copies are made here, on the window thread, so that running short of memory
// while copying a long target list is caught like a thread that cannot start.
template <typename Work>
std::thread StartReporting(int tool, Work work)
{
    return std::thread([tool, work = std::move(work)] {
        work();
        PostWorkerDone(tool);
    });
}

// Ping, TCPing and MTR look their target up on the worker, before their first probe.
std::thread StartWorker(int tool, const std::wstring& text, int port,
                        const std::vector<std::wstring>& targets)
{
    switch (tool) {
    case TOOL_PING:
        return StartReporting(tool, [tool, text] {
            SOCKADDR_INET target{};
            if (LookUpToolTarget(tool, text, 0, target)) RunPing(tool, target.Ipv4.sin_addr.s_addr);
        });
    case TOOL_TCPING:
        return StartReporting(tool, [tool, text, port] {
            SOCKADDR_INET target{};
            if (LookUpToolTarget(tool, text, port, target))
                RunTcping(tool, target, TcpingShownTarget(text), port);
        });
    case TOOL_MTR:
        return StartReporting(tool, [tool, text] {
            SOCKADDR_INET target{};
            if (LookUpToolTarget(tool, text, 0, target)) RunMtr(tool, target.Ipv4.sin_addr.s_addr);
        });
    case TOOL_BATCH:
        return StartReporting(tool, [tool, targets] { RunBatch(tool, targets); });
    default:
        return StartReporting(tool, [tool, targets] { RunGeo(tool, targets); });
    }
}

} // namespace

int PortFromText(const wchar_t* text)
{
    const int port = _wtoi(text);
    return port > 0 ? port : DEFAULT_PORT;
}

std::wstring ButtonLabelFor(int tool, bool running)
{
    return (running ? L"⏹ " : L"▶ ") + std::wstring(ToolNames[tool]);
}

std::wstring StopLineFor(int tool) { return std::wstring(ToolNames[tool]) + L" 已停止"; }

void SetButtonLabel(int tool)
{
    ButtonLabels[tool] = ButtonLabelFor(tool, RunningFlags[tool]);
    SetWindowTextW(ToolButtons[tool], ButtonLabels[tool].c_str());
    InvalidateRect(ToolButtons[tool], nullptr, TRUE);
}

void ApplyTabSelection()
{
    const int selected = static_cast<int>(SendMessageW(TabWindow, TCM_GETCURSEL, 0, 0));
    if (selected < 0 || selected >= TOOL_COUNT) return;
    ReleaseHeldList();
    CurrentTab = selected;
    for (int tool = 0; tool < TOOL_COUNT; ++tool) ShowWindow(ResultLists[tool], tool == selected ? SW_SHOW : SW_HIDE);
    // At start-up the status line does not exist yet.
    if (StatusWindow) SetWindowTextW(StatusWindow, StatusTexts[selected].c_str());
}

void OnToolButton(int tool)
{
    if (RunningFlags[tool]) {
        if (SendMessageW(TabWindow, TCM_GETCURSEL, 0, 0) != tool)
            SelectTab(tool);
        else if (!StoppingFlags[tool])
            RequestStop(tool);
        return;
    }

    wchar_t targetBuffer[TARGET_UNITS] = {};
    GetWindowTextW(TargetEdit, targetBuffer, static_cast<int>(TARGET_UNITS));
    if (targetBuffer[0] == L'\0') {
        ShowInputBox(L"先填目标地址 (批量/归属地支持范围和多目标)", MB_ICONINFORMATION);
        return;
    }
    const std::wstring text = targetBuffer;
    wchar_t portBuffer[PORT_UNITS] = {};
    GetWindowTextW(PortEdit, portBuffer, static_cast<int>(PORT_UNITS));
    const int port = PortFromText(portBuffer);

    // Ping, TCPing and MTR take the whole text as one host, looked up by their worker.
    const bool oneHost = tool == TOOL_PING || tool == TOOL_TCPING || tool == TOOL_MTR;
    std::vector<std::wstring> targets;
    IPv6Address literal;
    if (oneHost && tool != TOOL_TCPING && ParseIPv6(text, literal)) {
        ShowInputBox(IPV6_REFUSED_TEXT + text, MB_ICONWARNING);
        return;
    }
    if (!oneHost) {
        try {
            targets = BuildTargetList(text);
        } catch (const std::bad_alloc&) {
            ShowInputBox(WORKER_FAILED_TEXT, MB_ICONWARNING);
            return;
        }
        if (targets.empty()) return;
        if (tool == TOOL_BATCH && targets.size() > BATCH_TARGET_LIMIT) {
            ShowInputBox(L"一次最多 4096 个目标", MB_ICONWARNING);
            return;
        }
        // Literals only: the list's names are resolved by the sweep itself, never here.
        IPv6Address ipv6;
        for (size_t i = 0; tool == TOOL_BATCH && i < targets.size(); ++i) {
            if (!ParseIPv6(targets[i], ipv6)) continue;
            ShowInputBox(IPV6_REFUSED_TEXT + targets[i], MB_ICONWARNING);
            return;
        }
    }

    StopFlags[tool].exchange(false);
    WorkerReturned[tool] = false;
    LookupFailedFlags[tool] = false;
    StartedTargets[tool] = text;
    StatusesBeforeStart[tool] = StatusTexts[tool];
    RunningFlags[tool] = true;
    SetButtonLabel(tool);
    SelectTab(tool);
    SetColumns(ResultLists[tool], ToolColumnSets[tool]);
    // Posted ahead of anything the worker posts.
    if (oneHost) {
        const std::wstring lookup = LookupStatusText(tool, text);
        if (!lookup.empty()) PostStatus(tool, lookup);
    }
    try {
        WorkerThreads[tool] = StartWorker(tool, text, port, targets);
    } catch (const std::exception&) {
        // No thread (std::system_error) or no memory for the worker's copies (std::bad_alloc):
        // without its thread the tool must not look running: back to idle, and say why.
        RunningFlags[tool] = false;
        SetButtonLabel(tool);
        if (oneHost) PostStatus(tool, StatusesBeforeStart[tool]);
        ShowInputBox(WORKER_FAILED_TEXT, MB_ICONWARNING);
    }
}

namespace {

bool Closing = false;

// All at once, so that every worker winds down side by side.
void RaiseAllStopFlags()
{
    for (std::atomic<bool>& flag : StopFlags) flag.exchange(true);
}

bool EveryWorkerReturned()
{
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        if (WorkerThreads[tool].joinable() && !WorkerReturned[tool]) return false;
    return true;
}

} // namespace

void OnLookupFailed(int tool, bool onlyIPv6)
{
    // A stop or a close that came during the lookup completes as any other: no box.
    if (tool < 0 || tool >= TOOL_COUNT || Closing) return;
    if (!RunningFlags[tool] || StoppingFlags[tool]) return;
    const std::wstring text =
        (onlyIPv6 ? std::wstring(IPV6_REFUSED_TEXT) : L"域名解析失败: ") + StartedTargets[tool];
    LookupFailedFlags[tool] = true;
    // The worker returns right after its report; the tool goes idle once it has (OnWorkerDone),
    // possibly while the box below is still open.
    RequestStop(tool);
    PostStatus(tool, StatusesBeforeStart[tool]);
    ShowInputBox(text, MB_ICONWARNING);
}

void OnWorkerDone(int tool)
{
    if (tool < 0 || tool >= TOOL_COUNT) return;
    WorkerReturned[tool] = true;
    if (Closing) {
        if (EveryWorkerReturned()) DestroyWindow(MainWindow);
        return;
    }
    if (StoppingFlags[tool]) FinishStop(tool);
}

void StopEveryTool()
{
    RaiseAllStopFlags();
    // A close under way already waits for every worker.
    if (Closing) return;
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        if (RunningFlags[tool] && !StoppingFlags[tool]) RequestStop(tool);
}

void CloseWhenWorkersReturn()
{
    // Gone for the user at once; the window itself stays, answering as usual, until the last
    // worker's probe in flight has ended, and only then is destroyed.
    ShowWindow(MainWindow, SW_HIDE);
    Closing = true;
    RaiseAllStopFlags();
    if (EveryWorkerReturned()) DestroyWindow(MainWindow);
}

void ShutdownTools()
{
    SetReportWindowClosing();
    // Every worker has normally returned by now (see CloseWhenWorkersReturn); when the window is
    // destroyed some other way, the waiting is left to JoinWorkersAtExit.
    RaiseAllStopFlags();
    PostQuitMessage(0);
}

void JoinWorkersAtExit()
{
    for (std::thread& worker : WorkerThreads)
        if (worker.joinable()) worker.join();
    SaveGeoCache();
}
