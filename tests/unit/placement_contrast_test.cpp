// The first place of the window on a small screen, and the colours under a high-contrast theme.
#include "app/contrast.h"
#include "app/placement.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <array>

namespace {

std::array<LONG, 4> Sides(const RECT& r) { return {r.left, r.top, r.right, r.bottom}; }

} // namespace

TEST(Placement, TheWindowIsHeldWithinTheWorkArea)
{
    struct Case {
        const char* name;
        RECT window;
        RECT work;
        RECT fitted;
    };
    const Case cases[] = {
        {"fits already: unchanged", {100, 50, 1280, 730}, {0, 0, 1920, 1040}, {100, 50, 1280, 730}},
        // 1180 x 680 at 150 % on a 1280 x 800 screen with a 48-pixel taskbar.
        {"too large: the work area", {20, 20, 1790, 1040}, {0, 0, 1280, 752}, {0, 0, 1280, 752}},
        {"reaching under the taskbar: moved up", {100, 300, 1870, 1320}, {0, 0, 1920, 1032},
         {100, 12, 1870, 1032}},
        {"too wide only", {-30, 100, 1800, 600}, {0, 0, 1280, 800}, {0, 100, 1280, 600}},
        {"left of a taskbar on the left", {0, 0, 500, 400}, {60, 0, 1280, 800}, {60, 0, 560, 400}},
        {"on a second monitor left of the first", {-1500, 100, -200, 700}, {-1920, 0, 0, 1040},
         {-1500, 100, -200, 700}},
        {"an empty work area changes nothing", {5, 5, 50, 50}, {0, 0, 0, 0}, {5, 5, 50, 50}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Sides(FitWithin(c.window, c.work)), Sides(c.fitted)) << c.name;
}

TEST(Contrast, HighContrastTakesTheThemesColours)
{
    // Windows' "High Contrast Black": white button text, green grey text, black button face.
    const SystemButtonColours black{RGB(255, 255, 255), RGB(63, 242, 63), RGB(0, 0, 0)};
    const SystemButtonColours classic{RGB(0, 0, 0), RGB(109, 109, 109), RGB(240, 240, 240)};
    struct Case {
        const char* name;
        bool highContrast;
        bool running;
        SystemButtonColours system;
        COLORREF text;
        COLORREF face;
    };
    const Case cases[] = {
        {"idle", false, false, classic, RGB(0, 0, 0), RGB(240, 240, 240)},
        {"running", false, true, classic, RGB(130, 130, 130), RGB(240, 240, 240)},
        // Not black on the theme's black face.
        {"idle, high contrast", true, false, black, RGB(255, 255, 255), RGB(0, 0, 0)},
        {"running, high contrast", true, true, black, RGB(63, 242, 63), RGB(0, 0, 0)},
    };
    for (const Case& c : cases) {
        const ButtonColours colours = ToolButtonColours(c.highContrast, c.running, c.system);
        EXPECT_EQ(colours.text, c.text) << c.name;
        EXPECT_EQ(colours.face, c.face) << c.name;
    }

    // Rows: green and red in the program's colours; in high contrast the list's own colours,
    // which the theme makes readable on its background and on the selection.
    for (const wchar_t* second : {L"✅ 应答", L"⏱ 超时", L"🟢 在线", L"查询失败", L"198.18.0.1"})
        EXPECT_FALSE(RowTextColour(second, true).has_value());
    EXPECT_EQ(RowTextColour(L"✅ 应答", false), RGB(0, 140, 60));
    EXPECT_EQ(RowTextColour(L"⏱ 超时", false), RGB(205, 40, 40));
    EXPECT_FALSE(RowTextColour(L"198.18.0.1", false).has_value());
}
