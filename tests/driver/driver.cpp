// zd_driver: operates the running program's main window from another process, for end-to-end
// tests. Reads one command per line on stdin and answers one line on stdout, both UTF-8:
// "ok[ payload]", "none", "timeout[ detail]" or "err <why>". Lists in a payload are separated by
// U+001F (fields) and U+001E (rows). Must run under the same wineserver (WINEPREFIX) as the program.
//
//   attach MS            wait up to MS for the visible main window (class "ZIDuruvoz"); ok <pid>
//   text target|port|status|title          ok <text>
//   set target|port TEXT the rest of the line verbatim, blanks included; ok
//   click TOOL [MS]      press a tool's button (WM_COMMAND 1001+TOOL); ok <ms> once the press is
//                        handled or its message box waits; timeout when the window stays busy
//   buttons              ok <label 0>US<label 1>...
//   tab                  ok <selected tab>
//   visible              ok <indexes of the visible lists, blank-separated>
//   select TOOL          click on the tool's tab as a user does; ok
//   count TOOL           ok <rows>
//   rows TOOL            ok <cells of row 0>RS<cells of row 1>...  (every column of every row)
//   columns TOOL         ok <title>US<title>...
//   widths TOOL          ok <width of column 0> <width of column 1>...
//   box MS               wait up to MS for a message box owned by the main window:
//                        ok <caption>US<text>US<icon>  (information|warning|error|question|other
//                        |none), or none
//   boxok [MS]           press OK on the message box; ok, or none when there is none
//   idle [MS]            ok <ms> until the window answered WM_NULL; timeout
//   close [MS]           WM_CLOSE, wait for the process to end: ok <ms>; timeout
//   press TOOL MS [TEXT] press a tool's button without waiting for it, then for MS ask the window
//                        WM_NULL and its status line back to back: ok <longest wait ms> <ms from
//                        the press until the status line read TEXT, or -1>
//   watch MS             ask the window WM_NULL back to back for MS: ok <longest wait ms>
//   endsession           what Windows does at log-off: WM_QUERYENDSESSION, then WM_ENDSESSION
//                        (ending), then the process ended at once: ok <answer to the query>
//                        <ms WM_ENDSESSION took>; timeout when the window did not answer
//   closewatch MS        WM_CLOSE, ask WM_NULL back to back while the window exists, then wait up
//                        to MS for the process: ok <longest wait ms> <ms until the window was
//                        no longer visible> <ms until the process ended>; timeout
//   sample               ok handles=N threads=N private=BYTES  (-1 where the system has no figure)
//   rect WHAT            ok <left> <top> <right> <bottom> on the screen; WHAT: main, workarea
//                        (of the main window's monitor), client, target,
//                        port, targetlabel, portlabel, status, tab, button N, list N, header N,
//                        tabitem N (tab N's header), row TOOL N (row N of the tool's list)
//   textwidth TOOL TEXT  ok <pixels>: TEXT's width in the font of the tool's list
//   focus                ok <the control with the keyboard focus: a WHAT of rect, or none/other>
//   selected TOOL        ok <indexes of the selected rows, blank-separated>
//   selectrows TOOL [N..] select exactly these rows of the tool's list (none: clear); ok
//   clipboard            ok <the clipboard's Unicode text, \ \r \n \t escaped>, or none
//   setclipboard TEXT    put TEXT on the clipboard as Unicode text; ok
//   menu MS              wait up to MS for a popup menu of the program to show; ok, or none
//   savedlg MS           wait up to MS for the program's Save dialog: ok <file name field>, or none
//   saveas PATH          put PATH into the Save dialog's file name field and press 保存; ok once
//                        the dialog is gone, "ok <question>" when it first asked whether to
//                        replace an existing file (answered yes), or timeout
//   savecancel           press the Save dialog's cancel button; ok once it is gone, none, timeout
//   pid                  ok <pid>
//   quit                 ok, and the driver ends
#include <windows.h>
#include <commctrl.h>
#include <psapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int TOOL_COUNT = 5;
constexpr int FIRST_BUTTON_ID = 1001;
constexpr UINT SEND_TIMEOUT_MS = 10000;
constexpr wchar_t FIELD = L'\x1F';
constexpr wchar_t ROW = L'\x1E';

struct Target {
    HWND main = nullptr;
    DWORD pid = 0;
    HANDLE process = nullptr;
    HWND target = nullptr;
    HWND port = nullptr;
    HWND targetLabel = nullptr;
    HWND portLabel = nullptr;
    HWND status = nullptr;
    HWND tab = nullptr;
    HWND buttons[TOOL_COUNT] = {};
    HWND lists[TOOL_COUNT] = {};
};

Target App;

// ---- text at the edges -------------------------------------------------------------------

std::wstring FromUtf8(const std::string& text)
{
    if (text.empty()) return {};
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(units, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), units);
    return wide;
}

std::string ToUtf8(const std::wstring& text)
{
    if (text.empty()) return {};
    const int bytes =
        WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string narrow(bytes, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), narrow.data(), bytes, nullptr,
                        nullptr);
    return narrow;
}

