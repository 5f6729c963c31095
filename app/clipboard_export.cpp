#include "app/clipboard_export.h"
#include "app/ui.h"
#include "core/text_file.h"

#include <commdlg.h>
#include <windowsx.h>

#include <cwchar>

namespace {

constexpr std::string_view UTF8_BOM = "\xEF\xBB\xBF";
constexpr const wchar_t* LINE_END = L"\r\n";
constexpr int TITLE_UNITS = 256;
constexpr int FIRST_CELL_UNITS = 256;
// Far beyond any cell a tool writes; a longer one is cut here rather than grown without end.
constexpr int MAX_CELL_UNITS = 1 << 20;
// The Save dialog's path buffer: room for long paths, which the dialog may return.
constexpr DWORD SAVE_PATH_UNITS = 32768;
constexpr int CLIPBOARD_ATTEMPTS = 10;
constexpr DWORD CLIPBOARD_PAUSE_MS = 20;

const wchar_t* const CSV_FILTER = L"CSV 文件 (*.csv)\0*.csv\0所有文件 (*.*)\0*.*\0";

std::wstring ClipboardCell(const std::wstring& cell)
{
    std::wstring clean = cell;
    for (wchar_t& c : clean)
        if (c == L'\t' || c == L'\r' || c == L'\n') c = L' ';
    return clean;
}

std::wstring CsvCell(const std::wstring& cell)
{
    if (cell.find_first_of(L",\"\r\n") == std::wstring::npos) return cell;
    std::wstring quoted = L"\"";
    for (wchar_t c : cell) {
        if (c == L'"') quoted += L'"';
        quoted += c;
    }
    return quoted + L"\"";
}

template <typename CellText>
void AppendLine(std::wstring& text, const std::vector<std::wstring>& cells, wchar_t separator, CellText cellText)
{
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i > 0) text += separator;
        text += cellText(cells[i]);
    }
    text += LINE_END;
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

int ColumnCount(HWND list)
{
    HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    return static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
}

std::wstring CellText(HWND list, int row, int column)
{
    std::vector<wchar_t> buffer(FIRST_CELL_UNITS);
    for (;;) {
        LVITEMW item{};
        item.iSubItem = column;
        item.pszText = buffer.data();
        item.cchTextMax = static_cast<int>(buffer.size());
        const int length = static_cast<int>(SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item)));
        // A full buffer may mean a cut text: ask again with twice the room.
        if (length + 1 < item.cchTextMax || item.cchTextMax >= MAX_CELL_UNITS)
            return std::wstring(item.pszText, static_cast<size_t>(length));
        buffer.resize(buffer.size() * 2);
    }
}

// The titles and the rows that pass: every row, or only the selected ones.
ListTable ReadList(HWND list, bool selectedOnly)
{
    ListTable table;
    const int columns = ColumnCount(list);
    for (int column = 0; column < columns; ++column) {
        wchar_t title[TITLE_UNITS] = {};
        LVCOLUMNW info{};
        info.mask = LVCF_TEXT;
        info.pszText = title;
        info.cchTextMax = TITLE_UNITS;
        SendMessageW(list, LVM_GETCOLUMNW, column, reinterpret_cast<LPARAM>(&info));
        table.titles.push_back(title);
    }
    const UINT which = selectedOnly ? LVNI_SELECTED : LVNI_ALL;
    for (int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, -1, which)); row >= 0;
         row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, row, which))) {
        std::vector<std::wstring> cells;
        for (int column = 0; column < columns; ++column) cells.push_back(CellText(list, row, column));
        table.rows.push_back(std::move(cells));
    }
    return table;
}

void ShowNotice(const std::wstring& text) { MessageBoxW(MainWindow, text.c_str(), L"提示", MB_ICONWARNING | MB_OK); }

// Another program may hold the clipboard open for a moment (a clipboard manager reading it).
bool OpenClipboardSoon()
{
    for (int attempt = 1; attempt <= CLIPBOARD_ATTEMPTS; ++attempt) {
        if (OpenClipboard(MainWindow)) return true;
        Sleep(CLIPBOARD_PAUSE_MS);
    }
    return false;
}

