#include "core/report.h"
#include "core/tools.h"

#include <atomic>

namespace {
std::atomic<HWND> reportWindow{nullptr};
}

void SetReportWindow(HWND window) { reportWindow.store(window); }

HWND ReportWindow() { return reportWindow.load(); }

std::wstring JoinCells(const std::vector<std::wstring>& cells)
{
    std::wstring joined;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) joined += CELL_SEPARATOR;
        joined += cells[i];
    }
    return joined;
}

std::vector<std::wstring> SplitCells(const std::wstring& joined)
{
    std::vector<std::wstring> cells(1);
    for (wchar_t c : joined) {
        if (c == CELL_SEPARATOR)
            cells.emplace_back();
        else
            cells.back() += c;
    }
    return cells;
}

bool ShouldRetryPost(DWORD error, bool stopping, bool onWindowThread)
{
    return error == ERROR_NOT_ENOUGH_QUOTA && !stopping && !onWindowThread;
}

namespace {

constexpr DWORD QUEUE_FULL_PAUSE_MS = 10;

// Ownership: the poster allocates; the window frees on every path; the poster frees only
// when the post itself failed (the window then never sees the string).
// A window's queue holds a limited number of posted messages (10,000 by default), and a worker
// answered from a cache can outrun the window: it then waits for room instead of losing the
// report. It gives up when its tool is being stopped, since the window thread may be blocked
// joining it, and the window thread never waits for its own queue.
void PostOwned(int tool, UINT message, WPARAM wParam, std::wstring* text)
{
    HWND window = ReportWindow();
    for (;;) {
        if (PostMessageW(window, message, wParam, reinterpret_cast<LPARAM>(text))) return;
        const bool stopping = tool < 0 || tool >= TOOL_COUNT || StopFlags[tool].load();
        const bool onWindowThread = GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
        if (!ShouldRetryPost(GetLastError(), stopping, onWindowThread)) {
            delete text;
            return;
        }
        Sleep(QUEUE_FULL_PAUSE_MS);
    }
}

} // namespace

void PostRow(int tool, int row, const std::vector<std::wstring>& cells)
{
    WPARAM wParam = (static_cast<WPARAM>(tool) << 16) | (static_cast<WPARAM>(row) & 0xFFFF);
    PostOwned(tool, WM_APP_ROW, wParam, new std::wstring(JoinCells(cells)));
}

void PostStatus(int tool, const std::wstring& text)
{
    PostOwned(tool, WM_APP_STATUS, static_cast<WPARAM>(tool), new std::wstring(text));
}
