/*
 * Turns one row of 4-byte pixels into a filter number followed by the filtered bytes, in two
 * passes over the same byte ranges. The first pass adds up what each of the five filters would
 * cost, the second writes the row with the cheapest. With SSE2, scalar helpers take the first
 * pixel and the tail while vector helpers take the 16-byte runs between them; without it the
 * scalar helpers take the whole row. Both kinds must produce identical bytes, because their costs
 * go into one array and their output into one row. No state is kept between calls.
 */
#include "DataCompiler/Codecs/PngFilters.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace DataCompiler {
namespace {

// Also the distance back to a byte's left neighbour, so each channel is predicted from its own
// channel.
constexpr std::size_t kBytesPerPixel = 4;
constexpr int kFilterCount = 5;
enum EFilter : int { kNone = 0, kSub = 1, kUp = 2, kAverage = 3, kPaeth = 4 };

// One byte under one filter, from its left, upper and upper-left neighbours.
inline unsigned char FilterByte(int filter, int value, int left, int above, int aboveLeft)
{
    switch (filter) {
        case kSub:
            return static_cast<unsigned char>(value - left);
        case kUp:
            return static_cast<unsigned char>(value - above);
        case kAverage:
            // The sum is formed in int and can reach 510, so nothing is lost before halving: 255
            // and 254 predict 254.
            return static_cast<unsigned char>(value - (left + above) / 2);
        case kPaeth:
            return static_cast<unsigned char>(value - PaethPredictor(left, above, aboveLeft));
        default:
            return static_cast<unsigned char>(value);
    }
}

// Distance from zero of the byte read as signed: 5 costs 5, 251 also costs 5, and 128 costs 128.
inline unsigned int Magnitude(unsigned char filtered) { return filtered < 128 ? filtered : 256u - filtered; }

// Neighbours of byte i; the first pixel's left and upper-left count as zero.
struct Neighbours {
    int value;
    int left;
    int above;
    int aboveLeft;
};

// The row above is read for every byte, so it has to be a real buffer even for the top row of an
// image.
inline Neighbours NeighboursOf(const unsigned char* row, const unsigned char* above, std::size_t i)
{
    const bool hasLeft = i >= kBytesPerPixel;
    return {row[i], hasLeft ? row[i - kBytesPerPixel] : 0, above[i], hasLeft ? above[i - kBytesPerPixel] : 0};
}

void AddScalarCosts(const unsigned char* row, const unsigned char* above, std::size_t begin, std::size_t end,
                    std::uint64_t* costs)
{
    for (std::size_t i = begin; i < end; ++i) {
        const Neighbours n = NeighboursOf(row, above, i);
        for (int filter = 0; filter < kFilterCount; ++filter) {
            costs[filter] += Magnitude(FilterByte(filter, n.value, n.left, n.above, n.aboveLeft));
        }
    }
}

void WriteScalar(int filter, const unsigned char* row, const unsigned char* above, std::size_t begin,
                 std::size_t end, unsigned char* out)
{
    for (std::size_t i = begin; i < end; ++i) {
        const Neighbours n = NeighboursOf(row, above, i);
        out[i] = FilterByte(filter, n.value, n.left, n.above, n.aboveLeft);
    }
}

#if defined(__SSE2__)
// Sixteen bytes from i on, where every byte has a left neighbour (i >= kBytesPerPixel).
struct Lanes {
    __m128i value;
    __m128i left;
    __m128i above;
    __m128i aboveLeft;
};

inline Lanes LanesAt(const unsigned char* row, const unsigned char* above, std::size_t i)
{
    const auto load = [](const unsigned char* p) {
        return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    };
    return {load(row + i), load(row + i - kBytesPerPixel), load(above + i), load(above + i - kBytesPerPixel)};
}

// The inputs here stay within -510 to 510, so negating them cannot overflow a 16-bit lane.
inline __m128i Abs16(__m128i v) { return _mm_max_epi16(v, _mm_sub_epi16(_mm_setzero_si128(), v)); }

// PaethPredictor on eight 16-bit lanes: |above - aboveLeft|, |left - aboveLeft| and their sum's
// magnitude are the distances of the estimate to left, above and upper-left.
inline __m128i Paeth16(__m128i left, __m128i above, __m128i aboveLeft)
{
    // The estimate less left is above - aboveLeft, so the estimate itself is never formed. With
    // left 10, above 20 and aboveLeft 12 the distances are 8 to left, 2 to above and 6 to
    // upper-left, and above is taken.
    const __m128i fromAbove = _mm_sub_epi16(above, aboveLeft);
    const __m128i fromLeft = _mm_sub_epi16(left, aboveLeft);
    const __m128i toLeft = Abs16(fromAbove);
    const __m128i toAbove = Abs16(fromLeft);
    const __m128i toAboveLeft = Abs16(_mm_add_epi16(fromAbove, fromLeft));
    // Strictly greater, so that equal distances keep left, and below keep above, exactly as the
    // scalar predictor breaks ties.
    const __m128i notLeft =
        _mm_or_si128(_mm_cmpgt_epi16(toLeft, toAbove), _mm_cmpgt_epi16(toLeft, toAboveLeft));
    const __m128i notAbove = _mm_cmpgt_epi16(toAbove, toAboveLeft);
    const __m128i aboveOrAboveLeft =
        _mm_or_si128(_mm_andnot_si128(notAbove, above), _mm_and_si128(notAbove, aboveLeft));
    return _mm_or_si128(_mm_andnot_si128(notLeft, left), _mm_and_si128(notLeft, aboveOrAboveLeft));
}

inline __m128i PaethPrediction(const Lanes& lanes)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i low = Paeth16(_mm_unpacklo_epi8(lanes.left, zero), _mm_unpacklo_epi8(lanes.above, zero),
                                _mm_unpacklo_epi8(lanes.aboveLeft, zero));
    const __m128i high = Paeth16(_mm_unpackhi_epi8(lanes.left, zero), _mm_unpackhi_epi8(lanes.above, zero),
                                 _mm_unpackhi_epi8(lanes.aboveLeft, zero));
    // Each lane holds one of the original bytes, 0 to 255, so the saturating pack changes no
    // value.
    return _mm_packus_epi16(low, high);
}