bool ReadLine(std::string& line)
{
    line.clear();
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    char c;
    DWORD got = 0;
    while (ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
        if (c == '\n') {
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return true;
        }
        line += c;
    }
    return !line.empty();
}

void Answer(const std::wstring& text)
{
    std::wstring clean = text;
    for (wchar_t& c : clean)
        if (c == L'\n' || c == L'\r') c = L' ';
    const std::string bytes = ToUtf8(clean) + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

std::wstring Ok(const std::wstring& payload) { return payload.empty() ? L"ok" : L"ok " + payload; }

// ---- windows of the program ----------------------------------------------------------------

std::wstring ClassOf(HWND window)
{
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

// WM_GETTEXT is marshalled across processes; GetWindowTextW would not ask an edit control.
std::wstring TextOf(HWND window)
{
    wchar_t text[8192] = {};
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(window, WM_GETTEXT, 8192, reinterpret_cast<LPARAM>(text), SMTO_NORMAL,
                             SEND_TIMEOUT_MS, &result))
        return L"";
    return text;
}

std::vector<HWND> Children(HWND parent)
{
    std::vector<HWND> children;
    for (HWND child = GetWindow(parent, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        children.push_back(child);
    return children;
}

RECT RectIn(HWND window, HWND parent)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&rect), 2);
    return rect;
}

bool LocateControls(HWND main)
{
    Target found;
    found.main = main;
    GetWindowThreadProcessId(main, &found.pid);
    for (HWND child : Children(main)) {
        const std::wstring cls = ClassOf(child);
        const RECT rect = RectIn(child, main);
        if (_wcsicmp(cls.c_str(), L"Edit") == 0) {
            if (!found.target || rect.left < RectIn(found.target, main).left) {
                found.port = found.target;
                found.target = child;
            } else {
                found.port = child;
            }
        } else if (_wcsicmp(cls.c_str(), L"Static") == 0) {
            // The labels are plain left-aligned statics; the status line alone never wraps.
            // (Its position is no guide: it moves to the bottom only once the window is laid out.)
            if ((GetWindowLongW(child, GWL_STYLE) & SS_TYPEMASK) == SS_LEFTNOWORDWRAP)
                found.status = child;
            else if (!found.targetLabel || rect.left < RectIn(found.targetLabel, main).left) {
                found.portLabel = found.targetLabel;
                found.targetLabel = child;
            } else {
                found.portLabel = child;
            }
        } else if (cls == WC_TABCONTROLW) {
            found.tab = child;
        } else if (_wcsicmp(cls.c_str(), L"Button") == 0) {
            const int id = GetDlgCtrlID(child) - FIRST_BUTTON_ID;
            if (id >= 0 && id < TOOL_COUNT) found.buttons[id] = child;
        }
    }
    if (!found.tab) return false;
    // The lists were created in tool order; siblings keep their creation order.
    int next = 0;
    for (HWND child : Children(found.tab))
        if (ClassOf(child) == WC_LISTVIEWW && next < TOOL_COUNT) found.lists[next++] = child;
    if (next != TOOL_COUNT || !found.target || !found.port || !found.status || !found.portLabel) return false;
    for (HWND button : found.buttons)
        if (!button) return false;
    found.process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE |
                                    PROCESS_QUERY_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE,
                                FALSE, found.pid);
    if (!found.process) return false;
    if (App.process) CloseHandle(App.process);
    App = found;
    return true;
}

// Memory inside the program for messages whose lParam points at a structure.
struct Remote {
    void* base = nullptr;
    ~Remote()
    {
        if (base) VirtualFreeEx(App.process, base, 0, MEM_RELEASE);
    }
};

constexpr size_t REMOTE_TEXT_UNITS = 4096;
constexpr size_t REMOTE_TEXT_OFFSET = 256;

bool Allocate(Remote& remote)
{
    remote.base = VirtualAllocEx(App.process, nullptr, REMOTE_TEXT_OFFSET + REMOTE_TEXT_UNITS * sizeof(wchar_t),
                                 MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    return remote.base != nullptr;
}

wchar_t* RemoteText(const Remote& remote)
{
    return reinterpret_cast<wchar_t*>(static_cast<char*>(remote.base) + REMOTE_TEXT_OFFSET);
}

std::wstring ReadRemoteText(const Remote& remote)
{
    std::vector<wchar_t> text(REMOTE_TEXT_UNITS, L'\0');
    SIZE_T read = 0;
    ReadProcessMemory(App.process, RemoteText(remote), text.data(), REMOTE_TEXT_UNITS * sizeof(wchar_t), &read);
    text.back() = L'\0';
    return text.data();
}

LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    DWORD_PTR result = 0;
    SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, SEND_TIMEOUT_MS, &result);
    return static_cast<LRESULT>(result);
}

std::wstring CellText(const Remote& remote, HWND list, int row, int column)
{
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    item.iSubItem = column;
    item.pszText = RemoteText(remote);
    item.cchTextMax = static_cast<int>(REMOTE_TEXT_UNITS);
    const wchar_t empty = L'\0';
    WriteProcessMemory(App.process, RemoteText(remote), &empty, sizeof(empty), nullptr);
    WriteProcessMemory(App.process, remote.base, &item, sizeof(item), nullptr);
    Send(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(remote.base));
    return ReadRemoteText(remote);
}

