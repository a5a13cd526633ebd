#pragma once
// Decisions of the owner-drawn button that need no window: where its image goes beside its text,
// which of its three icons a state shows, and the size its icons are loaded at.

namespace skin {

// Left, top, right, bottom in client pixels; right and bottom are exclusive.
struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    int Width() const { return right - left; }
    int Height() const { return bottom - top; }
    bool operator==(const Rect&) const = default;
};

// Where the icon sits relative to the text.
enum class IconLayout { Left = 0, Above = 1, Right = 2, TopLeftCorner = 3 };

struct ButtonMetrics {
    int marginX = 3, marginY = 3;
    int pressOffsetX = 1, pressOffsetY = 1;
};

// The image's rectangle in the client area; textRect (the client area on entry) gives up the room
// the image takes when there is text.
Rect PlaceImage(IconLayout layout, bool hasText, const Rect& client, Rect& textRect, bool pressed,
                int imageWidth, int imageHeight, const ButtonMetrics& metrics = {});

enum class IconSlot { None = -1, Over = 0, Normal = 1, Disabled = 2 };

struct IconSet {
    bool over = false, normal = false, disabled = false;
};

struct IconChoice {
    IconSlot slot = IconSlot::None;
    bool greyed = false; // drawn in the disabled look, because there is no own disabled icon
};

// Disabled: the disabled icon, else the over icon greyed. Otherwise the normal icon at rest when
// there is one, else the over icon.
IconChoice ChooseIcon(const IconSet& icons, bool disabled, bool pressed, bool hovered);

struct Size {
    int width = 0, height = 0;
    bool operator==(const Size&) const = default;
};

// The size a button's icons are loaded at: the button's client size for a corner-placed image on a
// screen above 96 pixels per inch (the artwork is drawn for 96 and has to fill the larger button),
// else the image's own size.
Size IconLoadSize(IconLayout layout, int pixelsPerInch, Size clientSize, Size imageSize);

} // namespace skin
