#pragma once

#include <cstdlib>

namespace DataCompiler {

// The PNG Paeth filter's guess of a byte from its left, upper and upper-left neighbours: the one
// nearest to left + above - aboveLeft, ties going to left, then above.
inline unsigned char PaethPredictor(int left, int above, int aboveLeft)
{
    const int estimate = left + above - aboveLeft;
    const int toLeft = std::abs(estimate - left);
    const int toAbove = std::abs(estimate - above);
    const int toAboveLeft = std::abs(estimate - aboveLeft);
    if (toLeft <= toAbove && toLeft <= toAboveLeft) {
        return static_cast<unsigned char>(left);
    }
    return static_cast<unsigned char>(toAbove <= toAboveLeft ? above : aboveLeft);
}

}  // namespace DataCompiler