int ColumnCount(HWND list)
{
    HWND header = reinterpret_cast<HWND>(Send(list, LVM_GETHEADER, 0, 0));
    return static_cast<int>(Send(header, HDM_GETITEMCOUNT, 0, 0));
}

int64_t MsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// ---- commands ------------------------------------------------------------------------------

bool ParseInt(const std::wstring& text, int& value)
{
    if (text.empty()) return false;
    wchar_t* end = nullptr;
    value = static_cast<int>(wcstol(text.c_str(), &end, 10));
    return end && *end == L'\0';
}

bool ToolArg(const std::wstring& text, int& tool) { return ParseInt(text, tool) && tool >= 0 && tool < TOOL_COUNT; }

HWND FieldWindow(const std::wstring& name)
{
    if (name == L"target") return App.target;
    if (name == L"port") return App.port;
    if (name == L"status") return App.status;
    if (name == L"title") return App.main;
    return nullptr;
}

std::wstring Attach(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        HWND main = FindWindowW(L"ZIDuruvoz", nullptr);
        // Visible means every control exists and the first layout has run.
        if (main && IsWindowVisible(main) && LocateControls(main)) return Ok(std::to_wstring(App.pid));
        if (MsSince(start) > timeoutMs) return L"timeout";
        Sleep(50);
    }
}

std::wstring Idle(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    DWORD_PTR result = 0;
    if (!SendMessageTimeoutW(App.main, WM_NULL, 0, 0, SMTO_NORMAL, timeoutMs, &result)) return L"timeout";
    return Ok(std::to_wstring(MsSince(start)));
}

std::wstring Click(int tool, int timeoutMs)
{
    // A sent notification is handled ahead of anything posted, and the WM_NULL behind it comes
    // back only when the press has been handled or a message box of it is waiting for the user.
    SendNotifyMessageW(App.main, WM_COMMAND, MAKEWPARAM(FIRST_BUTTON_ID + tool, BN_CLICKED),
                       reinterpret_cast<LPARAM>(App.buttons[tool]));
    return Idle(timeoutMs);
}

