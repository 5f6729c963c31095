/*
 * Builds the main window and runs its message loop. RunMainWindow starts Winsock, loads the
 * geolocation cache and registers the common controls. CreateMainWindow then sizes the window for
 * its DPI and creates the edits, the owner-drawn tool buttons, and a tab control that holds one
 * report list per tool. MainWndProc routes window messages and the workers' posted WM_APP_*
 * reports to the handlers of the other window files. Every layout number is a 96-DPI value passed
 * through Scaled, and OnDpiChanged reapplies these numbers, the font and the column widths when
 * the DPI changes.
 */
#include "app/window.h"
#include "app/clipboard_export.h"
#include "app/keyboard.h"
#include "app/placement.h"
#include "app/scale.h"
#include "app/ui.h"
#include "app/window_icon.h"
#include "core/report.h"
#include "geo/cache.h"

#include <winsock2.h>

#include <iterator>

HWND MainWindow = nullptr;
HWND TargetEdit = nullptr;
HWND PortEdit = nullptr;
HWND ToolButtons[TOOL_COUNT] = {};
HWND TabWindow = nullptr;
HWND ResultLists[TOOL_COUNT] = {};
HWND StatusWindow = nullptr;

// Indexes the column sets of SetColumns: tools 0 and 1 share the Ping columns, 1, 2 and 3 pick the
// MTR, batch and geolocation columns, and any other value falls back to Ping.
const int ToolColumnSets[TOOL_COUNT] = {0, 0, 1, 2, 3};

// The status line's text at creation; it is kept apart from the per-tool StatusTexts, which start
// as a shorter ready text.
const wchar_t* const STARTUP_STATUS_TEXT =
    L"就绪 · 目标支持多个, 逗号分隔 · 批量Ping示例: 192.168.0.0/24 或 192.168.0.1-254 · "
    L"各项可同时跑, 点按钮开始/停止";

namespace {

// The tool buttons get the IDs FIRST_BUTTON_ID + tool, and WM_COMMAND maps them back, so this
// range must stay clear of the other controls, which all have ID 0.
constexpr int FIRST_BUTTON_ID = 1001;
// Sizes and positions in pixels at 96 DPI; Scaled() turns them into the window's.
constexpr int STATUS_HEIGHT = 28;
// Used both by TAB_PLACE and by LayoutWindow, which keeps the tab control's top here whatever the
// window's size.
constexpr int TAB_TOP = 46;
// Passed negated to CreateFontW, so it is the character height rather than the cell height.
constexpr int FONT_HEIGHT = 12;
constexpr DWORD LIST_EXTENDED_STYLES = LVS_EX_GRIDLINES | LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER;

// The tab control's own procedure, saved when it is subclassed.
WNDPROC PreviousTabProc = nullptr;

struct Column {
    const wchar_t* title;
    // At 96 DPI; SetColumns scales it when the column is made.
    int width;
};

const Column PingColumns[] = {{L"序号", 56}, {L"结果", 200}, {L"延迟 ms", 80}, {L"来源", 150}, {L"统计", 380}};
const Column MtrColumns[] = {{L"TTL", 46},  {L"跳点", 180}, {L"丢包", 60}, {L"均 ms", 66},
                             {L"最好", 60}, {L"最差", 60},  {L"最近", 60}, {L"归属地 / 运营商 (AS)", 280}};
const Column BatchColumns[] = {{L"IP", 180}, {L"状态", 110}, {L"丢包", 60}, {L"均 ms", 66}, {L"最好", 60}, {L"最差", 60}};
const Column GeoColumns[] = {{L"IP", 160}, {L"归属地", 260}, {L"运营商", 180}, {L"AS 号", 110}};

struct Place {
    int x;
    int y;
    int width;
    int height;
};
// The position is left to Windows; the size is at 96 DPI and is scaled only after the window
// exists.
constexpr Place MAIN_SIZE{CW_USEDEFAULT, CW_USEDEFAULT, 1180, 680};
constexpr Place TARGET_LABEL_PLACE{10, 14, 38, 20};
constexpr Place TARGET_PLACE{50, 11, 165, 25};
constexpr Place PORT_LABEL_PLACE{223, 14, 38, 20};
constexpr Place PORT_PLACE{261, 11, 52, 25};
constexpr Place ButtonPlaces[TOOL_COUNT] = {
    {327, 10, 74, 27}, {405, 10, 86, 27}, {495, 10, 70, 27}, {569, 10, 96, 27}, {669, 10, 90, 27}};
// Only the first place: LayoutWindow stretches the tab and the status line to the client area on
// every resize.
constexpr Place TAB_PLACE{0, TAB_TOP, 1180, 606};
constexpr Place STATUS_PLACE{0, 0, 1100, STATUS_HEIGHT};

HWND TargetLabel = nullptr;
HWND PortLabel = nullptr;
// Every control's font; replaced when the window's DPI changes.
HFONT UiFont = nullptr;

// Scales the place with the current UiDpi, so SetUiDpi must already have run; every child is made
// visible.
HWND CreateChild(const wchar_t* className, const wchar_t* text, DWORD style, HWND parent, const Place& place,
                 int id, HINSTANCE instance)
{
    return CreateWindowExW(0, className, text, WS_CHILD | WS_VISIBLE | style, Scaled(place.x), Scaled(place.y),
                           Scaled(place.width), Scaled(place.height), parent,
                           reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
}

void MoveToPlace(HWND window, const Place& place)
{
    MoveWindow(window, Scaled(place.x), Scaled(place.y), Scaled(place.width), Scaled(place.height), TRUE);
}

// The lists live inside the tab control, so their notifications (custom draw above all) land
// there; hand them to the main window, whose answer goes back to the list.
LRESULT CALLBACK TabSubclassProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_NOTIFY) return SendMessageW(GetParent(window), message, wParam, lParam);
    // Everything but WM_NOTIFY, the tab's own drawing and selection included, goes on to the saved
    // procedure.
    return CallWindowProcW(PreviousTabProc, window, message, wParam, lParam);
}

