// The control case for the DLL-planting test: a program that imports winhttp, iphlpapi, comctl32
// and comdlg32 the ordinary way, so that the loader resolves them before the program runs, from
// the program's own folder first. A planted DLL beside it is therefore loaded.
#include <winsock2.h>
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
#include <iphlpapi.h>
#include <winhttp.h>

#include <cstdio>

int main()
{
    DWORD interfaces = 0;
    GetNumberOfInterfaces(&interfaces);
    InitCommonControls();
    CommDlgExtendedError();
    std::printf("winhttp platform check: %d\n", WinHttpCheckPlatform() ? 1 : 0);
    return 0;
}
