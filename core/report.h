// How workers report to the window: posted messages carrying heap strings. Workers (probes/,
// geo/) and the window (app/) all build on this folder; it includes nothing of theirs.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

constexpr UINT WM_APP_ROW = WM_APP + 1;
constexpr UINT WM_APP_STATUS = WM_APP + 2;

constexpr int ROW_APPEND = -1;
constexpr int ROW_BY_KEY = -2;

constexpr wchar_t CELL_SEPARATOR = L'\x1F';

// The window that receives reports; set once at start-up before any worker exists.
void SetReportWindow(HWND window);
HWND ReportWindow();

// Callable from any thread.
void PostRow(int tool, int row, const std::vector<std::wstring>& cells);
void PostStatus(int tool, const std::wstring& text);

// Whether a post refused with error should be tried again after a pause: only for a full queue,
// and never while the tool is stopping or on the window's own thread.
bool ShouldRetryPost(DWORD error, bool stopping, bool onWindowThread);

std::wstring JoinCells(const std::vector<std::wstring>& cells);
std::vector<std::wstring> SplitCells(const std::wstring& joined);
