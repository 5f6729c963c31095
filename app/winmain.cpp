#include "app/window.h"

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand)
{
    // First of all: from here on every DLL, including the delay-loaded winhttp, iphlpapi and
    // comctl32, comes from the system folder only, never from a copy planted beside the program.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    return RunMainWindow(instance, showCommand);
}
