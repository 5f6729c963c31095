// Stands in for a DLL that someone planted beside the program: when any process loads it, it
// leaves a file named after itself with ".loaded" appended, and does nothing else. Built four
// times, as winhttp.dll, iphlpapi.dll, comctl32.dll and comdlg32.dll.
#include <windows.h>

#include <string>

// The functions the static-import control program takes from the three DLLs, so that its imports
// resolve against this stand-in as well.
extern "C" __declspec(dllexport) BOOL WINAPI WinHttpCheckPlatform() { return FALSE; }
extern "C" __declspec(dllexport) DWORD WINAPI GetNumberOfInterfaces(DWORD* count)
{
    *count = 0;
    return ERROR_NOT_SUPPORTED;
}
extern "C" __declspec(dllexport) void WINAPI InitCommonControls() {}
extern "C" __declspec(dllexport) DWORD WINAPI CommDlgExtendedError() { return 0; }

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason != DLL_PROCESS_ATTACH) return TRUE;
    wchar_t path[MAX_PATH] = {};
    DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
    if (length == 0 || length >= MAX_PATH) return TRUE;
    std::wstring marker = std::wstring(path) + L".loaded";
    HANDLE file = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    return TRUE;
}
