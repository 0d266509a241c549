#include "DataCompiler/Outputs/GeoTiffHeights.h"

#include <array>
#include <atomic>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>

#include "DataCompiler/Outputs/HeightSamples.h"

namespace DataCompiler {

namespace {

// A block's heights use a few exponent bytes (one or two decades, both signs); a table is 256 KiB,
// and past this many the pixels are decoded one by one, so a pathological block costs at most 8 MiB.
constexpr int kMostTables = 32;

// Marks a pixel the decoder does not keep: no kept height is NaN (the filters keep finite values only).
constexpr float kNotKept = std::numeric_limits<float>::quiet_NaN();

struct ExponentTables {
    std::array<std::once_flag, 256> filled;
    std::array<std::unique_ptr<float[]>, 256> values;
    std::atomic<int> count{0};
};

ExponentTables& Tables()
{
    static ExponentTables tables;
    return tables;
}

float Decoded(unsigned char red, unsigned char green, unsigned char blue)
{
    const unsigned char pixel[4] = {red, green, blue, 255};
    const std::optional<float> height = DecodeHeightPixel(pixel);
    return height ? *height : kNotKept;
}

// The table of exponent byte `blue`, indexed by red * 256 + green; null past kMostTables.
const float* Table(unsigned char blue)
{
    ExponentTables& tables = Tables();
    std::call_once(tables.filled[blue], [&tables, blue] {
        if (tables.count.fetch_add(1) >= kMostTables) {
            return;
        }
        auto values = std::make_unique<float[]>(256 * 256);
        for (int red = 0; red < 256; ++red) {
            for (int green = 0; green < 256; ++green) {
                values[static_cast<std::size_t>(red * 256 + green)] =
                    Decoded(static_cast<unsigned char>(red), static_cast<unsigned char>(green), blue);
            }
        }
        tables.values[blue] = std::move(values);
    });
    return tables.values[blue].get();
}

float Height(float decoded, double offset, float noData)
{
    return std::isnan(decoded) ? noData : static_cast<float>(decoded + offset);
}

}  // namespace

void DsmHeights(const unsigned char* rgba, std::size_t count, double offset, float noData, float* heights)
{
    // Neighbours mostly share their exponent byte: its table is looked up again only when it changes.
    int lastBlue = -1;
    const float* table = nullptr;
    for (std::size_t i = 0; i < count; ++i, rgba += 4) {
        if (rgba[2] != lastBlue) {
            lastBlue = rgba[2];
            table = Table(rgba[2]);
        }
        const float decoded =
            table != nullptr ? table[rgba[0] * 256 + rgba[1]] : Decoded(rgba[0], rgba[1], rgba[2]);
        heights[i] = Height(decoded, offset, noData);
    }
}

}  // namespace DataCompiler