// The error of a call that just failed; never 0, which would read as success.
DWORD FailureCode()
{
    const DWORD error = GetLastError();
    return error != 0 ? error : ERROR_ACCESS_DENIED;
}

DWORD PutOnClipboard(const std::wstring& text)
{
    if (!OpenClipboardSoon()) return FailureCode();
    DWORD error = 0;
    const size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE, bytes);
    void* target = memory ? GlobalLock(memory) : nullptr;
    if (!target) {
        error = ERROR_NOT_ENOUGH_MEMORY;
    } else {
        std::wmemcpy(static_cast<wchar_t*>(target), text.c_str(), text.size() + 1);
        GlobalUnlock(memory);
        // The clipboard owns the memory once SetClipboardData has taken it, and only then.
        if (!EmptyClipboard() || !SetClipboardData(CF_UNICODETEXT, memory))
            error = FailureCode();
        else
            memory = nullptr;
    }
    if (memory) GlobalFree(memory);
    CloseClipboard();
    return error;
}

// In the chosen file's folder, so that replacing the file is a rename; the process id keeps two
// running copies of the program apart. extension: "tmp" for the new content, "bak" for the old.
std::wstring PathBeside(const std::wstring& path, const wchar_t* extension)
{
    const size_t slash = path.find_last_of(L"\\/");
    wchar_t name[32];
    const unsigned long process = GetCurrentProcessId() & 0xFFFFFF;
    swprintf(name, 32, L"~zd%06lX.%ls", process, extension);
    return path.substr(0, slash == std::wstring::npos ? 0 : slash + 1) + name;
}

// The list shown for the tool that owns the visible tab.
HWND VisibleList() { return ResultLists[CurrentTab]; }

} // namespace

std::wstring ClipboardText(const ListTable& table)
{
    std::wstring text;
    AppendLine(text, table.titles, L'\t', ClipboardCell);
    for (const std::vector<std::wstring>& row : table.rows) AppendLine(text, row, L'\t', ClipboardCell);
    return text;
}

bool CsvBytes(const ListTable& table, std::string& bytes)
{
    std::wstring text;
    AppendLine(text, table.titles, L',', CsvCell);
    for (const std::vector<std::wstring>& row : table.rows) AppendLine(text, row, L',', CsvCell);
    std::string encoded;
    if (!ToUtf8(text, encoded)) return false;
    bytes = std::string(UTF8_BOM) + encoded;
    return true;
}

std::wstring ExportFileName(int tool, const SYSTEMTIME& time)
{
    wchar_t stamp[32];
    swprintf(stamp, 32, L"-%04u%02u%02u-%02u%02u%02u.csv", time.wYear, time.wMonth, time.wDay, time.wHour,
             time.wMinute, time.wSecond);
    return std::wstring(ToolNames[tool]) + stamp;
}

std::wstring SaveFailureText(DWORD error)
{
    const wchar_t* reason = L"无法写入文件";
    switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
        reason = L"没有写入权限";
        break;
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
        reason = L"文件夹不存在";
        break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
        reason = L"磁盘空间不足";
        break;
    // A spreadsheet that has the file open: ReplaceFileW cannot remove or rename the old file.
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_UNABLE_TO_REMOVE_REPLACED:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT:
    case ERROR_UNABLE_TO_MOVE_REPLACEMENT_2:
        reason = L"文件正被其他程序打开, 请先关闭它";
        break;
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
        reason = L"文件名或路径无效";
        break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
        reason = L"内存不足";
        break;
    default:
        break;
    }
    return std::wstring(reason) + L" (错误 " + std::to_wstring(error) + L")";
}

HMENU CreateListMenu(bool anySelected, bool anyRows)
{
    HMENU menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | (anySelected ? MF_ENABLED : MF_GRAYED), LIST_MENU_COPY, L"复制\tCtrl+C");
    AppendMenuW(menu, MF_STRING | (anyRows ? MF_ENABLED : MF_GRAYED), LIST_MENU_SELECT_ALL, L"全选\tCtrl+A");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | (anyRows ? MF_ENABLED : MF_GRAYED), LIST_MENU_EXPORT, L"导出 CSV…");
    return menu;
}

