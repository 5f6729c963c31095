// The first place of the main window: held within the work area of the monitor it opens on.
#pragma once
#include <windows.h>

// window made no larger than work and moved, as little as it takes, to lie within it. A window
// that already lies within comes back unchanged.
RECT FitWithin(const RECT& window, const RECT& work);

// The window's rectangle fitted to its monitor's work area (the screen less the taskbar).
void KeepWithinWorkArea(HWND window);