// EnumChildWindows also visits descendants, so the lists inside the tab control and their headers
// get the font as well; returning TRUE continues the walk.
BOOL CALLBACK SetFontProc(HWND child, LPARAM font)
{
    SendMessageW(child, WM_SETFONT, static_cast<WPARAM>(font), TRUE);
    return TRUE;
}

// Puts the status line along the bottom and the tab control between TAB_TOP and it. At 96 DPI in a
// 640-high client, the status line starts at 612 and the tab spans 46 to 612, 566 high.
void LayoutWindow(HWND window)
{
    RECT client{};
    GetClientRect(window, &client);
    const int w = client.right;
    const int h = client.bottom;
    const int statusHeight = Scaled(STATUS_HEIGHT);
    const int tabTop = Scaled(TAB_TOP);
    MoveWindow(StatusWindow, 0, h - statusHeight, w, statusHeight, TRUE);
    MoveWindow(TabWindow, 0, tabTop, w, h - tabTop - statusHeight, TRUE);
    LayoutLists();
}

// Made for the current DPI and given to every control; the font it replaces is deleted only once
// no control uses it any more.
void ApplyUiFont()
{
    // At 144 DPI, Scaled turns FONT_HEIGHT 12 into a height of -18.
    HFONT font = CreateFontW(-Scaled(FONT_HEIGHT), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                             OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, CLEARTYPE_QUALITY, DEFAULT_PITCH, L"微软雅黑");
    EnumChildWindows(MainWindow, SetFontProc, reinterpret_cast<LPARAM>(font));
    if (UiFont) DeleteObject(UiFont);
    UiFont = font;
}

