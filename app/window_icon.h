// The program's own icon on its main window.
#pragma once
#include <windows.h>

// The icon group in ziduruvoz.rc.
constexpr int PROGRAM_ICON_ID = 1;

// The exe's icon at the system's large (SM_CXICON) or small (SM_CXSMICON) size; shared, never
// destroyed. Null when the module has no such icon.
HICON ProgramIcon(HINSTANCE instance, bool smallSize);

// WM_SETICON, large and small, so that whatever asks the window itself finds the icon too.
void SetProgramIcons(HWND window, HINSTANCE instance);
