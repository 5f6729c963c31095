#include "app/report.h"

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

// Ownership: the poster allocates; the window frees on every path; the poster frees only
// when the post itself failed (the window then never sees the string).
void PostRow(int tool, int row, const std::vector<std::wstring>& cells)
{
    auto* text = new std::wstring(JoinCells(cells));
    WPARAM wParam = (static_cast<WPARAM>(tool) << 16) | (static_cast<WPARAM>(row) & 0xFFFF);
    if (!PostMessageW(ReportWindow(), WM_APP_ROW, wParam, reinterpret_cast<LPARAM>(text)))
        delete text;
}

void PostStatus(int tool, const std::wstring& text)
{
    auto* copy = new std::wstring(text);
    if (!PostMessageW(ReportWindow(), WM_APP_STATUS, static_cast<WPARAM>(tool), reinterpret_cast<LPARAM>(copy)))
        delete copy;
}
