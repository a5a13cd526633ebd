/*
 * Computes button geometry and icon choice from plain values, so it can be checked without a
 * window. PlaceImage returns the image rectangle and, when there is text, shrinks the caller's
 * textRect in place, so the caller passes the client area as textRect and reads it only
 * afterwards. ChooseIcon and IconLoadSize are independent lookups.
 */
#include "agent/skin/ButtonLayout.h"

namespace skin {

Rect PlaceImage(IconLayout layout, bool hasText, const Rect& client, Rect& textRect, bool pressed,
                int imageWidth, int imageHeight, const ButtonMetrics& m)
{
    const int clientWidth = client.Width();
    const int clientHeight = client.Height();
    // These offsets centre the image; a 20-wide image in a 100-wide client gives centredX 40.
    const int centredX = (clientWidth - imageWidth) / 2;
    const int centredY = (clientHeight - imageHeight) / 2;
    Rect image = client;

    switch (layout) {
    case IconLayout::Left:
        if (hasText) {
            image.left = m.marginX;
            textRect.left += imageWidth + m.marginX;
        } else {
            image.left += centredX;
        }
        image.top += centredY;
        break;
    case IconLayout::Above:
        image.left += centredX;
        if (hasText) {
            image.top = m.marginY;
            textRect.top += imageHeight + 3;
        } else {
            image.top += centredY;
        }
        break;
    case IconLayout::Right:
        if (hasText) {
            image.left = clientWidth - m.marginX - imageWidth;
            textRect.right -= m.marginX + textRect.left + imageWidth;
            textRect.left = m.marginX;
        } else {
            image.left += centredX;
        }
        image.top += centredY;
        break;
    case IconLayout::TopLeftCorner:
        // The corner layout keeps the whole client rectangle as the image, so it is not resized
        // below; only the press offset still moves it.
        break;
    }
    if (layout != IconLayout::TopLeftCorner) {
        image.right = image.left + imageWidth;
        image.bottom = image.top + imageHeight;
    }
    if (pressed) {
        image.left += m.pressOffsetX;
        image.right += m.pressOffsetX;
        image.top += m.pressOffsetY;
        image.bottom += m.pressOffsetY;
    }
    return image;
}

IconChoice ChooseIcon(const IconSet& icons, bool disabled, bool pressed, bool hovered)
{
    // Without an over icon nothing can be drawn, whatever the state.
    if (!icons.over) return {};
    if (disabled) {
        if (icons.disabled) return {IconSlot::Disabled, false};
        return {IconSlot::Over, true};
    }
    if (!pressed && !hovered && icons.normal) return {IconSlot::Normal, false};
    return {IconSlot::Over, false};
}

Size IconLoadSize(IconLayout layout, int pixelsPerInch, Size clientSize, Size imageSize)
{
    if (layout == IconLayout::TopLeftCorner && pixelsPerInch > 96) return clientSize;
    return imageSize;
}

} // namespace skin
