#include "app/ui.h"
#include "core/report.h"

#include <algorithm>
#include <cwchar>
#include <memory>

std::wstring StatusTexts[TOOL_COUNT];

namespace {

constexpr size_t MAX_CELLS = 12;
// A key is compared as read back from the list: at most 31 units, so longer keys never match.
constexpr int KEY_UNITS = 32;

void SetCell(HWND list, UINT message, int row, int subItem, const std::wstring& text)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iItem = row;
    item.iSubItem = subItem;
    item.pszText = const_cast<wchar_t*>(text.c_str());
    SendMessageW(list, message, 0, reinterpret_cast<LPARAM>(&item));
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

void ApplyByKey(HWND list, const std::vector<std::wstring>& cells)
{
    const int count = RowCount(list);
    for (int row = 0; row < count; ++row) {
        wchar_t key[KEY_UNITS] = {};
        LVITEMW item{};
        item.mask = LVIF_TEXT;
        item.iSubItem = 0;
        item.pszText = key;
        item.cchTextMax = KEY_UNITS;
        SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
        if (cells[0] == key) {
            SetListRow(list, row, cells);
            return;
        }
    }
    AppendListRow(list, cells);
}

// Repainting the visible list after every row costs far more than the row itself (seen under
// Wine: about 10 ms a row against 0.1 ms with redraw off), so a burst of queued reports would
// hold the window for seconds. While more reports wait in the queue, the visible list keeps its
// redraw off; it is repainted once the queue is drained, and at least every
// REPAINT_INTERVAL_MS during a long burst so that the window never looks frozen. A timer covers
// the burst whose last report was handled while some other message waited: WM_TIMER comes only
// once the queue is empty.
constexpr ULONGLONG REPAINT_INTERVAL_MS = 100;
int HeldTool = -1;
ULONGLONG HeldSince = 0;
bool ScrollWhenReleased = false;

// Asks without PeekMessage, which would run messages sent by other threads in the middle of
// applying a report.
bool ReportsQueued() { return (HIWORD(GetQueueStatus(QS_POSTMESSAGE)) & QS_POSTMESSAGE) != 0; }

void HoldRedraw(int tool)
{
    if (HeldTool >= 0 || tool != CurrentTab || !ReportsQueued()) return;
    SendMessageW(ResultLists[tool], WM_SETREDRAW, FALSE, 0);
    HeldTool = tool;
    HeldSince = GetTickCount64();
    SetTimer(MainWindow, HELD_LIST_TIMER, static_cast<UINT>(REPAINT_INTERVAL_MS), nullptr);
}

void ReleaseWhenDrained()
{
    if (HeldTool < 0) return;
    const bool drained = !ReportsQueued();
    if (!drained && GetTickCount64() - HeldSince < REPAINT_INTERVAL_MS) return;
    HWND list = ResultLists[HeldTool];
    ReleaseHeldList();
    // Mid-burst the queued reports would keep the paint message waiting: paint now.
    if (!drained) UpdateWindow(list);
}

} // namespace

void ReleaseHeldList()
{
    if (HeldTool < 0) return;
    const int tool = HeldTool;
    HeldTool = -1;
    KillTimer(MainWindow, HELD_LIST_TIMER);
    HWND list = ResultLists[tool];
    SendMessageW(list, WM_SETREDRAW, TRUE, 0);
    // Turning redraw back on may mark the list visible again; only the current tab's list is.
    if (tool != CurrentTab) {
        ShowWindow(list, SW_HIDE);
    } else {
        if (ScrollWhenReleased) SendMessageW(list, LVM_ENSUREVISIBLE, RowCount(list) - 1, FALSE);
        InvalidateRect(list, nullptr, TRUE);
    }
    ScrollWhenReleased = false;
}

int ListTool(HWND window)
{
    if (!window) return -1;
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        if (ResultLists[tool] == window || IsChild(ResultLists[tool], window)) return tool;
    return -1;
}

void SetListRow(HWND list, int row, const std::vector<std::wstring>& cells)
{
    const size_t shown = std::min(cells.size(), MAX_CELLS);
    for (size_t i = 0; i < shown; ++i) SetCell(list, LVM_SETITEMW, row, static_cast<int>(i), cells[i]);
}

void AppendListRow(HWND list, const std::vector<std::wstring>& cells)
{
    if (cells.empty()) return;
    const int row = RowCount(list);
    SetCell(list, LVM_INSERTITEMW, row, 0, cells[0]);
    const size_t shown = std::min(cells.size(), MAX_CELLS);
    for (size_t i = 1; i < shown; ++i) SetCell(list, LVM_SETITEMW, row, static_cast<int>(i), cells[i]);
}

// The posted string is ours from here on, whatever happens to the row.
void ApplyRowMessage(WPARAM wParam, LPARAM lParam)
{
    const std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lParam));
    const WPARAM tool = wParam >> 16;
    if (tool >= TOOL_COUNT) {
        ReleaseWhenDrained();
        return;
    }
    HoldRedraw(static_cast<int>(tool));
    HWND list = ResultLists[tool];
    const std::vector<std::wstring> cells = SplitCells(*text);
    const int row = static_cast<short>(wParam & 0xFFFF);
    if (row == ROW_BY_KEY) {
        ApplyByKey(list, cells);
    } else if (row < 0) {
        AppendListRow(list, cells);
        if (HeldTool == static_cast<int>(tool))
            ScrollWhenReleased = true;
        else
            SendMessageW(list, LVM_ENSUREVISIBLE, RowCount(list) - 1, FALSE);
    } else {
        SetListRow(list, row, cells);
    }
    ReleaseWhenDrained();
}

void ApplyStatusMessage(WPARAM wParam, LPARAM lParam)
{
    const std::unique_ptr<std::wstring> text(reinterpret_cast<std::wstring*>(lParam));
    if (wParam < TOOL_COUNT) {
        const int tool = static_cast<int>(wParam);
        StatusTexts[tool] = *text;
        if (tool == CurrentTab) SetWindowTextW(StatusWindow, StatusTexts[tool].c_str());
    }
    ReleaseWhenDrained();
}
