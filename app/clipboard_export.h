// Results that leave the window: the selected rows to the clipboard, a whole list to a CSV file,
// and the lists' right-click menu that offers both.
#pragma once
#include <windows.h>

#include <string>
#include <vector>

// A list's column titles and the text of some of its rows.
struct ListTable {
    std::vector<std::wstring> titles;
    std::vector<std::vector<std::wstring>> rows;
};

// The clipboard's text: the titles on the first line, then one line per row, cells separated by
// tabs and every line ended by CR LF, so that a spreadsheet gets a table and a chat stays readable.
// A tab or line break inside a cell becomes a blank: it would otherwise break the table.
std::wstring ClipboardText(const ListTable& table);

// The CSV file: UTF-8 with a byte order mark (spreadsheet programs then read the Chinese right),
// the titles first, lines ended by CR LF, and RFC 4180 quoting: a cell holding a comma, a double
// quote, CR or LF is enclosed in double quotes and its double quotes doubled. False when the text
// cannot be converted.
bool CsvBytes(const ListTable& table, std::string& bytes);

// The Save dialog's suggestion: the tool's name and the local time, as MTR-20261212-183000.csv.
std::wstring ExportFileName(int tool, const SYSTEMTIME& time);

// Why a file could not be written, in words for the user, with the system's error code.
std::wstring SaveFailureText(DWORD error);

// The list's menu: 复制, 全选 and 导出 CSV…, each grayed when there is nothing to act on.
HMENU CreateListMenu(bool anySelected, bool anyRows);
enum ListMenuCommand { LIST_MENU_COPY = 1, LIST_MENU_SELECT_ALL, LIST_MENU_EXPORT };

// Window thread only.
void CopySelectedRows(HWND list);
void SelectAllRows(HWND list);
// The Save dialog, then the whole list of the tool into the chosen file; a failure is shown in a box.
void ExportList(int tool);
// WM_CONTEXTMENU reaching the main window: the menu, when the click (or, from the keyboard, the
// focus) lies in the visible list. False when it lies elsewhere: the system's handling applies.
bool OnListContextMenu(LPARAM where);