// The rounded-down mean of left and above (the average filter's prediction).
inline __m128i FloorMean(__m128i a, __m128i b)
{
    // The SSE2 average rounds up, so one is taken off where the sum is odd, which the lowest bit
    // of a XOR b tells. For 3 and 4 the average gives 4, the XOR 7 has its low bit set, and the
    // result is 3.
    return _mm_sub_epi8(_mm_avg_epu8(a, b), _mm_and_si128(_mm_xor_si128(a, b), _mm_set1_epi8(1)));
}

inline __m128i FilterLanes(int filter, const Lanes& lanes)
{
    switch (filter) {
        case kSub:
            return _mm_sub_epi8(lanes.value, lanes.left);
        case kUp:
            return _mm_sub_epi8(lanes.value, lanes.above);
        case kAverage:
            return _mm_sub_epi8(lanes.value, FloorMean(lanes.left, lanes.above));
        case kPaeth:
            return _mm_sub_epi8(lanes.value, PaethPrediction(lanes));
        default:
            return lanes.value;
    }
}

// Sum of the magnitudes of sixteen signed bytes, in two 64-bit halves.
inline __m128i MagnitudeSums(__m128i filtered)
{
    // The smaller of a byte and its negation, both unsigned, equals Magnitude: 251 against 5 gives
    // 5, and 128 stays 128.
    const __m128i magnitude = _mm_min_epu8(filtered, _mm_sub_epi8(_mm_setzero_si128(), filtered));
    return _mm_sad_epu8(magnitude, _mm_setzero_si128());
}

// Costs of bytes [kBytesPerPixel, end) with end - kBytesPerPixel a multiple of 16.
void AddVectorCosts(const unsigned char* row, const unsigned char* above, std::size_t end,
                    std::uint64_t* costs)
{
    __m128i sums[kFilterCount];
    for (__m128i& sum : sums) {
        sum = _mm_setzero_si128();
    }
    for (std::size_t i = kBytesPerPixel; i < end; i += 16) {
        const Lanes lanes = LanesAt(row, above, i);
        for (int filter = 0; filter < kFilterCount; ++filter) {
            sums[filter] = _mm_add_epi64(sums[filter], MagnitudeSums(FilterLanes(filter, lanes)));
        }
    }
    // Adds to the totals instead of setting them, since the first pixel's costs are already there.
    for (int filter = 0; filter < kFilterCount; ++filter) {
        std::uint64_t halves[2];
        _mm_storeu_si128(reinterpret_cast<__m128i*>(halves), sums[filter]);
        costs[filter] += halves[0] + halves[1];
    }
}

void WriteVector(int filter, const unsigned char* row, const unsigned char* above, std::size_t end,
                 unsigned char* out)
{
    for (std::size_t i = kBytesPerPixel; i < end; i += 16) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), FilterLanes(filter, LanesAt(row, above, i)));
    }
}
#endif

}  // namespace

void FilterRowAdaptively(const unsigned char* row, const unsigned char* above, std::size_t size,
                         unsigned char* out)
{
    std::uint64_t costs[kFilterCount] = {0, 0, 0, 0, 0};
    // The first pixel, then whole 16-byte runs, then what is left, byte by byte.
    std::size_t vectorEnd = size < kBytesPerPixel ? size : kBytesPerPixel;
#if defined(__SSE2__)
    if (size > kBytesPerPixel) {
        // For 40 bytes this is 4 + 36 / 16 * 16 = 36: the first pixel, two vector runs, and four
        // bytes left to the scalar tail. For rows of one pixel or less it stays at the row's size
        // and the vector loops do not run.
        vectorEnd = kBytesPerPixel + (size - kBytesPerPixel) / 16 * 16;
    }
    AddScalarCosts(row, above, 0, vectorEnd < kBytesPerPixel ? vectorEnd : kBytesPerPixel, costs);
    AddVectorCosts(row, above, vectorEnd, costs);
#else
    // The tail call below then starts at byte 0 and covers the whole row.
    vectorEnd = 0;
#endif
    AddScalarCosts(row, above, vectorEnd, size, costs);
    int best = 0;
    for (int filter = 1; filter < kFilterCount; ++filter) {
        if (costs[filter] < costs[best]) {
            best = filter;
        }
    }
    out[0] = static_cast<unsigned char>(best);
    unsigned char* filtered = out + 1;
    if (best == kNone) {
        // This filter leaves the bytes unchanged, so a copy does; the buffers must not overlap.
        std::memcpy(filtered, row, size);
        return;
    }
#if defined(__SSE2__)
    // The same three ranges as in the cost pass. Neighbours are read from the unfiltered row, so
    // output written earlier never feeds into later bytes.
    WriteScalar(best, row, above, 0, vectorEnd < kBytesPerPixel ? vectorEnd : kBytesPerPixel, filtered);
    WriteVector(best, row, above, vectorEnd, filtered);
#endif
    WriteScalar(best, row, above, vectorEnd, size, filtered);
}

}  // namespace DataCompiler
