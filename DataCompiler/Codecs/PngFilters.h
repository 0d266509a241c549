#pragma once

#include <cstddef>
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

// Filters one row of 4-byte pixels the way the common PNG writers choose: of the five filters, the
// one whose output, read as signed bytes, has the smallest sum of magnitudes, ties going to the
// lower filter number. Writes the filter byte and the filtered row to `out` (1 + size bytes);
// `above` is a row of zeros for the first row of the image.
void FilterRowAdaptively(const unsigned char* row, const unsigned char* above, std::size_t size,
                         unsigned char* out);

}  // namespace DataCompiler
