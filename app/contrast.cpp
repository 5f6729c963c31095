/*
 * Chooses the tool buttons' and result rows' text colours, giving way to the theme's system
 * colours whenever high contrast is on; the draw code calls HighContrastOn on each paint and
 * passes the answer in.
 */
#include "app/contrast.h"
#include "app/window.h"

namespace {

constexpr COLORREF RUNNING_TEXT_COLOUR = RGB(130, 130, 130);
constexpr COLORREF IDLE_TEXT_COLOUR = RGB(0, 0, 0);

} // namespace

bool HighContrastOn()
{
    HIGHCONTRASTW contrast{};
    contrast.cbSize = sizeof(contrast);
    // A failed query counts as no high contrast, so the program's own colours are drawn.
    if (!SystemParametersInfoW(SPI_GETHIGHCONTRAST, sizeof(contrast), &contrast, 0)) return false;
    return (contrast.dwFlags & HCF_HIGHCONTRASTON) != 0;
}

ButtonColours ToolButtonColours(bool highContrast, bool running, const SystemButtonColours& system)
{
    if (highContrast) return {running ? system.grayText : system.buttonText, system.buttonFace};
    return {running ? RUNNING_TEXT_COLOUR : IDLE_TEXT_COLOUR, system.buttonFace};
}

std::optional<COLORREF> RowTextColour(const wchar_t* second, bool highContrast)
{
    if (highContrast) return std::nullopt;
    return RowColourFor(second);
}
