#include "app/ui.h"
#include "app/window.h"
#include "core/report.h"
#include "geo/cache.h"
#include "geo/geo_tool.h"
#include "probes/batch.h"
#include "probes/mtr.h"
#include "probes/ping.h"
#include "probes/tcping.h"
#include "targets/targets.h"

#include <cstdint>
#include <cstdlib>
#include <system_error>

bool RunningFlags[TOOL_COUNT] = {};
std::thread WorkerThreads[TOOL_COUNT];
std::wstring ButtonLabels[TOOL_COUNT];
int CurrentTab = 0;

namespace {

constexpr size_t TARGET_UNITS = 4096;
constexpr size_t PORT_UNITS = 16;
constexpr int DEFAULT_PORT = 3389;
constexpr size_t BATCH_TARGET_LIMIT = 4096;

void ShowInputBox(const std::wstring& text, UINT icon)
{
    MessageBoxW(MainWindow, text.c_str(), L"提示", icon | MB_OK);
}

void SelectTab(int tool)
{
    SendMessageW(TabWindow, TCM_SETCURSEL, tool, 0);
    ApplyTabSelection();
}

void StopTool(int tool)
{
    StopFlags[tool].exchange(true);
    if (WorkerThreads[tool].joinable()) WorkerThreads[tool].join();
    RunningFlags[tool] = false;
    // The run's lookups reach the cache file before the stop line appears.
    if (tool == TOOL_GEO) SaveGeoCache();
    SetButtonLabel(tool);
    // Posted rather than set: everything the joined worker posted is already queued ahead of it.
    PostStatus(tool, StopLineFor(tool));
}

// The worker gets copies of everything; the window thread's own copies die with this frame.
std::thread StartWorker(int tool, const std::wstring& text, uint32_t address, int port,
                        const std::vector<std::wstring>& targets)
{
    switch (tool) {
    case TOOL_PING:
        return std::thread(RunPing, tool, address);
    case TOOL_TCPING:
        return std::thread(RunTcping, tool, text, text, port);
    case TOOL_MTR:
        return std::thread(RunMtr, tool, address);
    case TOOL_BATCH:
        return std::thread(RunBatch, tool, targets);
    default:
        return std::thread(RunGeo, tool, targets);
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
        else
            StopTool(tool);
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

    uint32_t address = 0;
    std::vector<std::wstring> targets;
    if (tool == TOOL_PING || tool == TOOL_TCPING || tool == TOOL_MTR) {
        if (!ResolveIPv4(text, address)) {
            ShowInputBox(L"域名解析失败: " + text, MB_ICONWARNING);
            return;
        }
    } else {
        targets = BuildTargetList(text);
        if (targets.empty()) return;
        if (tool == TOOL_BATCH && targets.size() > BATCH_TARGET_LIMIT) {
            ShowInputBox(L"一次最多 4096 个目标", MB_ICONWARNING);
            return;
        }
    }

    StopFlags[tool].exchange(false);
    RunningFlags[tool] = true;
    SetButtonLabel(tool);
    SelectTab(tool);
    SetColumns(ResultLists[tool], ToolColumnSets[tool]);
    try {
        WorkerThreads[tool] = StartWorker(tool, text, address, port, targets);
    } catch (const std::system_error&) {
        // Without its thread the tool must not look running: back to idle, and say why.
        RunningFlags[tool] = false;
        SetButtonLabel(tool);
        ShowInputBox(L"无法启动工作线程, 请稍后再试", MB_ICONWARNING);
    }
}

void ShutdownTools()
{
    // All flags first, so every worker winds down at once while we wait for the first.
    for (std::atomic<bool>& flag : StopFlags) flag.exchange(true);
    for (std::thread& worker : WorkerThreads)
        if (worker.joinable()) worker.join();
    SaveGeoCache();
    PostQuitMessage(0);
}
