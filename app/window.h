// The main window: entry steps, window procedure, layout, columns, and the pure rules behind them.
#pragma once
#include <windows.h>
#include <commctrl.h>

#include <optional>
#include <string>

// Everything wWinMain does; returns when the message loop ends.
int RunMainWindow(HINSTANCE instance, int showCommand);

// Registers the class and creates the main window with every control and the font, ready to
// receive reports (common controls must already be initialised). Not shown yet.
HWND CreateMainWindow(HINSTANCE instance);

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// Empties the list and gives it column set 0..3 (any other value means 0).
void SetColumns(HWND list, int set);
void LayoutLists();
// Shows the selected tab's list and its remembered status text.
void ApplyTabSelection();

HWND ResultList(int tool);
HWND ToolButton(int tool);
HWND TabControl();
HWND StatusLine();
HWND TargetField();
HWND PortField();

// The port typed into the port field; anything that is not a positive number means 3389.
int PortFromText(const wchar_t* text);
std::wstring ButtonLabelFor(int tool, bool running);
std::wstring StopLineFor(int tool);
// Text colour of a result row from its second cell; none keeps the list's colour.
std::optional<COLORREF> RowColourFor(const wchar_t* text);

extern const wchar_t* const STARTUP_STATUS_TEXT;
