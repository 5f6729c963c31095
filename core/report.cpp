#include "core/report.h"

#include <atomic>

namespace {
std::atomic<HWND> reportWindow{nullptr};
std::atomic<bool> reportWindowClosing{false};
}

void SetReportWindow(HWND window)
{
    reportWindow.store(window);
    reportWindowClosing.store(false);
}

void SetReportWindowClosing() { reportWindowClosing.store(true); }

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

bool ShouldRetryPost(DWORD error, bool closing, bool onWindowThread)
{
    return error == ERROR_NOT_ENOUGH_QUOTA && !closing && !onWindowThread;
}

namespace {

constexpr DWORD QUEUE_FULL_PAUSE_MS = 10;

// Ownership: the poster allocates; the window frees on every path; the poster frees only
// when the post itself failed (the window then never sees the string).
// A window's queue holds a limited number of posted messages (10,000 by default), and a worker
// answered from a cache can outrun the window: it then waits for room instead of losing the
// report, also while its tool is stopping, since the window keeps draining its queue then. It
// gives up once the window is closing (the window thread then waits for the workers), and the
// window thread never waits for its own queue.
void PostOwned(UINT message, WPARAM wParam, std::wstring* text)
{
    HWND window = ReportWindow();
    for (;;) {
        if (PostMessageW(window, message, wParam, reinterpret_cast<LPARAM>(text))) return;
        // Read first: the calls below may overwrite it.
        const DWORD error = GetLastError();
        const bool onWindowThread = GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
        if (!ShouldRetryPost(error, reportWindowClosing.load(), onWindowThread)) {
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
    PostOwned(WM_APP_ROW, wParam, new std::wstring(JoinCells(cells)));
}

void PostStatus(int tool, const std::wstring& text)
{
    PostOwned(WM_APP_STATUS, static_cast<WPARAM>(tool), new std::wstring(text));
}

// Carries no string: a failed post has nothing to free, and the window learns the tool is idle
// only from this message, so it is lost only when the window itself is going.
void PostWorkerDone(int tool) { PostOwned(WM_APP_WORKER_DONE, static_cast<WPARAM>(tool), nullptr); }

// Carries no string either: the window knows the text the tool was started with.
void PostLookupFailed(int tool, bool onlyIPv6)
{
    const WPARAM wParam = static_cast<WPARAM>(tool) | (onlyIPv6 ? WPARAM{1} << 16 : 0);
    PostOwned(WM_APP_LOOKUP_FAILED, wParam, nullptr);
}