// Moved to another monitor or the scale changed: the new DPI, the window rectangle that Windows
// suggests for it, and everything laid out again. Column widths keep what the user made of them.
void OnDpiChanged(HWND window, UINT dpi, const RECT& suggested)
{
    // Kept for the column widths, which are scaled by the ratio of the old DPI to the new one.
    const UINT previous = UiDpi();
    SetUiDpi(dpi);
    ApplyUiFont();
    MoveToPlace(TargetLabel, TARGET_LABEL_PLACE);
    MoveToPlace(TargetEdit, TARGET_PLACE);
    MoveToPlace(PortLabel, PORT_LABEL_PLACE);
    MoveToPlace(PortEdit, PORT_PLACE);
    for (int tool = 0; tool < TOOL_COUNT; ++tool) MoveToPlace(ToolButtons[tool], ButtonPlaces[tool]);
    for (HWND list : ResultLists) {
        // The list view gives no column count of its own, so it is read from the header's item
        // count.
        const int columns = static_cast<int>(
            SendMessageW(reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0)), HDM_GETITEMCOUNT, 0, 0));
        for (int column = 0; column < columns; ++column) {
            const int width = static_cast<int>(SendMessageW(list, LVM_GETCOLUMNWIDTH, column, 0));
            // The width read back is at the old DPI, the user's drags included: 100 at 96 DPI
            // becomes 150 at 144, and ScaleBetween rounds halves away from zero.
            SendMessageW(list, LVM_SETCOLUMNWIDTH, column, MAKELPARAM(ScaleBetween(width, previous, UiDpi()), 0));
        }
    }
    // Windows passes this rectangle with WM_DPICHANGED; taking it keeps the window's place on the
    // new monitor.
    SetWindowPos(window, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    // The move may leave the size as it was and send no WM_SIZE; the font alone changes the tabs.
    LayoutWindow(window);
}

bool IsResultList(HWND window)
{
    for (HWND list : ResultLists)
        if (list == window) return true;
    return false;
}

LRESULT OnNotify(const NMHDR* header, LPARAM lParam)
{
    // A tab change shows the list of the newly selected tool.
    if (header->hwndFrom == TabWindow && header->code == static_cast<UINT>(TCN_SELCHANGE)) {
        ApplyTabSelection();
        return 0;
    }
    // Checking hwndFrom keeps the headers' own NM_CUSTOMDRAW away from ColourRow, since a header,
    // not a list, sends those.
    if (IsResultList(header->hwndFrom) && header->code == static_cast<UINT>(NM_CUSTOMDRAW))
        return ColourRow(reinterpret_cast<NMLVCUSTOMDRAW*>(lParam));
    // Zero is also the default-drawing answer to custom draw.
    return 0;
}

} // namespace

// Handles for the other window files; each index must be below TOOL_COUNT.
HWND ResultList(int tool) { return ResultLists[tool]; }
HWND ToolButton(int tool) { return ToolButtons[tool]; }
HWND TabControl() { return TabWindow; }
HWND StatusLine() { return StatusWindow; }
HWND TargetField() { return TargetEdit; }
HWND PortField() { return PortEdit; }

LRESULT CALLBACK MainWndProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_CLOSE:
        CloseWhenWorkersReturn();
        return 0;
    case WM_DESTROY:
        ShutdownTools();
        return 0;
    case WM_QUERYENDSESSION:
        return OnQueryEndSession();
    case WM_ENDSESSION:
        OnEndSession(wParam != FALSE);
        return 0;
    case WM_SIZE:
        LayoutWindow(window);
        return 0;
    case WM_DRAWITEM:
        DrawToolButton(reinterpret_cast<const DRAWITEMSTRUCT*>(lParam));
        // TRUE tells Windows that the owner-drawn button was drawn.
        return 1;
    case WM_NOTIFY:
        return OnNotify(reinterpret_cast<const NMHDR*>(lParam), lParam);
    case WM_COMMAND: {
        const int id = LOWORD(wParam);
        // Only the tool buttons carry IDs in this range.
        if (id >= FIRST_BUTTON_ID && id < FIRST_BUTTON_ID + TOOL_COUNT) OnToolButton(id - FIRST_BUTTON_ID);
        return 0;
    }
    case WM_APP_ROW:
        ApplyRowMessage(wParam, lParam);
        return 0;
    case WM_APP_STATUS:
        ApplyStatusMessage(wParam, lParam);
        return 0;
    case WM_APP_WORKER_DONE:
        OnWorkerDone(static_cast<int>(wParam));
        return 0;
    case WM_APP_LOOKUP_FAILED:
        // The low 16 bits carry the tool, and bit 16 says the name resolved only to IPv6.
        OnLookupFailed(static_cast<int>(wParam & 0xFFFF), ((wParam >> 16) & 1) != 0);
        return 0;
    case WM_TIMER:
        // The timer that ReleaseHeldList started while a list's redraw was held.
        if (wParam == HELD_LIST_TIMER) ReleaseHeldList();
        return 0;
    case WM_CONTEXTMENU:
        // A context menu that OnListContextMenu does not take gets the default handling.
        if (OnListContextMenu(lParam)) return 0;
        return DefWindowProcW(window, message, wParam, lParam);
    case WM_DPICHANGED:
        // HIWORD and LOWORD of wParam both hold the new DPI; lParam points at the suggested window
        // rectangle.
        OnDpiChanged(window, HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    default:
        return DefWindowProcW(window, message, wParam, lParam);
    }
}