std::wstring SelectTab(int tool, int timeoutMs)
{
    Remote remote;
    if (!Allocate(remote)) return L"err no memory in the program";
    Send(App.tab, TCM_GETITEMRECT, tool, reinterpret_cast<LPARAM>(remote.base));
    RECT rect{};
    ReadProcessMemory(App.process, remote.base, &rect, sizeof(rect), nullptr);
    const LPARAM point = MAKELPARAM((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    // Sent, not posted: a sent message is handled ahead of rows that workers have queued.
    Send(App.tab, WM_LBUTTONDOWN, MK_LBUTTON, point);
    Send(App.tab, WM_LBUTTONUP, 0, point);
    const auto start = std::chrono::steady_clock::now();
    // The tab control selects on the press and notifies its parent within the same message.
    while (Send(App.tab, TCM_GETCURSEL, 0, 0) != tool) {
        if (MsSince(start) > timeoutMs)
            return L"timeout " + std::to_wstring(rect.left) + L"," + std::to_wstring(rect.top) + L"," +
                   std::to_wstring(rect.right) + L"," + std::to_wstring(rect.bottom);
        Sleep(10);
    }
    return Idle(timeoutMs);
}

std::wstring Rows(int tool)
{
    Remote remote;
    if (!Allocate(remote)) return L"err no memory in the program";
    HWND list = App.lists[tool];
    const int count = static_cast<int>(Send(list, LVM_GETITEMCOUNT, 0, 0));
    const int columns = ColumnCount(list);
    std::wstring payload;
    for (int row = 0; row < count; ++row) {
        if (row > 0) payload += ROW;
        for (int column = 0; column < columns; ++column) {
            if (column > 0) payload += FIELD;
            payload += CellText(remote, list, row, column);
        }
    }
    return Ok(payload);
}

std::wstring Columns(int tool)
{
    Remote remote;
    if (!Allocate(remote)) return L"err no memory in the program";
    HWND list = App.lists[tool];
    const int count = ColumnCount(list);
    std::wstring payload;
    for (int column = 0; column < count; ++column) {
        LVCOLUMNW info{};
        info.mask = LVCF_TEXT;
        info.pszText = RemoteText(remote);
        info.cchTextMax = static_cast<int>(REMOTE_TEXT_UNITS);
        WriteProcessMemory(App.process, remote.base, &info, sizeof(info), nullptr);
        Send(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(remote.base));
        if (column > 0) payload += FIELD;
        payload += ReadRemoteText(remote);
    }
    return Ok(payload);
}

std::wstring Widths(int tool)
{
    std::wstring payload;
    for (int column = 0; column < ColumnCount(App.lists[tool]); ++column)
        payload += (column ? L" " : L"") + std::to_wstring(Send(App.lists[tool], LVM_GETCOLUMNWIDTH, column, 0));
    return Ok(payload);
}

// The Save dialog's file name field: an edit (edt1) or, in newer layouts, a combo box (cmb13)
// holding an edit.
constexpr int FILE_NAME_EDIT = 0x480;
constexpr int FILE_NAME_COMBO = 0x47C;

HWND SaveDialogNameField(HWND dialog)
{
    if (HWND edit = GetDlgItem(dialog, FILE_NAME_EDIT)) return edit;
    if (HWND combo = GetDlgItem(dialog, FILE_NAME_COMBO)) return combo;
    return nullptr;
}

// A visible dialog of the program owned by a window; with saveDialog, only one with a file name
// field.
struct DialogSearch {
    DWORD pid;
    HWND owner;
    bool saveDialog;
    HWND found;
};

BOOL CALLBACK FindDialogProc(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<DialogSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    if (pid == search->pid && ClassOf(window) == L"#32770" && GetWindow(window, GW_OWNER) == search->owner &&
        IsWindowVisible(window) && (!search->saveDialog || SaveDialogNameField(window))) {
        search->found = window;
        return FALSE;
    }
    return TRUE;
}

HWND FindBox(HWND owner = App.main)
{
    DialogSearch search{App.pid, owner, false, nullptr};
    EnumWindows(FindDialogProc, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring BoxText(HWND box)
{
    std::wstring text;
    for (HWND child : Children(box))
        if (_wcsicmp(ClassOf(child).c_str(), L"Static") == 0) {
            const std::wstring piece = TextOf(child);
            if (piece.size() > text.size()) text = piece;
        }
    return text;
}

// Pixels of a square drawn by paint into a bitmap of the given background.
template <typename Paint>
std::vector<COLORREF> Pixels(int size, COLORREF background, Paint paint)
{
    HDC screen = GetDC(nullptr);
    HDC dc = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, size, size);
    HGDIOBJ previous = SelectObject(dc, bitmap);
    RECT all{0, 0, size, size};
    HBRUSH brush = CreateSolidBrush(background);
    FillRect(dc, &all, brush);
    DeleteObject(brush);
    paint(dc, screen);
    std::vector<COLORREF> pixels;
    for (int y = 0; y < size; ++y)
        for (int x = 0; x < size; ++x) pixels.push_back(GetPixel(dc, x, y));
    SelectObject(dc, previous);
    DeleteObject(bitmap);
    DeleteDC(dc);
    ReleaseDC(nullptr, screen);
    return pixels;
}

// The box's icon as a word: its picture on the screen compared with the system icons drawn here
// (icon handles of another process cannot be read under Wine).
std::wstring BoxIcon(HWND box)
{
    struct Known {
        LPCWSTR id;
        const wchar_t* name;
    };
    const Known known[] = {{IDI_ASTERISK, L"information"}, {IDI_EXCLAMATION, L"warning"}, {IDI_HAND, L"error"},
                           {IDI_QUESTION, L"question"}};
    const int size = GetSystemMetrics(SM_CXICON);
    for (HWND child : Children(box)) {
        if (!Send(child, STM_GETICON, 0, 0)) continue;
        RECT rect{};
        GetWindowRect(child, &rect);
        HDC screen = GetDC(nullptr);
        const COLORREF background = GetPixel(screen, rect.left, rect.top);
        ReleaseDC(nullptr, screen);
        const std::vector<COLORREF> shown = Pixels(size, background, [&](HDC dc, HDC from) {
            BitBlt(dc, 0, 0, size, size, from, rect.left, rect.top, SRCCOPY);
        });
        for (const Known& k : known) {
            HICON icon = LoadIconW(nullptr, k.id);
            if (Pixels(size, background, [&](HDC dc, HDC) { DrawIconEx(dc, 0, 0, icon, size, size, 0, nullptr, DI_NORMAL); }) == shown)
                return k.name;
        }
        return L"other";
    }
    return L"none";
}

std::wstring Box(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (HWND box = FindBox()) {
            // A box just shown may not be painted yet.
            std::wstring icon = BoxIcon(box);
            for (int tries = 0; tries < 40 && (icon == L"other" || icon == L"none"); ++tries) {
                Sleep(25);
                icon = BoxIcon(box);
            }
            return Ok(TextOf(box) + FIELD + BoxText(box) + FIELD + icon);
        }
        if (MsSince(start) >= timeoutMs) return L"none";
        Sleep(20);
    }
}

std::wstring BoxOk(int timeoutMs)
{
    HWND box = FindBox();
    if (!box) return L"none";
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(box, IDOK)));
    const auto start = std::chrono::steady_clock::now();
    while (IsWindow(box)) {
        if (MsSince(start) > timeoutMs) return L"timeout";
        Sleep(10);
    }
    return Idle(timeoutMs);
}

std::wstring Close(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    PostMessageW(App.main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(App.process, timeoutMs) != WAIT_OBJECT_0) return L"timeout";
    return Ok(std::to_wstring(MsSince(start)));
}

// One WM_NULL round trip; how long the window took to answer (the full timeout when it did not).
int64_t NullRoundTrip()
{
    const auto start = std::chrono::steady_clock::now();
    DWORD_PTR result = 0;
    SendMessageTimeoutW(App.main, WM_NULL, 0, 0, SMTO_NORMAL, SEND_TIMEOUT_MS, &result);
    return MsSince(start);
}

