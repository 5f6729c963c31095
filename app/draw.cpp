/*
 * Paints the result lists' rows and the tool buttons. ColourRow answers the list's custom-draw
 * stages: it asks for item notifications, reads the row's second cell and lets RowTextColour pick
 * green, red or none from the words found there. DrawToolButton fills the face, draws a raised or
 * sunken bevel and centres the label held in ButtonLabels. Its edge, margin and focus sizes are
 * given at 96 DPI and passed through Scaled.
 */
#include "app/contrast.h"
#include "app/scale.h"
#include "app/ui.h"
#include "app/window.h"

#include <cstddef>
#include <cwchar>

namespace {

const wchar_t* const SuccessWords[] = {L"应答", L"连上", L"在线"};
const wchar_t* const FailureWords[] = {L"超时", L"拒绝", L"错误", L"失败", L"不可达"};
constexpr COLORREF SUCCESS_COLOUR = RGB(0, 140, 60);
constexpr COLORREF FAILURE_COLOUR = RGB(205, 40, 40);
// Only the start of the result cell decides: at most 63 units are read back.
constexpr int COLOUR_TEXT_UNITS = 64;
// Button drawing at 96 DPI: edge thickness, label margin, focus rectangle inset.
constexpr int EDGE_WIDTH = 1;
constexpr int LABEL_MARGIN = 4;
constexpr int FOCUS_INSET = 2;

// A plain substring search anywhere in the text; the first word found ends the search.
template <size_t N>
bool ContainsAny(const wchar_t* text, const wchar_t* const (&words)[N])
{
    for (const wchar_t* word : words)
        if (std::wcsstr(text, word)) return true;
    return false;
}

int ButtonTool(HWND button)
{
    for (int tool = 0; tool < TOOL_COUNT; ++tool)
        if (ToolButtons[tool] == button) return tool;
    return -1;
}

} // namespace

// Success words are tested first, so a cell holding both 应答 and 超时 is drawn green.
std::optional<COLORREF> RowColourFor(const wchar_t* text)
{
    if (ContainsAny(text, SuccessWords)) return SUCCESS_COLOUR;
    if (ContainsAny(text, FailureWords)) return FAILURE_COLOUR;
    return std::nullopt;
}

LRESULT ColourRow(NMLVCUSTOMDRAW* draw)
{
    const DWORD stage = draw->nmcd.dwDrawStage;
    // Without CDRF_NOTIFYITEMDRAW here the list sends no item stages, and no row would be
    // coloured.
    if (stage == CDDS_PREPAINT) return CDRF_NOTIFYITEMDRAW;
    // Item and sub-item pre-paint alike: every cell of the row takes the row's colour.
    if ((stage & CDDS_ITEMPREPAINT) == 0) return CDRF_DODEFAULT;
    wchar_t text[COLOUR_TEXT_UNITS] = {};
    LVITEMW item{};
    item.mask = LVIF_TEXT;
    // Sub-item 1 is the second column, the result cell; a longer text is cut to fit the buffer.
    item.iSubItem = 1;
    item.pszText = text;
    item.cchTextMax = COLOUR_TEXT_UNITS;
    SendMessageW(draw->nmcd.hdr.hwndFrom, LVM_GETITEMTEXTW, draw->nmcd.dwItemSpec, reinterpret_cast<LPARAM>(&item));
    if (const std::optional<COLORREF> colour = RowTextColour(text, HighContrastOn())) {
        draw->clrText = *colour;
        SetTextColor(draw->nmcd.hdc, *colour);
    }
    return CDRF_NOTIFYSUBITEMDRAW;
}

void DrawToolButton(const DRAWITEMSTRUCT* item)
{
    const int tool = ButtonTool(item->hwndItem);
    // A window that is not one of the tool buttons is left undrawn.
    if (tool < 0) return;
    HDC dc = item->hDC;
    RECT rect = item->rcItem;

    const SystemButtonColours system{GetSysColor(COLOR_BTNTEXT), GetSysColor(COLOR_GRAYTEXT),
                                     GetSysColor(COLOR_BTNFACE)};
    const ButtonColours colours = ToolButtonColours(HighContrastOn(), RunningFlags[tool], system);
    HBRUSH face = CreateSolidBrush(colours.face);
    FillRect(dc, &rect, face);
    DeleteObject(face);

    HPEN light = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNHIGHLIGHT));
    HPEN dark = CreatePen(PS_SOLID, 1, GetSysColor(COLOR_BTNSHADOW));
    const bool pressed = (item->itemState & ODS_SELECTED) != 0;
    // Pressed swaps the pens: dark at the top and left, light at the bottom and right, so the
    // button looks sunk in.
    HPEN first = pressed ? dark : light;
    HPEN second = pressed ? light : dark;
    HGDIOBJ previousPen = SelectObject(dc, first);
    // A thicker edge on a scaled screen: one-pixel rings, each inside the last.
    const int edges = Scaled(EDGE_WIDTH);
    for (int ring = 0; ring < edges; ++ring) {
        // Ring k is inset k pixels on every side, so the rings stack inward into one thicker edge.
        RECT edge = rect;
        InflateRect(&edge, -ring, -ring);
        SelectObject(dc, first);
        // Right and bottom are exclusive in a RECT, hence the -1 that keeps the lines inside
        // rcItem.
        MoveToEx(dc, edge.left, edge.bottom - 1, nullptr);
        LineTo(dc, edge.left, edge.top);
        LineTo(dc, edge.right - 1, edge.top);
        SelectObject(dc, second);
        LineTo(dc, edge.right - 1, edge.bottom - 1);
        LineTo(dc, edge.left, edge.bottom - 1);
    }
    // The old pen goes back in before the two pens are deleted, so neither is still selected when
    // it is freed.
    SelectObject(dc, previousPen);
    DeleteObject(light);
    DeleteObject(dark);

    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, colours.text);
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(item->hwndItem, WM_GETFONT, 0, 0));
    HGDIOBJ previousFont = SelectObject(dc, font);
    RECT textRect = rect;
    InflateRect(&textRect, -Scaled(LABEL_MARGIN), 0);
    DrawTextW(dc, ButtonLabels[tool].c_str(), -1, &textRect, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    SelectObject(dc, previousFont);

    if (item->itemState & ODS_FOCUS) {
        // Inset so that the dotted focus rectangle sits inside the bevel.
        InflateRect(&rect, -Scaled(FOCUS_INSET), -Scaled(FOCUS_INSET));
        DrawFocusRect(dc, &rect);
    }
}