// Replaces a list's columns with one of the four sets; any set other than 1, 2 or 3 gets the Ping
// columns.
void SetColumns(HWND list, int set)
{
    const Column* columns = PingColumns;
    size_t count = std::size(PingColumns);
    if (set == 1) {
        columns = MtrColumns;
        count = std::size(MtrColumns);
    } else if (set == 2) {
        columns = BatchColumns;
        count = std::size(BatchColumns);
    } else if (set == 3) {
        columns = GeoColumns;
        count = std::size(GeoColumns);
    }
    // The rows go first, since the cells would no longer fit once the columns change.
    SendMessageW(list, LVM_DELETEALLITEMS, 0, 0);
    // Deletes column 0 until the call fails, which happens once the list has no columns.
    while (SendMessageW(list, LVM_DELETECOLUMN, 0, 0)) {
    }
    for (size_t i = 0; i < count; ++i) {
        LVCOLUMNW column{};
        column.mask = LVCF_WIDTH | LVCF_TEXT;
        column.fmt = LVCFMT_LEFT;
        // Scaled at the current DPI, so the lists must be made after SetUiDpi.
        column.cx = Scaled(columns[i].width);
        column.pszText = const_cast<wchar_t*>(columns[i].title);
        SendMessageW(list, LVM_INSERTCOLUMNW, i, reinterpret_cast<LPARAM>(&column));
    }
}

void LayoutLists()
{
    RECT area{};
    GetClientRect(TabWindow, &area);
    // With FALSE, TCM_ADJUSTRECT shrinks the client rectangle to the display area below the tabs;
    // since the lists are children of the tab, these coordinates apply to them directly.
    SendMessageW(TabWindow, TCM_ADJUSTRECT, FALSE, reinterpret_cast<LPARAM>(&area));
    // Every list gets the same area; which of them shows is left to the tab selection.
    for (HWND list : ResultLists)
        MoveWindow(list, area.left, area.top, area.right - area.left, area.bottom - area.top, TRUE);
}