std::wstring Press(int tool, int watchMs, const std::wstring& stopText)
{
    const auto start = std::chrono::steady_clock::now();
    SendNotifyMessageW(App.main, WM_COMMAND, MAKEWPARAM(FIRST_BUTTON_ID + tool, BN_CLICKED),
                       reinterpret_cast<LPARAM>(App.buttons[tool]));
    int64_t longest = 0;
    int64_t stopAt = -1;
    while (MsSince(start) < watchMs) {
        longest = std::max(longest, NullRoundTrip());
        const auto asked = std::chrono::steady_clock::now();
        const std::wstring status = TextOf(App.status);
        longest = std::max(longest, MsSince(asked));
        if (stopAt < 0 && !stopText.empty() && status == stopText) stopAt = MsSince(start);
        Sleep(5);
    }
    return Ok(std::to_wstring(longest) + L" " + std::to_wstring(stopAt));
}

std::wstring Watch(int watchMs)
{
    const auto start = std::chrono::steady_clock::now();
    int64_t longest = 0;
    while (MsSince(start) < watchMs) {
        longest = std::max(longest, NullRoundTrip());
        Sleep(5);
    }
    return Ok(std::to_wstring(longest));
}

// At log-off Windows ends the process soon after WM_ENDSESSION returns: whatever the program
// has not written by then is lost, so the process is ended here with no delay at all.
std::wstring EndSession()
{
    constexpr UINT END_SESSION_TIMEOUT_MS = 30000;
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(App.main, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL,
                             END_SESSION_TIMEOUT_MS, &answer))
        return L"timeout query";
    const auto start = std::chrono::steady_clock::now();
    DWORD_PTR ignored = 0;
    if (!SendMessageTimeoutW(App.main, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL,
                             END_SESSION_TIMEOUT_MS, &ignored))
        return L"timeout end";
    const int64_t took = MsSince(start);
    TerminateProcess(App.process, 0);
    WaitForSingleObject(App.process, END_SESSION_TIMEOUT_MS);
    return Ok(std::to_wstring(answer) + L" " + std::to_wstring(took));
}

std::wstring CloseWatch(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    PostMessageW(App.main, WM_CLOSE, 0, 0);
    int64_t longest = 0;
    int64_t hidden = -1;
    while (IsWindow(App.main) && MsSince(start) < timeoutMs) {
        longest = std::max(longest, NullRoundTrip());
        if (hidden < 0 && !IsWindowVisible(App.main)) hidden = MsSince(start);
        Sleep(5);
    }
    if (hidden < 0) hidden = MsSince(start);
    const int64_t left = std::max<int64_t>(0, timeoutMs - MsSince(start));
    if (WaitForSingleObject(App.process, static_cast<DWORD>(left)) != WAIT_OBJECT_0) return L"timeout";
    return Ok(std::to_wstring(longest) + L" " + std::to_wstring(hidden) + L" " + std::to_wstring(MsSince(start)));
}

// A figure the system cannot give (Wine has no handle count or memory figures of another
// process) is reported as -1, never as a made-up 0.
std::wstring Sample()
{
    DWORD handles = 0;
    const long long handleCount =
        GetProcessHandleCount(App.process, &handles) && handles > 0 ? static_cast<long long>(handles) : -1;
    PROCESS_MEMORY_COUNTERS_EX memory{};
    memory.cb = sizeof(memory);
    const bool haveMemory =
        GetProcessMemoryInfo(App.process, reinterpret_cast<PROCESS_MEMORY_COUNTERS*>(&memory), sizeof(memory)) &&
        memory.PrivateUsage > 0;
    const long long privateBytes = haveMemory ? static_cast<long long>(memory.PrivateUsage) : -1;
    long long threads = -1;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot != INVALID_HANDLE_VALUE) {
        threads = 0;
        THREADENTRY32 entry{};
        entry.dwSize = sizeof(entry);
        for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
            if (entry.th32OwnerProcessID == App.pid) ++threads;
        CloseHandle(snapshot);
    }
    return Ok(L"handles=" + std::to_wstring(handleCount) + L" threads=" + std::to_wstring(threads) +
              L" private=" + std::to_wstring(privateBytes));
}

// A file held open with no sharing at all, as another program that locks it would.
HANDLE Held = INVALID_HANDLE_VALUE;

std::wstring Hold(const std::wstring& path)
{
    if (Held != INVALID_HANDLE_VALUE) return L"err already holding a file";
    Held = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
    return Held == INVALID_HANDLE_VALUE ? L"err cannot open " + std::to_wstring(GetLastError()) : L"ok";
}

std::wstring Release()
{
    if (Held == INVALID_HANDLE_VALUE) return L"none";
    CloseHandle(Held);
    Held = INVALID_HANDLE_VALUE;
    return L"ok";
}

