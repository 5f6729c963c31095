#include "app/keyboard.h"
#include "app/clipboard_export.h"
#include "app/ui.h"
#include "app/window.h"

namespace {

// lParam bit 30 of WM_KEYDOWN: the key was already down, this is the keyboard's auto-repeat.
constexpr LPARAM KEY_REPEAT = 0x40000000;
// Target, port, the five tool buttons, then the visible list.
constexpr int FOCUS_STOPS = 2 + TOOL_COUNT + 1;

bool KeyDown(int key) { return GetKeyState(key) < 0; }

// The window that holds the focus in the order, or null.
HWND FocusStop(int index)
{
    if (index == 0) return TargetEdit;
    if (index == 1) return PortEdit;
    if (index < 2 + TOOL_COUNT) return ToolButtons[index - 2];
    return ResultLists[CurrentTab];
}

int FocusIndex(HWND focus)
{
    for (int index = 0; index < FOCUS_STOPS; ++index) {
        HWND stop = FocusStop(index);
        if (focus == stop || IsChild(stop, focus)) return index;
    }
    return -1;
}

void MoveFocus(HWND focus, bool backwards)
{
    const int current = FocusIndex(focus);
    int next;
    if (current >= 0)
        next = (current + (backwards ? FOCUS_STOPS - 1 : 1)) % FOCUS_STOPS;
    else if (focus == TabWindow)
        // The tabs stand between the buttons and the list on screen.
        next = backwards ? FOCUS_STOPS - 2 : FOCUS_STOPS - 1;
    else
        next = backwards ? FOCUS_STOPS - 1 : 0;
    HWND target = FocusStop(next);
    SetFocus(target);
    // As in a dialog: a field reached with Tab has its text selected, ready to be typed over.
    if (target == TargetEdit || target == PortEdit) SendMessageW(target, EM_SETSEL, 0, -1);
}

// The same WM_COMMAND that a click on the button sends.
void PressToolButton(int tool)
{
    HWND button = ToolButtons[tool];
    SendMessageW(MainWindow, WM_COMMAND, MAKEWPARAM(GetDlgCtrlID(button), BN_CLICKED),
                 reinterpret_cast<LPARAM>(button));
}

int ToolOfButton(HWND window)
{
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        if (ToolButtons[tool] == window) return tool;
    return -1;
}

void SwitchTab(HWND focus, bool backwards)
{
    HWND shown = ResultLists[CurrentTab];
    const bool inList = focus == shown || IsChild(shown, focus);
    const int next = (CurrentTab + (backwards ? TOOL_COUNT - 1 : 1)) % TOOL_COUNT;
    SendMessageW(TabWindow, TCM_SETCURSEL, next, 0);
    ApplyTabSelection();
    // The list that had the focus is hidden now; the one shown in its place takes it over.
    if (inList) SetFocus(ResultLists[CurrentTab]);
}

} // namespace

bool HandleWindowKey(const MSG& msg)
{
    if (msg.message != WM_KEYDOWN || !MainWindow) return false;
    HWND focus = msg.hwnd;
    if (focus != MainWindow && !IsChild(MainWindow, focus)) return false;
    const bool control = KeyDown(VK_CONTROL);
    const bool shift = KeyDown(VK_SHIFT);
    const int listTool = ListTool(focus);
    switch (msg.wParam) {
    case VK_TAB:
        if (control)
            SwitchTab(focus, shift);
        else
            MoveFocus(focus, shift);
        return true;
    case VK_RETURN: {
        const int tool = focus == TargetEdit || focus == PortEdit ? CurrentTab : ToolOfButton(focus);
        if (tool < 0) return false;
        // Held down, Enter would start and stop the tool over and over.
        if ((msg.lParam & KEY_REPEAT) == 0) PressToolButton(tool);
        return true;
    }
    case 'C':
        if (!control || listTool < 0) return false;
        CopySelectedRows(ResultLists[listTool]);
        return true;
    case 'A':
        if (!control || listTool < 0) return false;
        SelectAllRows(ResultLists[listTool]);
        return true;
    default:
        return false;
    }
}
