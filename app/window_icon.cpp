/*
 * Loads the program's icon group at the system's large and small icon sizes and gives both to the
 * window.
 */
#include "app/window_icon.h"

HICON ProgramIcon(HINSTANCE instance, bool smallSize)
{
    const int width = GetSystemMetrics(smallSize ? SM_CXSMICON : SM_CXICON);
    const int height = GetSystemMetrics(smallSize ? SM_CYSMICON : SM_CYICON);
    // LR_SHARED: the system keeps the handle for the process's life, so nobody destroys it.
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(PROGRAM_ICON_ID), IMAGE_ICON,
                                         width, height, LR_SHARED));
}

void SetProgramIcons(HWND window, HINSTANCE instance)
{
    const HICON bigIcon = ProgramIcon(instance, false);
    const HICON smallIcon = ProgramIcon(instance, true);
    // The handles are shared, so the previous icons that WM_SETICON returns are ignored rather
    // than destroyed.
    SendMessageW(window, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon));
    SendMessageW(window, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon));
}
