#include "app/scale.h"

#include <gtest/gtest.h>

namespace {

TEST(Scale, RoundsToTheNearestPixelHalvesAwayFromZero)
{
    struct Case {
        int value;
        UINT dpi;
        int scaled;
    };
    const Case cases[] = {
        {12, 96, 12},   {1180, 96, 1180}, {0, 144, 0},
        {12, 144, 18},  {27, 144, 41},    {25, 144, 38},   {1, 144, 2},    {-12, 144, -18}, {-1, 144, -2},
        {46, 144, 69},  {28, 144, 42},    {1180, 144, 1770},
        {12, 120, 15},  {27, 120, 34},    {2, 120, 3},     {1, 120, 1},
        {12, 192, 24},  {27, 192, 54},
        {12, 168, 21},  {10, 72, 8},      {27, 288, 81},
    };
    for (const Case& c : cases) EXPECT_EQ(ScaleToDpi(c.value, c.dpi), c.scaled) << c.value << " at " << c.dpi;
}

// A column width rescaled at every DPI change must come back to its 96-DPI width on the way
// back to 96, or a user moving the window between monitors would see the columns creep.
TEST(Scale, ScaledAndBackAgainGivesThe96DpiNumbers)
{
    const int at96[] = {10, 11, 14, 20, 25, 27, 28, 38, 46, 50, 52, 56, 60, 66, 70, 74, 80, 86, 90, 96,
                          110, 150, 160, 165, 180, 200, 223, 260, 261, 280, 327, 380, 405, 495, 569, 606, 669, 1180};
    for (UINT dpi : {120u, 144u, 168u, 192u, 240u, 288u})
        for (int value : at96)
            EXPECT_EQ(ScaleBetween(ScaleToDpi(value, dpi), dpi, BASE_DPI), value) << value << " at " << dpi;
}

} // namespace
