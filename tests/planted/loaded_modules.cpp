// Prints the full path of every module loaded in the process that owns the program's main window
// (window class "ZIDuruvoz"), one per line in UTF-8, so that a test can see where each DLL came
// from. Exits with 1 when there is no such window or its modules cannot be read.
#include <windows.h>
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <vector>

int main()
{
    HWND window = FindWindowW(L"ZIDuruvoz", nullptr);
    DWORD pid = 0;
    if (window == nullptr || GetWindowThreadProcessId(window, &pid) == 0) return 1;
    HANDLE process = OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return 1;
    std::vector<HMODULE> modules(1024);
    DWORD needed = 0;
    bool listed = EnumProcessModulesEx(process, modules.data(), static_cast<DWORD>(modules.size() * sizeof(HMODULE)),
                                       &needed, LIST_MODULES_ALL);
    if (listed) {
        modules.resize(std::min<size_t>(modules.size(), needed / sizeof(HMODULE)));
        for (HMODULE module : modules) {
            wchar_t path[MAX_PATH] = {};
            char utf8[4 * MAX_PATH] = {};
            if (GetModuleFileNameExW(process, module, path, MAX_PATH) == 0) continue;
            WideCharToMultiByte(CP_UTF8, 0, path, -1, utf8, sizeof utf8, nullptr, nullptr);
            std::printf("%s\n", utf8);
        }
    }
    CloseHandle(process);
    return listed ? 0 : 1;
}