// Splits "verb rest": the rest is kept verbatim (a target text may hold blanks).
void SplitWord(const std::wstring& line, std::wstring& word, std::wstring& rest)
{
    const size_t blank = line.find(L' ');
    word = line.substr(0, blank);
    rest = blank == std::wstring::npos ? L"" : line.substr(blank + 1);
}

std::wstring RectText(RECT rect)
{
    return Ok(std::to_wstring(rect.left) + L" " + std::to_wstring(rect.top) + L" " + std::to_wstring(rect.right) +
              L" " + std::to_wstring(rect.bottom));
}

RECT ScreenRect(HWND window)
{
    RECT rect{};
    GetWindowRect(window, &rect);
    return rect;
}

// A rectangle that the program fills in for a message, in the client coordinates of window.
bool RemoteRect(HWND window, UINT message, WPARAM wParam, LONG left, RECT& rect)
{
    Remote remote;
    if (!Allocate(remote)) return false;
    RECT in{left, 0, 0, 0};
    WriteProcessMemory(App.process, remote.base, &in, sizeof(in), nullptr);
    if (!Send(window, message, wParam, reinterpret_cast<LPARAM>(remote.base))) return false;
    ReadProcessMemory(App.process, remote.base, &rect, sizeof(rect), nullptr);
    MapWindowPoints(window, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    return true;
}

HWND Header(int tool) { return reinterpret_cast<HWND>(Send(App.lists[tool], LVM_GETHEADER, 0, 0)); }

std::wstring Rect(const std::wstring& what)
{
    std::wstring name, args, first, second;
    SplitWord(what, name, args);
    SplitWord(args, first, second);
    int index = 0;
    int row = 0;
    if (name == L"main") return RectText(ScreenRect(App.main));
    if (name == L"workarea") {
        MONITORINFO monitor{};
        monitor.cbSize = sizeof(monitor);
        HMONITOR shown = MonitorFromWindow(App.main, MONITOR_DEFAULTTONEAREST);
        if (!GetMonitorInfoW(shown, &monitor)) return L"none";
        return RectText(monitor.rcWork);
    }
    if (name == L"client") {
        RECT rect{};
        GetClientRect(App.main, &rect);
        MapWindowPoints(App.main, nullptr, reinterpret_cast<POINT*>(&rect), 2);
        return RectText(rect);
    }
    const struct {
        const wchar_t* name;
        HWND window;
    } plain[] = {{L"target", App.target}, {L"port", App.port}, {L"targetlabel", App.targetLabel},
                 {L"portlabel", App.portLabel}, {L"status", App.status}, {L"tab", App.tab}};
    for (const auto& p : plain)
        if (name == p.name) return RectText(ScreenRect(p.window));
    if (!ToolArg(first, index)) return L"err rect: which one?";
    if (name == L"button") return RectText(ScreenRect(App.buttons[index]));
    if (name == L"list") return RectText(ScreenRect(App.lists[index]));
    if (name == L"header") return RectText(ScreenRect(Header(index)));
    RECT rect{};
    if (name == L"tabitem")
        return RemoteRect(App.tab, TCM_GETITEMRECT, index, 0, rect) ? RectText(rect) : L"none";
    if (name == L"row" && ParseInt(second, row))
        return RemoteRect(App.lists[index], LVM_GETITEMRECT, row, LVIR_BOUNDS, rect) ? RectText(rect) : L"none";
    return L"err rect: which one?";
}

std::wstring TextWidth(int tool, const std::wstring& text)
{
    Remote remote;
    if (!Allocate(remote) || text.size() + 1 > REMOTE_TEXT_UNITS) return L"err cannot pass the text";
    WriteProcessMemory(App.process, RemoteText(remote), text.c_str(), (text.size() + 1) * sizeof(wchar_t), nullptr);
    const LPARAM remoteText = reinterpret_cast<LPARAM>(RemoteText(remote));
    return Ok(std::to_wstring(Send(App.lists[tool], LVM_GETSTRINGWIDTHW, 0, remoteText)));
}

std::wstring Focus()
{
    GUITHREADINFO info{};
    info.cbSize = sizeof(info);
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(App.main, nullptr), &info) || !info.hwndFocus) return Ok(L"none");
    HWND focus = info.hwndFocus;
    if (focus == App.target) return Ok(L"target");
    if (focus == App.port) return Ok(L"port");
    if (focus == App.tab) return Ok(L"tab");
    if (focus == App.main) return Ok(L"main");
    for (int tool = 0; tool < TOOL_COUNT; ++tool) {
        if (focus == App.buttons[tool]) return Ok(L"button " + std::to_wstring(tool));
        if (focus == App.lists[tool]) return Ok(L"list " + std::to_wstring(tool));
    }
    return Ok(L"other");
}

std::wstring Selected(int tool)
{
    std::wstring payload;
    HWND list = App.lists[tool];
    for (int row = static_cast<int>(Send(list, LVM_GETNEXTITEM, static_cast<WPARAM>(-1), LVNI_SELECTED)); row >= 0;
         row = static_cast<int>(Send(list, LVM_GETNEXTITEM, row, LVNI_SELECTED)))
        payload += (payload.empty() ? L"" : L" ") + std::to_wstring(row);
    return Ok(payload);
}

