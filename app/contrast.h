// Colours under a high-contrast theme: the user's system colours instead of the program's own,
// so that nothing is drawn in a pair that the theme cannot read (black on black).
#pragma once
#include <windows.h>

#include <optional>

// Whether the user runs a high-contrast theme (SPI_GETHIGHCONTRAST, HCF_HIGHCONTRASTON).
bool HighContrastOn();

struct ButtonColours {
    COLORREF text;
    COLORREF face;
};
// A tool button's label and face: the program's black or grey label on the button face, or in
// high contrast the theme's button text (idle) or grey text (running) on its button face.
struct SystemButtonColours {
    COLORREF buttonText; // COLOR_BTNTEXT
    COLORREF grayText;   // COLOR_GRAYTEXT
    COLORREF buttonFace; // COLOR_BTNFACE
};
ButtonColours ToolButtonColours(bool highContrast, bool running, const SystemButtonColours& system);

// A result row's text colour from its second cell: green or red as RowColourFor says, and in high
// contrast none at all: the list's own theme colours, readable on its background and selection.
std::optional<COLORREF> RowTextColour(const wchar_t* second, bool highContrast);
