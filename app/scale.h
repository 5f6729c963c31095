// Sizes for the window's DPI. Every pixel number of the layout and the drawing is written for
// 96 DPI (100 %) and passes through here on its way to the screen.
#pragma once
#include <windows.h>

constexpr UINT BASE_DPI = 96;

// value, measured at dpi `from`, measured at dpi `to`: rounded to the nearest pixel, halves away
// from zero, as MulDiv does.
int ScaleBetween(int value, UINT from, UINT to);
inline int ScaleToDpi(int pixels, UINT dpi) { return ScaleBetween(pixels, BASE_DPI, dpi); }

// The DPI a window is shown at: its monitor's where Windows tells (GetDpiForWindow, Windows 10
// 1607 and later), else the system's.
UINT DpiOfWindow(HWND window);

// The DPI the main window is laid out for: set at its creation and on every DPI change.
// Window thread only.
void SetUiDpi(UINT dpi);
UINT UiDpi();
// A 96-DPI size at the main window's DPI.
int Scaled(int pixels);