std::wstring SelectRows(int tool, const std::wstring& rows)
{
    Remote remote;
    if (!Allocate(remote)) return L"err no memory in the program";
    HWND list = App.lists[tool];
    auto setState = [&](int row, UINT state) {
        LVITEMW item{};
        item.stateMask = LVIS_SELECTED | LVIS_FOCUSED;
        item.state = state;
        WriteProcessMemory(App.process, remote.base, &item, sizeof(item), nullptr);
        Send(list, LVM_SETITEMSTATE, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(remote.base));
    };
    setState(-1, 0);
    std::wstring rest = rows, word;
    while (!rest.empty()) {
        std::wstring tail;
        SplitWord(rest, word, tail);
        rest = tail;
        int row = 0;
        if (word.empty()) continue;
        if (!ParseInt(word, row)) return L"err selectrows <tool> [rows]";
        setState(row, LVIS_SELECTED | LVIS_FOCUSED);
    }
    return L"ok";
}

std::wstring Escaped(const std::wstring& text)
{
    std::wstring out;
    for (wchar_t c : text) {
        if (c == L'\\') out += L"\\\\";
        else if (c == L'\r') out += L"\\r";
        else if (c == L'\n') out += L"\\n";
        else if (c == L'\t') out += L"\\t";
        else out += c;
    }
    return out;
}

// Opened with no owner window, the clipboard could be read but not set: EmptyClipboard would
// leave it without an owner, and SetClipboardData then fails.
HWND ClipboardOwner()
{
    static HWND owner = CreateWindowExW(0, L"STATIC", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    return owner;
}

// The program may hold the clipboard open for a moment while it copies.
bool OpenClipboardSoon()
{
    for (int attempt = 0; attempt < 50; ++attempt) {
        if (OpenClipboard(ClipboardOwner())) return true;
        Sleep(20);
    }
    return false;
}

std::wstring Clipboard()
{
    if (!OpenClipboardSoon()) return L"err clipboard busy";
    std::wstring text;
    bool found = false;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const wchar_t* locked = static_cast<const wchar_t*>(GlobalLock(data))) {
            text = locked;
            found = true;
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return found ? Ok(Escaped(text)) : L"none";
}

std::wstring SetClipboard(const std::wstring& text)
{
    if (!OpenClipboardSoon()) return L"err clipboard busy";
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, (text.size() + 1) * sizeof(wchar_t));
    bool done = false;
    if (memory) {
        std::wmemcpy(static_cast<wchar_t*>(GlobalLock(memory)), text.c_str(), text.size() + 1);
        GlobalUnlock(memory);
        done = EmptyClipboard() && SetClipboardData(CF_UNICODETEXT, memory);
        if (!done) GlobalFree(memory);
    }
    CloseClipboard();
    return done ? L"ok" : L"err clipboard not set";
}

HWND FindSaveDialog()
{
    DialogSearch search{App.pid, App.main, true, nullptr};
    EnumWindows(FindDialogProc, reinterpret_cast<LPARAM>(&search));
    return search.found;
}

std::wstring SaveDialog(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        if (HWND dialog = FindSaveDialog()) return Ok(TextOf(SaveDialogNameField(dialog)));
        if (MsSince(start) >= timeoutMs) return L"none";
        Sleep(20);
    }
}

std::wstring SaveAs(const std::wstring& path)
{
    HWND dialog = FindSaveDialog();
    if (!dialog) return L"none";
    Send(SaveDialogNameField(dialog), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()));
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    const auto start = std::chrono::steady_clock::now();
    std::wstring question;
    while (IsWindow(dialog)) {
        if (MsSince(start) > static_cast<int64_t>(SEND_TIMEOUT_MS)) return L"timeout";
        // The dialog's own box: the file exists, replace it?
        if (HWND box = FindBox(dialog); box && question.empty()) {
            question = BoxText(box);
            PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDYES, BN_CLICKED),
                         reinterpret_cast<LPARAM>(GetDlgItem(box, IDYES)));
        }
        Sleep(10);
    }
    return Ok(question);
}

struct MenuSearch {
    DWORD pid;
    bool found;
};

BOOL CALLBACK FindMenuProc(HWND window, LPARAM param)
{
    auto* search = reinterpret_cast<MenuSearch*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    // "#32768": the class of every popup menu.
    if (pid == search->pid && ClassOf(window) == L"#32768" && IsWindowVisible(window)) {
        search->found = true;
        return FALSE;
    }
    return TRUE;
}

std::wstring WaitForMenu(int timeoutMs)
{
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        MenuSearch search{App.pid, false};
        EnumWindows(FindMenuProc, reinterpret_cast<LPARAM>(&search));
        if (search.found) return L"ok";
        if (MsSince(start) >= timeoutMs) return L"none";
        Sleep(20);
    }
}

std::wstring SaveCancel()
{
    HWND dialog = FindSaveDialog();
    if (!dialog) return L"none";
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDCANCEL)));
    const auto start = std::chrono::steady_clock::now();
    while (IsWindow(dialog)) {
        if (MsSince(start) > static_cast<int64_t>(SEND_TIMEOUT_MS)) return L"timeout";
        Sleep(10);
    }
    return L"ok";
}


