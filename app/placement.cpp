/*
 * Fits a window into its nearest monitor's work area. KeepWithinWorkArea reads both rectangles,
 * FitWithin clamps each axis in turn through FitAxis, and the window is moved only when the fitted
 * rectangle differs.
 */
#include "app/placement.h"

#include <algorithm>

namespace {

// One axis: [start, end) into [low, high).
void FitAxis(LONG& start, LONG& end, LONG low, LONG high)
{
    // The length is capped first, so the clamp's upper bound high - length never falls below low:
    // a 1200-wide window at 1500 in [0, 1920) keeps its width and moves to 720..1920.
    const LONG length = std::min(end - start, high - low);
    start = std::clamp(start, low, high - length);
    end = start + length;
}

} // namespace

RECT FitWithin(const RECT& window, const RECT& work)
{
    RECT fitted = window;
    // An empty or inverted work area would break the clamp's bounds, so the window is left as it
    // is.
    if (work.right <= work.left || work.bottom <= work.top) return fitted;
    FitAxis(fitted.left, fitted.right, work.left, work.right);
    FitAxis(fitted.top, fitted.bottom, work.top, work.bottom);
    return fitted;
}

void KeepWithinWorkArea(HWND window)
{
    RECT now{};
    if (!GetWindowRect(window, &now)) return;
    MONITORINFO monitor{};
    monitor.cbSize = sizeof(monitor);
    if (!GetMonitorInfoW(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST), &monitor)) return;
    const RECT fitted = FitWithin(now, monitor.rcWork);
    if (EqualRect(&fitted, &now)) return;
    SetWindowPos(window, nullptr, fitted.left, fitted.top, fitted.right - fitted.left,
                 fitted.bottom - fitted.top, SWP_NOZORDER | SWP_NOACTIVATE);
}
