// How workers report to the window: posted messages carrying heap strings. Workers (probes/,
// geo/) and the window (app/) all build on this folder; it includes nothing of theirs.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

// Every message number of our own, in one place.
constexpr UINT WM_APP_ROW = WM_APP + 1;
constexpr UINT WM_APP_STATUS = WM_APP + 2;
// wParam: the tool whose worker has returned. Posted by the worker thread as its very last act,
// so every report of that worker is queued ahead of it.
constexpr UINT WM_APP_WORKER_DONE = WM_APP + 3;
// wParam: the tool whose target name did not resolve (low 16 bits), and in bit 16 whether it had
// only IPv6 addresses, which the tool cannot probe; the window says so and the tool goes idle.
constexpr UINT WM_APP_LOOKUP_FAILED = WM_APP + 4;

constexpr int ROW_APPEND = -1;
constexpr int ROW_BY_KEY = -2;

constexpr wchar_t CELL_SEPARATOR = L'\x1F';

// The window that receives reports; set once at start-up before any worker exists.
void SetReportWindow(HWND window);
HWND ReportWindow();
// Called by the window thread once the window is closing: from then on a poster that finds the
// queue full gives up instead of waiting for room, since the window thread is about to wait for
// the workers and will not drain its queue again.
void SetReportWindowClosing();

// Callable from any thread.
void PostRow(int tool, int row, const std::vector<std::wstring>& cells);
void PostStatus(int tool, const std::wstring& text);
void PostWorkerDone(int tool);
void PostLookupFailed(int tool, bool onlyIPv6);

// Whether a post refused with error should be tried again after a pause: only for a full queue,
// and never while the window is closing or on the window's own thread.
bool ShouldRetryPost(DWORD error, bool closing, bool onWindowThread);

std::wstring JoinCells(const std::vector<std::wstring>& cells);
std::vector<std::wstring> SplitCells(const std::wstring& joined);
