// Where the button's icon goes, which icon a state shows and the size icons are loaded at, against
// rectangles worked out by hand.

#include "agent/skin/ButtonLayout.h"

#include <gtest/gtest.h>

using namespace skin;

namespace {

// One row of the placement table: the layout, whether there is text, whether the button is
// pressed, and the expected image and text rectangles.
struct PlaceCase {
    const char* name;
    IconLayout layout;
    bool hasText, pressed;
    Rect image, text;
};

} // namespace

// For a left icon beside text the image starts at margin 3 and is centred vertically, (40 - 10) /
// 2 = 15, and the text starts at 3 + 20 = 23; with no text the image is centred both ways, (100 -
// 20) / 2 = 40. Pressing shifts the image by 1 on each axis and leaves the text where it was.
TEST(ButtonLayout, PlaceImageTable)
{
    // A 100 × 40 button with a 20 × 10 image; margins 3, press offset 1.
    const Rect client{0, 0, 100, 40};
    // Above text the image starts at top margin 3 and the text's top becomes 3 + 10 = 13.
    const PlaceCase cases[] = {
        {"left, text", IconLayout::Left, true, false, {3, 15, 23, 25}, {23, 0, 100, 40}},
        {"left, no text", IconLayout::Left, false, false, {40, 15, 60, 25}, client},
        {"left, text, pressed", IconLayout::Left, true, true, {4, 16, 24, 26}, {23, 0, 100, 40}},
        {"above, text", IconLayout::Above, true, false, {40, 3, 60, 13}, {0, 13, 100, 40}},
        {"above, no text", IconLayout::Above, false, false, {40, 15, 60, 25}, client},
        {"above, no text, pressed", IconLayout::Above, false, true, {41, 16, 61, 26}, client},
        // 100 - 3 - 20 = 77; the text's right edge loses 3 + 0 + 20, its left edge becomes 3.
        {"right, text", IconLayout::Right, true, false, {77, 15, 97, 25}, {3, 0, 77, 40}},
        {"right, no text", IconLayout::Right, false, false, {40, 15, 60, 25}, client},
        {"right, text, pressed", IconLayout::Right, true, true, {78, 16, 98, 26}, {3, 0, 77, 40}},
        {"corner, text", IconLayout::TopLeftCorner, true, false, client, client},
        {"corner, pressed", IconLayout::TopLeftCorner, false, true, {1, 1, 101, 41}, client},
    };
    for (const auto& c : cases) {
        // PlaceImage narrows text in place, so every case starts again from the whole client
        // rectangle.
        Rect text = client;
        const Rect image = PlaceImage(c.layout, c.hasText, client, text, c.pressed, 20, 10);
        EXPECT_EQ(image, c.image) << c.name << ": " << image.left << "," << image.top << "," << image.right << "," << image.bottom;
        EXPECT_EQ(text, c.text) << c.name << ": " << text.left << "," << text.top << "," << text.right << "," << text.bottom;
    }
}

TEST(ButtonLayout, IconPerState)
{
    // Expected slot and greying for each combination of disabled, pressed and hovered.
    struct Case {
        const char* name;
        IconSet icons;
        bool disabled, pressed, hovered;
        IconSlot slot;
        bool greyed;
    };
    // By the table, a pair shows Normal at rest and Over when hovered or pressed, while a single
    // shows Over in every state. Both show Over greyed when disabled; the set with all three flags
    // shows Disabled ungreyed, even when hovered.
    const IconSet pair{true, true, false}, single{true, false, false}, all{true, true, true};
    const Case cases[] = {
        {"pair at rest", pair, false, false, false, IconSlot::Normal, false},
        {"pair hovered", pair, false, false, true, IconSlot::Over, false},
        {"pair pressed", pair, false, true, false, IconSlot::Over, false},
        {"pair disabled", pair, true, false, false, IconSlot::Over, true},
        {"single at rest", single, false, false, false, IconSlot::Over, false},
        {"single hovered", single, false, false, true, IconSlot::Over, false},
        {"single pressed", single, false, true, true, IconSlot::Over, false},
        {"single disabled", single, true, false, false, IconSlot::Over, true},
        {"own disabled icon", all, true, false, true, IconSlot::Disabled, false},
        {"no icon", IconSet{}, false, false, false, IconSlot::None, false},
    };
    for (const auto& c : cases) {
        const IconChoice choice = ChooseIcon(c.icons, c.disabled, c.pressed, c.hovered);
        EXPECT_EQ(choice.slot, c.slot) << c.name;
        EXPECT_EQ(choice.greyed, c.greyed) << c.name;
    }
}

TEST(ButtonLayout, IconLoadSizeFollowsLayoutAndDpi)
{
    // A corner icon loads at the client size above 96 dpi and at its own size at 96; the other
    // layouts keep their own size at the dpis checked.
    const Size client{98, 34}, own{48, 24};
    struct Case {
        IconLayout layout;
        int dpi;
        Size expected;
    };
    const Case cases[] = {
        {IconLayout::TopLeftCorner, 96, own},  {IconLayout::TopLeftCorner, 120, client},
        {IconLayout::TopLeftCorner, 192, client}, {IconLayout::Left, 120, own},
        {IconLayout::Above, 120, own},         {IconLayout::Right, 96, own},
    };
    // The layout is printed as an int so a failure names the case.
    for (const auto& c : cases)
        EXPECT_EQ(IconLoadSize(c.layout, c.dpi, client, own), c.expected) << int(c.layout) << " at " << c.dpi;
}