HWND CreateMainWindow(HINSTANCE instance)
{
    WNDCLASSEXW windowClass{};
    windowClass.cbSize = sizeof(windowClass);
    windowClass.lpfnWndProc = MainWndProc;
    windowClass.hInstance = instance;
    windowClass.hIcon = ProgramIcon(instance, false);
    windowClass.hIconSm = ProgramIcon(instance, true);
    windowClass.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    windowClass.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    windowClass.lpszClassName = L"ZIDuruvoz";
    RegisterClassExW(&windowClass);

    // Must use the class name registered above.
    MainWindow = CreateWindowExW(0, L"ZIDuruvoz", L"澄岚网络工具箱v1.3", WS_OVERLAPPEDWINDOW, MAIN_SIZE.x,
                                 MAIN_SIZE.y, MAIN_SIZE.width, MAIN_SIZE.height, nullptr, nullptr, instance, nullptr);
    // Set before any worker can start, so their posts reach this window.
    SetReportWindow(MainWindow);
    // Only a window knows its monitor, so the size follows the DPI once the window exists.
    SetUiDpi(DpiOfWindow(MainWindow));
    // At 96 DPI the created size is already right.
    if (UiDpi() != BASE_DPI)
        SetWindowPos(MainWindow, nullptr, 0, 0, Scaled(MAIN_SIZE.width), Scaled(MAIN_SIZE.height),
                     SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    // A scaled window may outgrow a small screen, or reach under the taskbar.
    KeepWithinWorkArea(MainWindow);
    SetProgramIcons(MainWindow, instance);

    TargetLabel = CreateChild(L"STATIC", L"目标:", SS_LEFT, MainWindow, TARGET_LABEL_PLACE, 0, instance);
    TargetEdit = CreateChild(L"EDIT", L"", WS_BORDER | ES_AUTOHSCROLL, MainWindow, TARGET_PLACE, 0, instance);
    PortLabel = CreateChild(L"STATIC", L"端口:", SS_LEFT, MainWindow, PORT_LABEL_PLACE, 0, instance);
    PortEdit = CreateChild(L"EDIT", L"3389", WS_BORDER | ES_NUMBER, MainWindow, PORT_PLACE, 0, instance);

    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        ToolButtons[tool] = CreateChild(L"BUTTON", L"", BS_OWNERDRAW, MainWindow, ButtonPlaces[tool],
                                        FIRST_BUTTON_ID + tool, instance);
    // The labels are set only once every button exists.
    for (int tool = 0; tool < TOOL_COUNT; ++tool) SetButtonLabel(tool);

    TabWindow = CreateChild(WC_TABCONTROLW, L"", 0, MainWindow, TAB_PLACE, 0, instance);
    // Subclassed before the lists are created in it, so their notifications are forwarded from the
    // start.
    PreviousTabProc = reinterpret_cast<WNDPROC>(
        SetWindowLongPtrW(TabWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(TabSubclassProc)));
    for (int tool = 0; tool < TOOL_COUNT; ++tool) {
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = const_cast<wchar_t*>(ToolNames[tool]);
        SendMessageW(TabWindow, TCM_INSERTITEMW, tool, reinterpret_cast<LPARAM>(&item));
    }

    for (int tool = 0; tool < TOOL_COUNT; ++tool) {
        // Made with an empty place; LayoutLists sizes them right after.
        ResultLists[tool] =
            CreateChild(WC_LISTVIEWW, L"", LVS_REPORT | LVS_SHOWSELALWAYS, TabWindow, Place{}, 0, instance);
        SendMessageW(ResultLists[tool], LVM_SETEXTENDEDLISTVIEWSTYLE, LIST_EXTENDED_STYLES, LIST_EXTENDED_STYLES);
        SetColumns(ResultLists[tool], ToolColumnSets[tool]);
    }

    LayoutLists();
    // Needs the lists created and placed.
    ApplyTabSelection();

    StatusWindow =
        CreateChild(L"STATIC", STARTUP_STATUS_TEXT, SS_LEFTNOWORDWRAP, MainWindow, STATUS_PLACE, 0, instance);
    // Each tool's status text starts as the ready text; it is written to the status line only for
    // the current tab.
    for (std::wstring& text : StatusTexts) text = L"就绪";

    // Runs after every control exists, since it reaches the controls by enumerating the window's
    // children.
    ApplyUiFont();
    // The resize to the DPI above came before any control existed, and with it the WM_SIZE that
    // would otherwise lay them out when the window is first shown.
    LayoutWindow(MainWindow);
    return MainWindow;
}

int RunMainWindow(HINSTANCE instance, int showCommand)
{
    WSADATA wsaData;
    // Started before any worker can use sockets.
    WSAStartup(MAKEWORD(2, 2), &wsaData);
    // Before any other thread exists: the store is then filled without contention.
    LoadGeoCache();
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_LISTVIEW_CLASSES | ICC_TAB_CLASSES;
    InitCommonControlsEx(&controls);

    HWND window = CreateMainWindow(instance);
    ShowWindow(window, showCommand);
    UpdateWindow(window);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0)) {
        // A key handled by HandleWindowKey is neither translated nor dispatched.
        if (HandleWindowKey(msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    // Reached after WM_QUIT, with the window destroyed; the workers are joined only now.
    JoinWorkersAtExit();
    return 0;
}