std::wstring Run(const std::wstring& line, bool& quit)
{
    std::wstring verb, rest, first, second;
    SplitWord(line, verb, rest);
    SplitWord(rest, first, second);
    int tool = 0;
    int ms = 0;
    if (verb == L"quit") {
        quit = true;
        return L"ok";
    }
    if (verb == L"attach") return ParseInt(rest, ms) ? Attach(ms) : L"err attach <timeout_ms>";
    if (verb == L"hold") return Hold(rest);
    if (verb == L"release") return Release();
    if (!App.main) return L"err not attached";
    if (verb == L"text") {
        HWND window = FieldWindow(rest);
        return window ? Ok(TextOf(window)) : L"err text target|port|status|title";
    }
    if (verb == L"set") {
        HWND window = FieldWindow(first);
        if (!window || window == App.status || window == App.main) return L"err set target|port <text>";
        Send(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(second.c_str()));
        return TextOf(window) == second ? L"ok" : L"err text not taken";
    }
    if (verb == L"click") {
        if (!ToolArg(first, tool)) return L"err click <tool> [timeout_ms]";
        if (!ParseInt(second, ms)) ms = SEND_TIMEOUT_MS;
        return Click(tool, ms);
    }
    if (verb == L"buttons") {
        std::wstring payload;
        for (int i = 0; i < TOOL_COUNT; ++i) payload += (i ? std::wstring(1, FIELD) : L"") + TextOf(App.buttons[i]);
        return Ok(payload);
    }
    if (verb == L"tab") return Ok(std::to_wstring(Send(App.tab, TCM_GETCURSEL, 0, 0)));
    if (verb == L"visible") {
        std::wstring payload;
        for (int i = 0; i < TOOL_COUNT; ++i)
            if (IsWindowVisible(App.lists[i])) payload += (payload.empty() ? L"" : L" ") + std::to_wstring(i);
        return Ok(payload);
    }
    if (verb == L"select") return ToolArg(rest, tool) ? SelectTab(tool, SEND_TIMEOUT_MS) : L"err select <tool>";
    if (verb == L"count")
        return ToolArg(rest, tool) ? Ok(std::to_wstring(Send(App.lists[tool], LVM_GETITEMCOUNT, 0, 0)))
                                   : L"err count <tool>";
    if (verb == L"rows") return ToolArg(rest, tool) ? Rows(tool) : L"err rows <tool>";
    if (verb == L"columns") return ToolArg(rest, tool) ? Columns(tool) : L"err columns <tool>";
    if (verb == L"widths") return ToolArg(rest, tool) ? Widths(tool) : L"err widths <tool>";
    if (verb == L"box") return ParseInt(rest, ms) ? Box(ms) : L"err box <timeout_ms>";
    if (verb == L"boxok") return BoxOk(ParseInt(rest, ms) ? ms : SEND_TIMEOUT_MS);
    if (verb == L"idle") return Idle(ParseInt(rest, ms) ? ms : SEND_TIMEOUT_MS);
    if (verb == L"close") return Close(ParseInt(rest, ms) ? ms : SEND_TIMEOUT_MS);
    if (verb == L"press") {
        std::wstring watch, text;
        SplitWord(second, watch, text);
        if (!ToolArg(first, tool) || !ParseInt(watch, ms)) return L"err press <tool> <watch_ms> [status text]";
        return Press(tool, ms, text);
    }
    if (verb == L"watch") return ParseInt(rest, ms) ? Watch(ms) : L"err watch <ms>";
    if (verb == L"endsession") return EndSession();
    if (verb == L"closewatch") return ParseInt(rest, ms) ? CloseWatch(ms) : L"err closewatch <timeout_ms>";
    if (verb == L"sample") return Sample();
    if (verb == L"rect") return Rect(rest);
    if (verb == L"textwidth") return ToolArg(first, tool) ? TextWidth(tool, second) : L"err textwidth <tool> <text>";
    if (verb == L"focus") return Focus();
    if (verb == L"selected") return ToolArg(rest, tool) ? Selected(tool) : L"err selected <tool>";
    if (verb == L"selectrows") return ToolArg(first, tool) ? SelectRows(tool, second) : L"err selectrows <tool> [rows]";
    if (verb == L"clipboard") return Clipboard();
    if (verb == L"setclipboard") return SetClipboard(rest);
    if (verb == L"savedlg") return ParseInt(rest, ms) ? SaveDialog(ms) : L"err savedlg <timeout_ms>";
    if (verb == L"saveas") return SaveAs(rest);
    if (verb == L"savecancel") return SaveCancel();
    if (verb == L"menu") return ParseInt(rest, ms) ? WaitForMenu(ms) : L"err menu <timeout_ms>";
    if (verb == L"pid") return Ok(std::to_wstring(App.pid));
    return L"err unknown command";
}

} // namespace

int wmain()
{
    std::string line;
    bool quit = false;
    while (!quit && ReadLine(line)) Answer(Run(FromUtf8(line), quit));
    if (App.process) CloseHandle(App.process);
    Release();
    return 0;
}
