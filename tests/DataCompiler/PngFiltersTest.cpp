/*
 * Compares FilterRowAdaptively with a slow reference that tries all five PNG filters on a row and
 * keeps the one whose output has the smallest sum of absolute signed bytes. Both get the same
 * generated pair of rows and must agree on every byte, including the leading filter type. The test
 * also collects the chosen types, to prove that the contents reach each filter.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <set>
#include <vector>

#include "DataCompiler/Codecs/PngFilters.h"

namespace {

// The chooser as the PNG format recommends it, one filter and one byte at a time.
std::vector<unsigned char> ReferenceFilteredRow(const std::vector<unsigned char>& row,
                                                const std::vector<unsigned char>& above)
{
    const std::size_t size = row.size();
    std::vector<unsigned char> best;
    long bestCost = -1;
    for (int filter = 0; filter < 5; ++filter) {
        std::vector<unsigned char> out(1 + size, static_cast<unsigned char>(filter));
        long cost = 0;
        for (std::size_t i = 0; i < size; ++i) {
            // The left and upper-left neighbours are one pixel, that is 4 bytes, back and count as
            // 0 for the first pixel.
            const int a = i >= 4 ? row[i - 4] : 0;
            const int b = above[i];
            const int c = i >= 4 ? above[i - 4] : 0;
            const int p = a + b - c;
            const int pa = std::abs(p - a);
            const int pb = std::abs(p - b);
            const int pc = std::abs(p - c);
            // Ties go to left, then above, then upper left. With a = 10, b = 20 and c = 15, p is
            // 15 and the distances are 5, 5 and 0, so c is predicted.
            const int paeth = pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
            const int predictions[5] = {0, a, b, (a + b) / 2, paeth};
            // The difference wraps modulo 256: 5 - 10 is stored as 251, which read as a signed
            // byte is -5 and costs 5.
            out[1 + i] = static_cast<unsigned char>(row[i] - predictions[filter]);
            const int signedByte = static_cast<signed char>(out[1 + i]);
            cost += std::abs(signedByte);
        }
        // The strict comparison keeps the lower filter number on a tie, so an all-zero row gets
        // filter 0.
        if (bestCost < 0 || cost < bestCost) {
            bestCost = cost;
            best = out;
        }
    }
    return best;
}

// Describes how a pair of rows is generated; the gradients are added to the noise and wrap at 256.
struct RowCase {
    const char* name;
    int pixels;
    // Values are drawn from [0, range); 0 makes both rows zero (every filter ties).
    int range;
    // Adds a horizontal (sub wins), vertical (up wins) or diagonal gradient.
    int across;
    int down;
};

// Widths around the 16-byte runs and the first pixel; contents that make each filter the best.
TEST(PngFilters, ChoosesAndWritesTheSameRowAsTheByteByByteRule)
{
    const RowCase cases[] = {
        {"one pixel noise", 1, 256, 0, 0}, {"two pixels noise", 2, 256, 0, 0}, {"five pixels", 5, 256, 0, 0},
        {"all zero ties", 37, 0, 0, 0},    {"flat grain", 64, 3, 0, 0},        {"noise", 61, 256, 0, 0},
        {"horizontal ramp", 100, 4, 9, 0}, {"vertical ramp", 100, 4, 0, 11},   {"diagonal", 259, 6, 5, 7},
        {"steep diagonal", 33, 2, 37, 53}, {"wide grain", 1000, 40, 1, 1},
    };
    std::mt19937 random(17);
    std::set<int> chosen;
    for (const RowCase& test : cases) {
        for (int trial = 0; trial < 20; ++trial) {
            const std::size_t size = static_cast<std::size_t>(test.pixels) * 4;
            std::vector<unsigned char> above(size);
            std::vector<unsigned char> row(size);
            // The first trial imitates the top row of an image, which has only zeros above it.
            const bool firstRow = trial == 0;
            for (std::size_t i = 0; i < size; ++i) {
                const int column = static_cast<int>(i / 4);
                const auto noise = [&] {
                    return test.range == 0 ? 0 : static_cast<int>(random() % test.range);
                };
                above[i] = firstRow ? 0 : static_cast<unsigned char>(noise() + column * test.across + trial);
                // For the vertical ramp, noise of 0 to 3 and a step of 11 put each byte 8 to 14
                // above the one over it, modulo 256.
                row[i] = static_cast<unsigned char>(noise() + column * test.across + trial +
                                                    test.down * (firstRow ? 0 : 1));
            }
            const std::vector<unsigned char> expected = ReferenceFilteredRow(row, above);
            // The filler makes bytes that the function fails to write show up as differences.
            std::vector<unsigned char> actual(1 + size, 0xAA);
            DataCompiler::FilterRowAdaptively(row.data(), above.data(), size, actual.data());
            ASSERT_EQ(actual, expected) << test.name << ", trial " << trial;
            chosen.insert(expected[0]);
        }
    }
    // Every filter's path was taken by some row.
    EXPECT_EQ(chosen.size(), 5u);
}

}  // namespace
