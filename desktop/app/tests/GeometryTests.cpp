/*
 * Feeds fixed monitors, anchors and window sizes to the geometry functions and compares the exact
 * results. Popover placement works in points, so physical input is divided by the scale first;
 * keeping a window in the work area works in pixels, so there the margin is multiplied by it. The
 * tests share no state.
 */
#include "desktop/app/Geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace wrenfield {
namespace {

// For numbers already in points, which need no division by a scale.
MonitorF logical(RectF frame, RectF work) { return MonitorF{frame, work}; }

// The popover is centred under the anchor, 5 below it, then clamped to the work area: 12 inside at
// the left, right and bottom, 0 at the top. In the first case the centre 1392 less half of 380
// gives 1202, but the right limit is 1440 - 380 - 12 = 1048; y is 22 + 5 = 27.
TEST(GeometryTests, PopoverPlacementCases) {
    const MonitorF laptop = logical({0, 0, 1440, 900}, {0, 25, 1440, 875});
    const MonitorF right = logical({1440, 0, 1920, 1080}, {1440, 25, 1920, 1055});
    struct Case {
        const char* name;
        PopoverPlacement input;
        std::optional<PointF> expected;
    };
    // In the gap case the second frame is straight above the point, 1000 away, while the first is
    // also 500 off to the side, so the second wins. Its left limit is 1450 + 12 = 1462 and its
    // bottom limit 1000 - 100 - 12 = 888. Where the popover is too wide, the right limit falls
    // below the left one and the left one wins.
    const Case cases[] = {
        {"item at the right end keeps 12 inside, 5 below",
         {Anchor{{1380, 0, 24, 22}, false, false}, {laptop}, laptop.work_area, 1.0, 380, 440},
         PointF{1048, 27}},
        {"physical anchor at scale 2 is halved",
         {Anchor{{2760, 0, 48, 44}, true, true}, {laptop}, laptop.work_area, 2.0, 380, 440},
         PointF{1048, 27}},
        {"logical anchor at scale 2 is used as it is",
         {Anchor{{1380, 0, 24, 22}, false, false}, {laptop}, laptop.work_area, 2.0, 380, 440},
         PointF{1048, 27}},
        {"item on the second monitor",
         {Anchor{{2000, 0, 24, 22}, false, false}, {laptop, right}, laptop.work_area, 1.0, 380, 440},
         PointF{1822, 27}},
        {"centre in a gap: nearest frame wins",
         {Anchor{{1500, 2000, 0, 0}, false, false},
          {logical({0, 0, 1000, 1000}, {0, 0, 1000, 1000}), logical({1450, 0, 1000, 1000}, {1450, 0, 1000, 1000})},
          std::nullopt,
          1.0,
          100,
          100},
         PointF{1462, 888}},
        {"equal distance: the first monitor wins",
         {Anchor{{1100, 500, 0, 0}, false, false},
          {logical({0, 0, 1000, 1000}, {0, 0, 1000, 1000}), logical({1200, 0, 1000, 1000}, {1200, 0, 1000, 1000})},
          std::nullopt,
          1.0,
          100,
          100},
         PointF{888, 505}},
        {"single monitor is chosen when the centre lies outside it",
         {Anchor{{5000, 0, 0, 0}, false, false}, {laptop}, std::nullopt, 1.0, 380, 440},
         PointF{1048, 25}},
        {"no anchor: 12 from the right of the main work area",
         {std::nullopt, {laptop}, laptop.work_area, 1.0, 380, 440},
         PointF{1048, 30}},
        {"no anchor and no main display: nothing", {std::nullopt, {laptop}, std::nullopt, 1.0, 380, 440}, std::nullopt},
        {"anchor without monitors uses the main display",
         {Anchor{{100, 0, 20, 20}, false, false}, {}, RectF{0, 25, 1440, 875}, 1.0, 380, 440},
         PointF{12, 25}},
        {"anchor without monitors and main display: nothing",
         {Anchor{{100, 0, 20, 20}, false, false}, {}, std::nullopt, 1.0, 380, 440},
         std::nullopt},
        {"wider than the work area lands at the left margin",
         {Anchor{{700, 0, 20, 20}, false, false},
          {logical({0, 0, 300, 900}, {0, 0, 300, 900})},
          std::nullopt,
          1.0,
          380,
          440},
         PointF{12, 25}},
        {"tall popover: top clamp has no margin",
         {Anchor{{700, 800, 20, 20}, false, false}, {laptop}, std::nullopt, 1.0, 380, 440},
         PointF{520, 448}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(place_popover(c.input), c.expected) << c.name;
    }
}

TEST(GeometryTests, MonitorsInPointsAndDistance) {
    // Frame and work area are both divided by the scale: the 50 pixels at the top become 25
    // points.
    const auto m = to_points(PhysicalMonitor{{0, 0, 2880, 1800}, {0, 50, 2880, 1750}, 2.0});
    EXPECT_EQ(m.frame, (RectF{0, 0, 1440, 900}));
    EXPECT_EQ(m.work_area, (RectF{0, 25, 1440, 875}));
    // A scale below 1 divides by 1.
    EXPECT_EQ(to_points(PhysicalMonitor{{0, 0, 100, 100}, {0, 0, 100, 100}, 0.5}).frame, (RectF{0, 0, 100, 100}));

    // The rectangle spans 10 to 20. Its far edges are at distance 0 but not contained, so monitors
    // side by side do not both contain a point on their shared edge. From (23, 24) the nearest
    // corner is 3 and 4 away, hence 9 + 16.
    const RectF r{10, 10, 10, 10};
    EXPECT_EQ(r.distance_sq_to_point(15, 15), 0);
    EXPECT_EQ(r.distance_sq_to_point(20, 20), 0);
    EXPECT_EQ(r.distance_sq_to_point(23, 24), 9 + 16);
    EXPECT_TRUE(r.contains(10, 10));
    EXPECT_FALSE(r.contains(20, 15));
}

TEST(GeometryTests, ScaleChoiceAndRounding) {
    // The first value present is taken, even if later ones differ.
    EXPECT_EQ(choose_scale({std::nullopt, 2.0, 3.0}), 2.0);
    EXPECT_EQ(choose_scale({std::nullopt, std::nullopt}), 1.0);
    // An unusable value is not skipped: infinity comes first, so the result is 1 and the 2.0
    // behind it is not tried.
    EXPECT_EQ(choose_scale({std::numeric_limits<double>::infinity(), 2.0}), 1.0);
    EXPECT_EQ(choose_scale({-1.0}), 1.0);
    EXPECT_EQ(round_pixels(12 * 1.25), 15);
    // Halves round away from zero. NaN gives 0, and a value beyond the 32-bit range stops at its
    // end instead of overflowing.
    EXPECT_EQ(round_pixels(2.5), 3);
    EXPECT_EQ(round_pixels(-2.5), -3);
    EXPECT_EQ(round_pixels(std::nan("")), 0);
    EXPECT_EQ(round_pixels(1e30), std::numeric_limits<std::int32_t>::max());
}

TEST(GeometryTests, KeepInWorkArea) {
    // For a 400 x 300 window at scale 1, x may run from 12 to 1440 - 400 - 12 = 1028 and y from 25
    // + 12 = 37 to 900 - 300 - 12 = 588.
    const PixelRect area{0, 25, 1440, 875};
    // Already inside: unchanged.
    EXPECT_EQ(keep_in_work_area(area, {100, 100}, 400, 300, 1.0), (PixelPoint{100, 100}));
    // Off the right and bottom.
    EXPECT_EQ(keep_in_work_area(area, {1300, 800}, 400, 300, 1.0), (PixelPoint{1028, 588}));
    // Above and left of the work area.
    EXPECT_EQ(keep_in_work_area(area, {-50, 0}, 400, 300, 1.0), (PixelPoint{12, 37}));
    // Scale 2 doubles the margin.
    EXPECT_EQ(keep_in_work_area(area, {-50, 0}, 400, 300, 2.0), (PixelPoint{24, 49}));
    // Larger than the work area: left and top margin.
    EXPECT_EQ(keep_in_work_area(area, {500, 500}, 2000, 2000, 1.0), (PixelPoint{12, 37}));
}

// The height is rounded up, then capped at 760 and at the room left in the work area. That room is
// the work height less the chrome, both divided by the scale, less 24: 700 - 28 - 24 = 648. An
// unknown work height leaves only the cap of 760.
TEST(GeometryTests, FitHeights) {
    struct Case {
        double requested;
        std::optional<std::int64_t> work_height;
        std::int64_t chrome;
        double scale;
        double expected;
    };
    const Case cases[] = {
        {159.2, 2000, 0, 1.0, 160}, {200.2, 2000, 0, 1.0, 201},
        {5000, 2000, 0, 1.0, 760},  {5000, std::nullopt, 0, 1.0, 760},
        {5000, 700, 28, 1.0, 648},   // 700 points of work area, 28 of chrome
        {5000, 1400, 56, 2.0, 648},  // the same at scale 2
        {300, 20, 0, 1.0, 1},        // no room: at least 1
        {300, 700, 28, 1.0, 300},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fit_height(c.requested, c.work_height, c.chrome, c.scale), c.expected) << c.requested;
    }
    // A difference under one point is ignored, and a full point in either dimension counts.
    EXPECT_FALSE(needs_resize(380, 440, 380.5, 440.9));
    EXPECT_TRUE(needs_resize(380, 440, 380, 441));
    EXPECT_TRUE(needs_resize(480, 440, 340, 440));
}

// Each axis moves by half the size difference: x is 480 + (480 - 340) / 2 = 550 and y is 150 +
// (588 - 560) / 2 = 164. The flag marks the new window as frameless; when it is false, the 28 of
// chrome is added to the new height, which takes the second call back to (480, 150). Without a
// work area nothing is clamped.
TEST(GeometryTests, RecentreOnTheOldCentre) {
    // A 480 x 588 (560 + 28 chrome) welcome window at (480, 150) becomes a
    // frameless 340 x 560 one around the same centre.
    EXPECT_EQ(recentre({480, 150}, 480, 588, 340, 560, 1.0, 28, true, PixelRect{0, 25, 1440, 875}),
              (PixelPoint{550, 164}));
    // Framed again: the chrome counts.
    EXPECT_EQ(recentre({550, 164}, 340, 560, 480, 560, 1.0, 28, false, std::nullopt), (PixelPoint{480, 150}));
    // Clamped 12 inside the work area.
    EXPECT_EQ(recentre({0, 0}, 340, 560, 480, 560, 1.0, 28, false, PixelRect{0, 25, 1440, 875}), (PixelPoint{12, 37}));
}

}  // namespace
}  // namespace wrenfield