void CopySelectedRows(HWND list)
{
    if (SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) == 0) return;
    const DWORD error = PutOnClipboard(ClipboardText(ReadList(list, true)));
    if (error != 0) ShowNotice(L"复制失败: 剪贴板暂时无法使用 (错误 " + std::to_wstring(error) + L")");
}

void SelectAllRows(HWND list)
{
    LVITEMW state{};
    state.stateMask = LVIS_SELECTED;
    state.state = LVIS_SELECTED;
    // Item -1: every row.
    SendMessageW(list, LVM_SETITEMSTATE, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>(&state));
}

void ExportList(int tool)
{
    SYSTEMTIME now{};
    GetLocalTime(&now);
    std::vector<wchar_t> path(SAVE_PATH_UNITS, L'\0');
    const std::wstring suggested = ExportFileName(tool, now);
    suggested.copy(path.data(), suggested.size());

    OPENFILENAMEW dialog{};
    dialog.lStructSize = sizeof(dialog);
    dialog.hwndOwner = MainWindow;
    dialog.lpstrFilter = CSV_FILTER;
    dialog.nFilterIndex = 1;
    dialog.lpstrFile = path.data();
    dialog.nMaxFile = SAVE_PATH_UNITS;
    dialog.lpstrDefExt = L"csv";
    dialog.Flags = OFN_EXPLORER | OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!GetSaveFileNameW(&dialog)) {
        // Zero: the user cancelled. Anything else: the dialog itself could not be shown.
        if (const DWORD error = CommDlgExtendedError())
            ShowNotice(L"无法打开保存对话框 (错误 " + std::to_wstring(error) + L")");
        return;
    }
    const std::wstring file = path.data();

    // The rows as they are now: reports kept arriving while the dialog was open.
    std::string bytes;
    DWORD error = ERROR_NO_UNICODE_TRANSLATION;
    if (CsvBytes(ReadList(ResultLists[tool], false), bytes))
        error = WriteFileReplacing(file.c_str(), PathBeside(file, L"tmp").c_str(),
                                   PathBeside(file, L"bak").c_str(), bytes);
    if (error != 0) ShowNotice(L"导出失败: " + SaveFailureText(error) + L"\n" + file);
}

bool OnListContextMenu(LPARAM where)
{
    HWND list = VisibleList();
    POINT point{GET_X_LPARAM(where), GET_Y_LPARAM(where)};
    if (where == -1) {
        // From the keyboard (Shift+F10 or the menu key): at the focused row, else the list's corner.
        HWND focus = GetFocus();
        if (focus != list && !IsChild(list, focus)) return false;
        RECT at{};
        const int row = static_cast<int>(SendMessageW(list, LVM_GETNEXTITEM, -1, LVNI_FOCUSED));
        at.left = LVIR_BOUNDS;
        if (row < 0 || !SendMessageW(list, LVM_GETITEMRECT, row, reinterpret_cast<LPARAM>(&at))) at = RECT{};
        point = POINT{at.left, at.bottom};
        ClientToScreen(list, &point);
    } else {
        RECT area{};
        GetWindowRect(list, &area);
        if (!PtInRect(&area, point)) return false;
    }
    const bool anyRows = RowCount(list) > 0;
    HMENU menu = CreateListMenu(SendMessageW(list, LVM_GETSELECTEDCOUNT, 0, 0) > 0, anyRows);
    const int command = static_cast<int>(TrackPopupMenu(menu, TPM_RETURNCMD | TPM_RIGHTBUTTON | TPM_NONOTIFY,
                                                        point.x, point.y, 0, MainWindow, nullptr));
    DestroyMenu(menu);
    if (command == LIST_MENU_COPY) CopySelectedRows(list);
    if (command == LIST_MENU_SELECT_ALL) SelectAllRows(list);
    if (command == LIST_MENU_EXPORT) ExportList(CurrentTab);
    return true;
}
