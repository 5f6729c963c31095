// State and handlers shared by the window's own files (window, control, lists, draw).
// Everything here belongs to the window thread.
#pragma once
#include "core/tools.h"

#include <windows.h>
#include <commctrl.h>

#include <string>
#include <thread>
#include <vector>

extern HWND MainWindow;
extern HWND TargetEdit;
extern HWND PortEdit;
extern HWND ToolButtons[TOOL_COUNT];
extern HWND TabWindow;
extern HWND ResultLists[TOOL_COUNT];
extern HWND StatusWindow;

extern bool RunningFlags[TOOL_COUNT];
extern std::thread WorkerThreads[TOOL_COUNT];
extern std::wstring ButtonLabels[TOOL_COUNT];
extern int CurrentTab;
extern std::wstring StatusTexts[TOOL_COUNT];

extern const int ToolColumnSets[TOOL_COUNT];

void OnToolButton(int tool);
void SetButtonLabel(int tool);
// WM_APP_WORKER_DONE: the tool's worker has returned; a stop waiting for it completes.
void OnWorkerDone(int tool);
// WM_APP_LOOKUP_FAILED: the box «域名解析失败: NAME», and the tool back to idle.
void OnLookupFailed(int tool, bool onlyIPv6);
// WM_CLOSE: hides the window, stops every tool, destroys the window once every worker returned.
void CloseWhenWorkersReturn();
// Raises every stop flag without waiting; a running tool goes idle once its worker returns, as
// after a press of its button.
void StopEveryTool();
// WM_QUERYENDSESSION and WM_ENDSESSION (ending: wParam TRUE).
LRESULT OnQueryEndSession();
void OnEndSession(bool ending);
// WM_DESTROY: raises every stop flag and ends the message loop without waiting.
void ShutdownTools();
// After the message loop, with the window gone: waits for every worker, saves the cache.
void JoinWorkersAtExit();

// The tool whose result list is window or holds it (its header), or -1.
int ListTool(HWND window);
void ApplyRowMessage(WPARAM wParam, LPARAM lParam);
void ApplyStatusMessage(WPARAM wParam, LPARAM lParam);
void SetListRow(HWND list, int row, const std::vector<std::wstring>& cells);
void AppendListRow(HWND list, const std::vector<std::wstring>& cells);
// Repaints a list whose redraw a burst of reports has held off; before any tab change, and on
// the main window's HELD_LIST_TIMER.
void ReleaseHeldList();
constexpr UINT_PTR HELD_LIST_TIMER = 1;

LRESULT ColourRow(NMLVCUSTOMDRAW* draw);
void DrawToolButton(const DRAWITEMSTRUCT* item);
