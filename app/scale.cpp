#include "app/scale.h"

#include <cstdint>

namespace {

UINT CurrentDpi = BASE_DPI;

using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);

// Looked up rather than imported: the program must also start where user32 lacks it (Windows 8.1,
// early Windows 10, Wine before 4.x).
GetDpiForWindowFunction FindGetDpiForWindow()
{
    HMODULE user32 = GetModuleHandleW(L"user32.dll");
    if (!user32) return nullptr;
    // Through void (*)(void), the one function type that converts to any other without a warning.
    return reinterpret_cast<GetDpiForWindowFunction>(
        reinterpret_cast<void (*)()>(GetProcAddress(user32, "GetDpiForWindow")));
}

UINT SystemDpi()
{
    HDC screen = GetDC(nullptr);
    const int dpi = screen ? GetDeviceCaps(screen, LOGPIXELSX) : 0;
    if (screen) ReleaseDC(nullptr, screen);
    return dpi > 0 ? static_cast<UINT>(dpi) : BASE_DPI;
}

} // namespace

int ScaleBetween(int value, UINT from, UINT to)
{
    if (from == 0) return value;
    const int64_t product = static_cast<int64_t>(value) * to;
    const int64_t half = from / 2;
    const int64_t scaled = product >= 0 ? (product + half) / from : -((-product + half) / from);
    return static_cast<int>(scaled);
}

UINT DpiOfWindow(HWND window)
{
    static const GetDpiForWindowFunction getDpiForWindow = FindGetDpiForWindow();
    if (getDpiForWindow && window) {
        const UINT dpi = getDpiForWindow(window);
        if (dpi != 0) return dpi;
    }
    return SystemDpi();
}

void SetUiDpi(UINT dpi) { CurrentDpi = dpi != 0 ? dpi : BASE_DPI; }

UINT UiDpi() { return CurrentDpi; }

int Scaled(int pixels) { return ScaleToDpi(pixels, CurrentDpi); }
