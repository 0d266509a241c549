#include "DataCompiler/Stitching/MosaicStitching.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <osg/Image>
#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/PngChunks.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RgbaImage.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Outputs/BlockOutputs.h"
#include "DataCompiler/Stitching/TileRowReader.h"
#include "Platform/Platform.h"
#include "Scene/HeightExponent.h"
#include "Scene/SafeRead.h"

namespace DataCompiler {

namespace {

constexpr unsigned int kBytesPerPixel = 4;
// The background fill (0.5, 0.5, 0.5, 0.0) as setColor stores it: each channel times 255, truncated.
constexpr unsigned char kFillPixel[kBytesPerPixel] = {127, 127, 127, 0};

// Address of an RGBA pixel, formed in size_t.
unsigned char* PixelAt(osg::Image& image, std::int64_t column, std::int64_t row)
{
    return image.data() + static_cast<std::size_t>(row) * image.getRowStepInBytes() +
           static_cast<std::size_t>(column) * kBytesPerPixel;
}

const unsigned char* PixelAt(const osg::Image& image, std::int64_t column, std::int64_t row)
{
    return image.data() + static_cast<std::size_t>(row) * image.getRowStepInBytes() +
           static_cast<std::size_t>(column) * kBytesPerPixel;
}

// How many pixels of the block's colour mosaic a tile drew, for the report to tell a map
// that shows nothing.
void RecordDrawn(CRunRecorder* recorder, std::size_t block, std::uint64_t pixels)
{
    if (recorder != nullptr) {
        recorder->BlockDrawn(block, pixels);
    }
}

// An 8-bit RGBA image of the frame's size, every pixel the background fill; null when the
// memory cannot be had.
osg::ref_ptr<osg::Image> CreateFilledMosaic(const BlockFrame& frame);

// A band of `rows` mosaic rows, filled as the whole mosaic is.
osg::ref_ptr<osg::Image> CreateFilledBand(const BlockFrame& frame, int rows)
{
    BlockFrame band = frame;
    band.height = rows;
    return CreateFilledMosaic(band);
}

// Every pixel of `mosaic` the background fill.
void FillMosaic(osg::Image& mosaic)
{
    unsigned char* firstRow = PixelAt(mosaic, 0, 0);
    for (int column = 0; column < mosaic.s(); ++column) {
        std::memcpy(PixelAt(mosaic, column, 0), kFillPixel, kBytesPerPixel);
    }
    const std::size_t rowBytes = static_cast<std::size_t>(mosaic.s()) * kBytesPerPixel;
    for (int row = 1; row < mosaic.t(); ++row) {
        std::memcpy(PixelAt(mosaic, 0, row), firstRow, rowBytes);
    }
}

osg::ref_ptr<osg::Image> CreateFilledMosaic(const BlockFrame& frame)
{
    osg::ref_ptr<osg::Image> mosaic = new osg::Image;
    try {
        mosaic->allocateImage(frame.width, frame.height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (mosaic->data() == nullptr || mosaic->s() != frame.width || mosaic->t() != frame.height) {
        return nullptr;
    }
    FillMosaic(*mosaic);
    return mosaic;
}

// `band` as CreateFilledBand makes it. The band of the previous call is filled again where no
// one else holds it and its size fits: a band allocated anew faults every page in again, and on
// many processors those faults contend with every other thread's for the address space.
bool RefillBand(const BlockFrame& frame, int rows, osg::ref_ptr<osg::Image>& band)
{
    if (band && band->referenceCount() == 1 && band->data() != nullptr && band->s() == frame.width &&
        band->t() == rows) {
        FillMosaic(*band);
        return true;
    }
    // The old band goes before the new one is made, so the two are never held at once.
    band = nullptr;
    band = CreateFilledBand(frame, rows);
    return band.valid();
}

// Channel value in 0..1 back to a byte, to the nearest step so that 8-bit sources keep their values.
unsigned char ToByte(float channel)
{
    if (!(channel > 0.0f)) {
        return 0;
    }
    if (channel >= 1.0f) {
        return 255;
    }
    return static_cast<unsigned char>(std::lround(channel * 255.0f));
}

// Pixels of the clear colour and of the fill are transparent; whatever a render drew is not.
bool Drawn(const unsigned char* pixel) { return pixel[3] != 0; }

std::uint64_t CountDrawnPixels(const osg::Image& mosaic)
{
    std::uint64_t drawn = 0;
    for (int row = 0; row < mosaic.t(); ++row) {
        const unsigned char* pixel = PixelAt(mosaic, 0, row);
        for (int column = 0; column < mosaic.s(); ++column, pixel += kBytesPerPixel) {
            drawn += Drawn(pixel) ? 1 : 0;
        }
    }
    return drawn;
}

// Which pixels of a mosaic (or of a band of it) the tiles pasted so far in the current pass have
// landed on, one bit each. A pixel that no tile of the pass covered holds the fill, or in the
// height pass the colour pass's pixel, which any tile replaces.
class CPassCoverage {
public:
    // Room for a mosaic of `width` x `rows`, nothing covered; false when the memory cannot be had.
    bool Reset(int width, int rows)
    {
        m_wordsPerRow = (static_cast<std::size_t>(std::max(0, width)) + 63) / 64;
        try {
            m_bits.assign(m_wordsPerRow * static_cast<std::size_t>(std::max(0, rows)), 0);
        } catch (const std::bad_alloc&) {
            m_bits.clear();
            m_wordsPerRow = 0;
            return false;
        }
        return true;
    }

    // Nothing covered again, for the next pass over the same mosaic.
    void Clear() { std::fill(m_bits.begin(), m_bits.end(), 0); }

    bool Covered(std::int64_t row, std::int64_t column) const
    {
        return ((m_bits[Index(row, column)] >> (column % 64)) & 1u) != 0;
    }

    // True when a pixel of `row` from `first` up to `end` is covered.
    bool AnyCovered(std::int64_t row, std::int64_t first, std::int64_t end) const
    {
        for (std::int64_t at = first; at < end; at = WordEnd(at, end)) {
            if ((m_bits[Index(row, at)] & Mask(at, WordEnd(at, end))) != 0) {
                return true;
            }
        }
        return false;
    }

    void Cover(std::int64_t row, std::int64_t first, std::int64_t end)
    {
        for (std::int64_t at = first; at < end; at = WordEnd(at, end)) {
            m_bits[Index(row, at)] |= Mask(at, WordEnd(at, end));
        }
    }

private:
    std::size_t Index(std::int64_t row, std::int64_t column) const
    {
        return static_cast<std::size_t>(row) * m_wordsPerRow + static_cast<std::size_t>(column / 64);
    }
    // The end of the run of pixels from `at` that share its word, at most `end`.
    static std::int64_t WordEnd(std::int64_t at, std::int64_t end)
    {
        return std::min(end, (at / 64 + 1) * 64);
    }
    // The bits of pixels `at` up to `end`, all in one word.
    static std::uint64_t Mask(std::int64_t at, std::int64_t end)
    {
        const std::int64_t count = end - at;
        const std::uint64_t ones = count == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << count) - 1;
        return ones << (at % 64);
    }

    std::size_t m_wordsPerRow = 0;
    std::vector<std::uint64_t> m_bits;
};

// Lays `count` pixels of a tile row onto mosaic row `row` from `column` on: each replaces what was
// there, except that a pixel the tile did not draw leaves one an earlier tile of the pass drew.
// Where both drew, the later tile wins.
void LayTileRow(unsigned char* target, const unsigned char* source, std::int64_t count, std::int64_t row,
                std::int64_t column, CPassCoverage& coverage)
{
    const std::size_t bytes = static_cast<std::size_t>(count) * kBytesPerPixel;
    if (!coverage.AnyCovered(row, column, column + count)) {
        std::memcpy(target, source, bytes);
    } else {
        for (std::int64_t i = 0; i < count; ++i, target += kBytesPerPixel, source += kBytesPerPixel) {
            if (Drawn(source) || !Drawn(target) || !coverage.Covered(row, column + i)) {
                std::memcpy(target, source, kBytesPerPixel);
            }
        }
    }
    coverage.Cover(row, column, column + count);
}

// Lays a run of `count` RGBA pixels of a tile row at mosaic row `row`, from mosaic column `column`.
using LayRowFn = std::function<void(unsigned char* target, const unsigned char* source, std::int64_t count,
                                    std::int64_t row, std::int64_t column)>;

// Hands each row of `tile`, with its lower-left pixel at (column, row) of `mosaic`, to `lay` as
// RGBA bytes. Only the part that falls inside the mosaic is laid, and at most `rowLimit` of the
// tile's rows.
void ForEachTileRow(osg::Image& mosaic, const osg::Image& tile, std::int64_t column, std::int64_t row,
                    std::int64_t rowLimit, const LayRowFn& lay)
{
    if (tile.data() == nullptr || tile.isCompressed() || tile.s() <= 0 || tile.t() <= 0) {
        return;
    }
    const std::int64_t firstColumn = std::max<std::int64_t>(0, -column);
    const std::int64_t endColumn = std::min<std::int64_t>(tile.s(), mosaic.s() - column);
    const std::int64_t firstRow = std::max<std::int64_t>(0, -row);
    const std::int64_t endRow = std::min({static_cast<std::int64_t>(tile.t()), mosaic.t() - row, rowLimit});
    if (firstColumn >= endColumn || firstRow >= endRow) {
        return;
    }
    const bool rgba8 = IsRgba8(tile);
    // The converting reader addresses the tile's pixels in an unsigned int.
    if (!rgba8 && static_cast<std::uint64_t>(tile.s()) * tile.getPixelSizeInBits() > UINT_MAX) {
        return;
    }
    const std::int64_t count = endColumn - firstColumn;
    std::vector<unsigned char> converted(rgba8 ? 0 : static_cast<std::size_t>(count) * kBytesPerPixel);
    for (std::int64_t tileRow = firstRow; tileRow < endRow; ++tileRow) {
        const unsigned char* source = rgba8 ? PixelAt(tile, firstColumn, tileRow) : converted.data();
        // Other pixel formats are converted pixel by pixel through the image's own reader.
        unsigned char* byte = converted.data();
        for (std::int64_t tileColumn = firstColumn; !rgba8 && tileColumn < endColumn; ++tileColumn) {
            const osg::Vec4 colour =
                tile.getColor(static_cast<unsigned int>(tileColumn), static_cast<unsigned int>(tileRow));
            for (int channel = 0; channel < 4; ++channel) {
                *byte++ = ToByte(colour[channel]);
            }
        }
        lay(PixelAt(mosaic, column + firstColumn, row + tileRow), source, count, row + tileRow,
            column + firstColumn);
    }
}

// Lays `tile` onto `mosaic` with its lower-left pixel at (column, row), as LayTileRow lays each
// row. Only the part that falls inside the mosaic is laid, and at most `rowLimit` of the tile's rows.
void PasteTile(osg::Image& mosaic, CPassCoverage& coverage, const osg::Image& tile, std::int64_t column,
               std::int64_t row, std::int64_t rowLimit = INT64_MAX)
{
    ForEachTileRow(
        mosaic, tile, column, row, rowLimit,
        [&coverage](unsigned char* target, const unsigned char* source, std::int64_t count, std::int64_t at,
                    std::int64_t from) { LayTileRow(target, source, count, at, from, coverage); });
}

// ---- Merging by height, for oblique views ---------------------------------------------------

// Along one ray of a parallel oblique view a higher surface point is nearer the camera, so where
// tiles overlap, the drawn height pixel with the higher decoded height is the one the camera
// sees. For every pixel of a band this keeps the tile that won it so far (or none) and its height.
class CHeightMerge {
public:
    static constexpr std::int32_t kNone = -1;

    // Room for a band of `width` x `rows`, no pixel won; false when the memory cannot be had.
    bool Reset(int width, int rows)
    {
        m_width = static_cast<std::size_t>(std::max(0, width));
        const std::size_t pixels = m_width * static_cast<std::size_t>(std::max(0, rows));
        try {
            m_winners.assign(pixels, kNone);
            m_heights.assign(pixels, -std::numeric_limits<float>::infinity());
        } catch (const std::bad_alloc&) {
            m_winners.clear();
            m_heights.clear();
            return false;
        }
        return true;
    }

    std::int32_t Winner(std::int64_t row, std::int64_t column) const { return m_winners[Index(row, column)]; }

    // Tile `tile` offers a drawn pixel of height `height`: it wins when nothing drew there yet or it
    // is at least as high (so of two equal heights the later stem wins, as the vertical run's rule).
    bool Offer(std::int64_t row, std::int64_t column, std::int32_t tile, float height)
    {
        const std::size_t at = Index(row, column);
        if (m_winners[at] != kNone && height < m_heights[at]) {
            return false;
        }
        m_winners[at] = tile;
        m_heights[at] = height;
        return true;
    }

private:
    std::size_t Index(std::int64_t row, std::int64_t column) const
    {
        return static_cast<std::size_t>(row) * m_width + static_cast<std::size_t>(column);
    }

    std::size_t m_width = 0;
    std::vector<std::int32_t> m_winners;
    std::vector<float> m_heights;
};

// The exponent channel's decoding for each byte, worked out once: UnpackVec3ToFloat takes a power
// of ten per call, and the merge decodes every drawn pixel of every oblique tile.
const std::array<Vantrel::HeightExponent, 256>& ByteExponents()
{
    static const std::array<Vantrel::HeightExponent, 256> exponents = [] {
        std::array<Vantrel::HeightExponent, 256> table{};
        for (int byte = 0; byte < 256; ++byte) {
            table[static_cast<std::size_t>(byte)] = Vantrel::DecodeHeightExponent(static_cast<float>(byte));
        }
        return table;
    }();
    return exponents;
}

// The height a drawn height pixel encodes (UnpackVec3ToFloat of its bytes), for comparing only: a
// value that is not a number (a zero mantissa with an infinite exponent) counts as the lowest.
float ComparableHeight(const unsigned char* pixel)
{
    const float height = Vantrel::UnpackVec3WithExponent(
        static_cast<float>(pixel[0]), static_cast<float>(pixel[1]), ByteExponents()[pixel[2]]);
    return std::isnan(height) ? -std::numeric_limits<float>::infinity() : height;
}

// Height pass of an oblique block: each drawn pixel of tile `tile` replaces the band's pixel when it
// wins the merge. A pixel it did not draw (its clear colour) lands only where no tile drew yet, so a
// drawn pixel never loses to an undrawn one.
void LayHeightRowByHeight(unsigned char* target, const unsigned char* source, std::int64_t count,
                          std::int64_t row, std::int64_t column, std::int32_t tile, CHeightMerge& merge)
{
    for (std::int64_t i = 0; i < count; ++i, target += kBytesPerPixel, source += kBytesPerPixel) {
        const bool lands = Drawn(source) ? merge.Offer(row, column + i, tile, ComparableHeight(source))
                                         : merge.Winner(row, column + i) == CHeightMerge::kNone;
        if (lands) {
            std::memcpy(target, source, kBytesPerPixel);
        }
    }
}

// Colour pass of an oblique block, after its height pass: tile `tile` gives the pixels whose height
// it won. Where no tile drew a height, the colour tiles merge as in the vertical run, so a tile
// whose height image is missing still shows where nothing else drew.
void LayColourRowAsWon(unsigned char* target, const unsigned char* source, std::int64_t count,
                       std::int64_t row, std::int64_t column, std::int32_t tile, const CHeightMerge& merge,
                       CPassCoverage& coverage)
{
    for (std::int64_t i = 0; i < count; ++i, target += kBytesPerPixel, source += kBytesPerPixel) {
        const std::int32_t winner = merge.Winner(row, column + i);
        const bool lands =
            winner == tile || (winner == CHeightMerge::kNone &&
                               (Drawn(source) || !Drawn(target) || !coverage.Covered(row, column + i)));
        if (lands) {
            std::memcpy(target, source, kBytesPerPixel);
        }
    }
    coverage.Cover(row, column, column + count);
}

// A tile's rectangle on the grid, and its place in the block's stem order.
struct GridRect {
    std::int64_t left = 0;
    std::int64_t bottom = 0;
    std::int64_t right = 0;
    std::int64_t top = 0;
    std::size_t order = 0;
};

// Pixels two spans share.
std::int64_t Shared(std::int64_t low1, std::int64_t high1, std::int64_t low2, std::int64_t high2)
{
    return std::min(high1, high2) - std::max(low1, low2);
}

// The first two of the block's tiles (in stem order, as positions in `stems`), found sweeping
// from the left, whose rectangles share more than one pixel both across and up. Each rectangle
// is rounded to the grid on its own, so neighbours that merely touch may share a row or column.
bool FindTileOverlap(const TileIndex& index, const std::vector<std::string>& stems, std::size_t& earlier,
                     std::size_t& later)
{
    std::vector<GridRect> rects;
    for (std::size_t i = 0; i < stems.size(); ++i) {
        const auto entry = index.find(stems[i]);
        if (entry != index.end() && entry->second.width > 0 && entry->second.height > 0) {
            const TileRect& rect = entry->second;
            rects.push_back(GridRect{rect.x, rect.y, std::int64_t{rect.x} + rect.width,
                                     std::int64_t{rect.y} + rect.height, i});
        }
    }
    std::sort(rects.begin(), rects.end(), [](const GridRect& a, const GridRect& b) {
        return a.left != b.left ? a.left < b.left : a.order < b.order;
    });
    // The tiles to the left that still reach more than a pixel past the sweep's position.
    std::vector<GridRect> reaching;
    for (const GridRect& rect : rects) {
        reaching.erase(
            std::remove_if(reaching.begin(), reaching.end(),
                           [&rect](const GridRect& other) { return other.right - rect.left <= 1; }),
            reaching.end());
        for (const GridRect& other : reaching) {
            if (Shared(other.left, other.right, rect.left, rect.right) > 1 &&
                Shared(other.bottom, other.top, rect.bottom, rect.top) > 1) {
                earlier = std::min(other.order, rect.order);
                later = std::max(other.order, rect.order);
                return true;
            }
        }
        reaching.push_back(rect);
    }
    return false;
}

}  // namespace

void WarnOfOverlappingTiles(const TileIndex& index, const BlockTiles& blockTiles, CRunRecorder* recorder)
{
    if (recorder == nullptr) {
        return;
    }
    for (const std::vector<std::string>& stems : blockTiles) {
        std::size_t earlier = 0;
        std::size_t later = 0;
        if (FindTileOverlap(index, stems, earlier, later)) {
            recorder->TilesOverlap(stems[earlier], stems[later]);
            return;
        }
    }
}

namespace {

// ---- The stitching loop -------------------------------------------------------------------

// A tile of a block: where its lower-left pixel lands in the mosaic, how many rows its rectangle
// has, and the bands (counted from the top) that it reaches into. In a block of one band every
// tile is laid whole, whatever its rectangle says.
struct StreamedTile {
    const std::string* stem = nullptr;
    std::int64_t column = 0;
    std::int64_t row = 0;
    std::int64_t rows = 0;
    int firstBand = 0;
    int lastBand = 0;
    bool whole = false;
};

int BandRowsOf(const SStitchSchedule& schedule, const BlockFrame& frame)
{
    return schedule.banded ? StreamBandRows(frame.width, schedule.bandRows, schedule.bandBytes)
                           : std::max(1, frame.height);
}

int BandCount(const BlockFrame& frame, int bandRows)
{
    return static_cast<int>((static_cast<std::int64_t>(frame.height) + bandRows - 1) / bandRows);
}

// The block's tiles that reach into the mosaic, in stem order. Band k holds the file rows (top
// first) k * bandRows up to (k + 1) * bandRows, that is mosaic rows counted from the bottom.
std::vector<StreamedTile> PlanBlockTiles(const TileIndex& index, const std::vector<std::string>& stems,
                                         const BlockFrame& frame, int bandRows)
{
    const bool oneBand = BandCount(frame, bandRows) == 1;
    std::vector<StreamedTile> tiles;
    for (const std::string& stem : stems) {
        const auto entry = index.find(stem);
        if (entry == index.end()) {
            continue;
        }
        const TileRect& rect = entry->second;
        StreamedTile tile;
        tile.stem = &entry->first;
        tile.column = static_cast<std::int64_t>(rect.x) - frame.x0;
        tile.row = static_cast<std::int64_t>(rect.y) - frame.y0;
        tile.rows = rect.height;
        if (oneBand) {
            tile.whole = true;
            tiles.push_back(tile);
            continue;
        }
        const std::int64_t low = std::max<std::int64_t>(0, tile.row);
        const std::int64_t high = std::min<std::int64_t>(frame.height, tile.row + rect.height);
        if (low >= high || rect.width <= 0 || tile.column >= frame.width || tile.column + rect.width <= 0) {
            continue;
        }
        const std::int64_t fileTop = frame.height - high;
        const std::int64_t fileBottom = frame.height - low;
        tile.firstBand = static_cast<int>(fileTop / bandRows);
        tile.lastBand = static_cast<int>((fileBottom - 1) / bandRows);
        tiles.push_back(tile);
    }
    return tiles;
}

// The rows of `tile` (counted from its bottom) that fall into the band whose lowest mosaic row is
// `bottomRow`, cut at the tile's rectangle; all of them for a tile laid whole.
void BandRowsOfTile(const StreamedTile& tile, int bottomRow, int rows, int& low, int& high)
{
    if (tile.whole) {
        low = 0;
        high = INT_MAX;
        return;
    }
    low = static_cast<int>(std::max<std::int64_t>(0, bottomRow - tile.row));
    high = static_cast<int>(std::min<std::int64_t>(tile.rows, bottomRow + rows - tile.row));
}

// Where the loop gets the rows of its tile images: from the schedule when it says, otherwise the
// whole image from the registry's reader for tiles laid whole, and for bands from a row reader of
// its own per tile image, kept from the first band the tile reaches into to its last.
class BandTileRows {
public:
    BandTileRows(const SStitchSchedule& schedule, std::size_t tiles)
        : m_schedule(schedule), m_readers(2 * tiles)
    {
    }

    TileRows Read(std::size_t tile, bool heights, const std::string& path, int low, int high, bool whole,
                  bool last)
    {
        if (m_schedule.readTileRows) {
            return m_schedule.readTileRows(path, low, high);
        }
        if (whole) {
            return TileRows{ReadTileImageFile(path), 0};
        }
        std::unique_ptr<CTileRowReader>& reader = m_readers[2 * tile + (heights ? 1 : 0)];
        if (!reader) {
            reader = std::make_unique<CTileRowReader>(path);
        }
        TileRows rows = reader->Rows(low, high);
        if (last) {
            reader.reset();
        }
        return rows;
    }

private:
    const SStitchSchedule& m_schedule;
    std::vector<std::unique_ptr<CTileRowReader>> m_readers;
};

// Where a pass tells of a tile image it cannot read: the recorder, the block's record, and the
// output it feeds (its path, and its name in the output folder).
struct PassRecord {
    CRunRecorder* recorder = nullptr;
    SBlockRecord* block = nullptr;
    std::string output;
    std::string name;
};

// Pastes the band's rows of the colour or height images of the tiles reaching into band
// `bandIndex`, in stem order, reading each as it is pasted. A tile image that cannot be read makes
// the pass's output partial, told once per tile.
// `paste` lays tile number t's rows, with their lowest at (column, row) of the band.
using PasteTileFn = std::function<void(std::size_t t, const osg::Image& rows, std::int64_t column,
                                       std::int64_t row, std::int64_t rowLimit)>;

void PasteBandTiles(const osg::Image& band, int bandIndex, int bottomRow,
                    const std::vector<StreamedTile>& tiles, bool heights, const std::string& outputFolder,
                    BandTileRows& source, std::vector<unsigned char>& unreadable, const PassRecord& record,
                    const PasteTileFn& paste)
{
    const char* suffix = heights ? OutputNames::kHeightTileSuffix : OutputNames::kColourTileSuffix;
    for (std::size_t t = 0; t < tiles.size(); ++t) {
        const StreamedTile& tile = tiles[t];
        if (bandIndex < tile.firstBand || bandIndex > tile.lastBand) {
            continue;
        }
        int low = 0;
        int high = 0;
        BandRowsOfTile(tile, bottomRow, band.t(), low, high);
        const std::string path = outputFolder + *tile.stem + suffix;
        const TileRows rows =
            source.Read(t, heights, path, low, high, tile.whole, bandIndex == tile.lastBand);
        if (!rows.image) {
            if (unreadable[t] == 0 && record.recorder != nullptr) {
                record.recorder->OutputPartial(record.output, path);
            }
            if (unreadable[t] == 0 && record.block != nullptr) {
                record.block->partial.emplace_back(record.name, path);
            }
            unreadable[t] = 1;
            continue;
        }
        const std::int64_t rowLimit = tile.whole ? INT64_MAX : tile.rows - rows.firstRow;
        paste(t, *rows.image, tile.column, tile.row + rows.firstRow - bottomRow, rowLimit);
    }
}

// One pass of the vertical run: a later tile wins wherever both drew.
void PasteBandTiles(osg::Image& band, CPassCoverage& coverage, int bandIndex, int bottomRow,
                    const std::vector<StreamedTile>& tiles, bool heights, const std::string& outputFolder,
                    BandTileRows& source, std::vector<unsigned char>& unreadable, const PassRecord& record)
{
    coverage.Clear();
    PasteBandTiles(band, bandIndex, bottomRow, tiles, heights, outputFolder, source, unreadable, record,
                   [&band, &coverage](std::size_t, const osg::Image& rows, std::int64_t column,
                                      std::int64_t row, std::int64_t rowLimit) {
                       PasteTile(band, coverage, rows, column, row, rowLimit);
                   });
}

// The buffers of one band of an oblique block beside its colour band.
struct HeightMergeBand {
    osg::ref_ptr<osg::Image> heights;
    CHeightMerge merge;
};

// Both passes of an oblique block's band: the height tiles first, merged by height into
// `merged.heights`, then the colour tiles, each giving the pixels its heights won.
void PasteBandTilesByHeight(osg::Image& band, CPassCoverage& coverage, HeightMergeBand& merged, int bandIndex,
                            int bottomRow, const std::vector<StreamedTile>& tiles,
                            const std::string& outputFolder, BandTileRows& source,
                            std::vector<unsigned char>& colourUnreadable,
                            std::vector<unsigned char>& heightUnreadable, const PassRecord& colourRecord,
                            const PassRecord& heightRecord)
{
    osg::Image& heights = *merged.heights;
    CHeightMerge& merge = merged.merge;
    PasteBandTiles(heights, bandIndex, bottomRow, tiles, true, outputFolder, source, heightUnreadable,
                   heightRecord,
                   [&heights, &merge](std::size_t t, const osg::Image& rows, std::int64_t column,
                                      std::int64_t row, std::int64_t rowLimit) {
                       ForEachTileRow(heights, rows, column, row, rowLimit,
                                      [t, &merge](unsigned char* target, const unsigned char* pixels,
                                                  std::int64_t count, std::int64_t at, std::int64_t from) {
                                          LayHeightRowByHeight(target, pixels, count, at, from,
                                                               static_cast<std::int32_t>(t), merge);
                                      });
                   });
    coverage.Clear();
    PasteBandTiles(
        band, bandIndex, bottomRow, tiles, false, outputFolder, source, colourUnreadable, colourRecord,
        [&band, &merge, &coverage](std::size_t t, const osg::Image& rows, std::int64_t column,
                                   std::int64_t row, std::int64_t rowLimit) {
            ForEachTileRow(band, rows, column, row, rowLimit,
                           [t, &merge, &coverage](unsigned char* target, const unsigned char* pixels,
                                                  std::int64_t count, std::int64_t at, std::int64_t from) {
                               LayColourRowAsWon(target, pixels, count, at, from,
                                                 static_cast<std::int32_t>(t), merge, coverage);
                           });
        });
}

// A band of the block, every pixel the fill, and room to track its coverage; false without memory.
bool PrepareBand(const BlockFrame& frame, int rows, osg::ref_ptr<osg::Image>& band, CPassCoverage& coverage)
{
    return RefillBand(frame, rows, band) && coverage.Reset(frame.width, rows);
}

// The height band of an oblique block, every pixel the fill, and no pixel won; false without memory.
bool PrepareMergeBand(const BlockFrame& frame, int rows, HeightMergeBand& merged)
{
    return RefillBand(frame, rows, merged.heights) && merged.merge.Reset(frame.width, rows);
}

// Assembles one block band by band and feeds every band to every sink. False when the block had
// no frame or no memory for its first band: no sink has seen it.
bool StitchBlock(const SStitchBlocks& blocks, std::size_t n, const SStitchSchedule& schedule,
                 const std::vector<MosaicBandSink*>& sinks, CRunRecorder* recorder, SBlockRecord& record)
{
    const osg::BoundingBox& box = blocks.blockBoxes[n];
    BlockFrame frame;
    // A block without a usable frame (the empty block of an empty index among them) writes nothing.
    const bool framed = ComputeBlockFrame(box, blocks.resolution, frame, schedule.banded);
    const int bandRows = framed ? BandRowsOf(schedule, frame) : 1;
    osg::ref_ptr<osg::Image> band;
    CPassCoverage coverage;
    if (!framed || !PrepareBand(frame, std::min(bandRows, frame.height), band, coverage)) {
        if (recorder != nullptr && box.valid()) {
            recorder->BlockLeftOut(n, ConsoleText::kBlockTooLarge);
        }
        return false;
    }
    record.laidOut = true;
    const std::string imageName = std::to_string(n) + OutputNames::kBlockImageInfix + blocks.imageExtension;
    const std::string heightName = std::to_string(n) + OutputNames::kBlockHeightSuffix;
    const PassRecord colourRecord{recorder, &record, blocks.outputFolder + imageName, imageName};
    const PassRecord heightRecord{recorder, &record, blocks.outputFolder + heightName, heightName};
    const std::vector<StreamedTile> tiles =
        PlanBlockTiles(blocks.index, blocks.blockTiles[n], frame, bandRows);
    BandTileRows source(schedule, tiles.size());
    std::vector<unsigned char> colourUnreadable(tiles.size(), 0);
    std::vector<unsigned char> heightUnreadable(tiles.size(), 0);
    for (MosaicBandSink* sink : sinks) {
        sink->BeginBlock(n, frame, box);
    }
    const int bands = BandCount(frame, bandRows);
    HeightMergeBand merged;
    bool complete = true;
    for (int k = 0; k < bands; ++k) {
        const int fileBegin = k * bandRows;
        const int rows = std::min(bandRows, frame.height - fileBegin);
        const int bottomRow = frame.height - (fileBegin + rows);
        // Every band starts from the fill; the first was made before the sinks saw the block.
        if (k > 0 && !PrepareBand(frame, rows, band, coverage)) {
            complete = false;
            break;
        }
        if (blocks.mergeByHeight) {
            if (!PrepareMergeBand(frame, rows, merged)) {
                complete = false;
                break;
            }
            PasteBandTilesByHeight(*band, coverage, merged, k, bottomRow, tiles, blocks.outputFolder, source,
                                   colourUnreadable, heightUnreadable, colourRecord, heightRecord);
            record.drawnPixels += CountDrawnPixels(*band);
            for (MosaicBandSink* sink : sinks) {
                sink->ColourBand(*band, bottomRow);
            }
            for (MosaicBandSink* sink : sinks) {
                sink->HeightBand(*merged.heights, bottomRow);
            }
            continue;
        }
        PasteBandTiles(*band, coverage, k, bottomRow, tiles, false, blocks.outputFolder, source,
                       colourUnreadable, colourRecord);
        record.drawnPixels += CountDrawnPixels(*band);
        for (MosaicBandSink* sink : sinks) {
            sink->ColourBand(*band, bottomRow);
        }
        // The height tiles land on the colour band; where none lands the colour pixels remain.
        PasteBandTiles(*band, coverage, k, bottomRow, tiles, true, blocks.outputFolder, source,
                       heightUnreadable, heightRecord);
        for (MosaicBandSink* sink : sinks) {
            sink->HeightBand(*band, bottomRow);
        }
    }
    record.complete = complete;
    if (complete) {
        RecordDrawn(recorder, n, record.drawnPixels);
    }
    for (MosaicBandSink* sink : sinks) {
        if (!complete) {
            sink->AbandonBlock();
        }
        sink->EndBlock();
        sink->RecordBlock(record);
    }
    return true;
}

}  // namespace

int StreamBandRows(int width, int chosen) { return StreamBandRows(width, chosen, 0); }

int StreamBandRows(int width, int chosen, std::int64_t bandBytes)
{
    if (chosen > 0) {
        return chosen;
    }
    constexpr int kStripRows = 512;
    // The encoder's batch: about two pieces of 1 MiB of rows for every usable processor.
    const std::int64_t rowBytes = static_cast<std::int64_t>(std::max(1, width)) * kBytesPerPixel;
    const std::int64_t pieceRows = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowBytes);
    const std::int64_t batch = pieceRows * 2 * std::max(1u, Platform::UsableProcessorCount());
    const std::int64_t batchStrips = std::max<std::int64_t>(1, (batch + kStripRows - 1) / kStripRows);
    const std::int64_t budgetStrips =
        bandBytes > 0 ? std::max<std::int64_t>(1, bandBytes / (rowBytes * kStripRows)) : batchStrips;
    const std::int64_t strips = std::min(batchStrips, budgetStrips);
    // Very wide blocks give up whole strips rather than hold more than kLargestBand bytes a band.
    constexpr std::int64_t kLargestBand = std::int64_t{256} << 20;
    const std::int64_t rows =
        std::min(strips * kStripRows, std::max<std::int64_t>(1, kLargestBand / rowBytes));
    return static_cast<int>(rows);
}

bool CanStreamBlocks(const std::string& imageExtension)
{
    return osgDB::convertToLowerCase(imageExtension) == "png" &&
           !osgDB::Registry::instance()->getWriteFileCallback();
}

std::vector<StreamedTileRead> StitchReadOrder(const SStitchBlocks& blocks, std::size_t first, std::size_t end,
                                              const SStitchSchedule& schedule)
{
    std::vector<StreamedTileRead> reads;
    end = std::min(end, blocks.Count());
    for (std::size_t n = first; n < end; ++n) {
        BlockFrame frame;
        if (!ComputeBlockFrame(blocks.blockBoxes[n], blocks.resolution, frame, schedule.banded)) {
            continue;
        }
        const int bandRows = BandRowsOf(schedule, frame);
        const std::vector<StreamedTile> tiles =
            PlanBlockTiles(blocks.index, blocks.blockTiles[n], frame, bandRows);
        for (int k = 0; k < BandCount(frame, bandRows); ++k) {
            const int fileBegin = k * bandRows;
            const int rows = std::min(bandRows, frame.height - fileBegin);
            const int bottomRow = frame.height - (fileBegin + rows);
            // An oblique block merges its height tiles before its colour tiles.
            const char* earlierPass =
                blocks.mergeByHeight ? OutputNames::kHeightTileSuffix : OutputNames::kColourTileSuffix;
            const char* laterPass =
                blocks.mergeByHeight ? OutputNames::kColourTileSuffix : OutputNames::kHeightTileSuffix;
            for (const char* suffix : {earlierPass, laterPass}) {
                for (const StreamedTile& tile : tiles) {
                    if (k < tile.firstBand || k > tile.lastBand) {
                        continue;
                    }
                    StreamedTileRead read;
                    read.path = blocks.outputFolder + *tile.stem + suffix;
                    BandRowsOfTile(tile, bottomRow, rows, read.low, read.high);
                    read.last = k == tile.lastBand;
                    reads.push_back(std::move(read));
                }
            }
        }
    }
    return reads;
}

std::vector<StreamedTileRead> StreamedTileReadOrder(const TileIndex& index, const BlockTiles& blockTiles,
                                                    const BlockBoxes& blockBoxes,
                                                    const std::string& outputFolder, double resolution,
                                                    int bandRows)
{
    const SStitchBlocks blocks{index, blockTiles, blockBoxes, outputFolder, resolution, {}};
    SStitchSchedule schedule;
    schedule.banded = true;
    schedule.bandRows = bandRows;
    return StitchReadOrder(blocks, 0, blocks.Count(), schedule);
}

namespace {

void DrainSinks(const std::vector<MosaicBandSink*>& sinks)
{
    for (MosaicBandSink* sink : sinks) {
        sink->Drain();
    }
}

}  // namespace

std::vector<SBlockRecord> StitchBlockRange(const SStitchBlocks& blocks, std::size_t first, std::size_t end,
                                           const SStitchSchedule& schedule,
                                           const std::vector<MosaicBandSink*>& sinks,
                                           const ProgressFn& progress, CRunRecorder* recorder,
                                           const std::function<void(const SBlockRecord&)>& blockDone)
{
    end = std::min(end, blocks.Count());
    first = std::min(first, end);
    std::vector<SBlockRecord> records(end - first);
    // Records wait here until their sinks have settled them: once the next block's EndBlock has
    // returned, every block before it is.
    std::size_t handedOut = 0;
    const auto handOut = [&](std::size_t upTo) {
        for (; handedOut < upTo; ++handedOut) {
            if (blockDone) {
                blockDone(records[handedOut]);
            }
        }
    };
    for (std::size_t n = first; n < end; ++n) {
        SBlockRecord& record = records[n - first];
        record.block = n;
        record.box = blocks.blockBoxes[n];
        if (StitchBlock(blocks, n, schedule, sinks, recorder, record)) {
            handOut(n - first);
        }
        try {
            ReportProgress(progress, EOrthophotoStage::StitchBlocks, n - first + 1, end - first);
        } catch (...) {
            // Stopped after this block: its writes finish first, so that a rerun finds it whole.
            DrainSinks(sinks);
            handOut(n - first + 1);
            throw;
        }
    }
    DrainSinks(sinks);
    handOut(records.size());
    return records;
}

void StitchMosaicBlocks(const TileIndex& index, const BlockTiles& blockTiles, const BlockBoxes& blockBoxes,
                        std::string outputFolder, double resolution, std::string imageExtension,
                        std::string srs, std::string srsOrigin, const ProgressFn& progress,
                        const MosaicSink* sink, const StitchingIo* io, CRunRecorder* recorder)
{
    const SStitchBlocks blocks{index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension};
    WarnOfOverlappingTiles(index, blockTiles, recorder);
    SStitchSchedule schedule;
    if (io != nullptr && io->readTile) {
        schedule.readTileRows = [io](const std::string& path, int, int) {
            return TileRows{io->readTile(path), 0};
        };
    }
    SBlockOutputSettings settings;
    settings.outputFolder = outputFolder;
    settings.imageExtension = imageExtension;
    settings.resolution = resolution;
    settings.recorder = recorder;
    if (io != nullptr && io->writeMosaic) {
        settings.writeMosaic = io->writeMosaic;
    }
    std::unique_ptr<MosaicBandSink> callbacks;
    std::vector<MosaicBandSink*> extra;
    if (sink != nullptr) {
        callbacks = MakeMosaicCallbackSink(*sink);
        extra.push_back(callbacks.get());
    }
    std::vector<SBlockRecord> records;
    {
        const CBlockOutputs outputs(settings, extra);
        records = StitchBlockRange(blocks, 0, blocks.Count(), schedule, outputs.Sinks(), progress, recorder);
    }
    WriteMapReport(outputFolder, imageExtension, srs, srsOrigin, records, recorder);
}

void StitchMosaicBlocksStreamed(const TileIndex& index, const BlockTiles& blockTiles,
                                const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                std::string imageExtension, std::string srs, std::string srsOrigin,
                                EPngCompression compression, const ProgressFn& progress, MosaicBandSink* sink,
                                const StitchingIo* io, int bandRows, CRunRecorder* recorder)
{
    const SStitchBlocks blocks{index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension};
    WarnOfOverlappingTiles(index, blockTiles, recorder);
    SStitchSchedule schedule;
    schedule.banded = true;
    schedule.bandRows = bandRows;
    if (io != nullptr && io->readTileRows) {
        schedule.readTileRows = io->readTileRows;
    }
    SBlockOutputSettings settings;
    settings.outputFolder = outputFolder;
    settings.imageExtension = imageExtension;
    settings.resolution = resolution;
    settings.streamImage = true;
    settings.pngCompression = compression;
    settings.recorder = recorder;
    std::vector<MosaicBandSink*> extra;
    if (sink != nullptr) {
        extra.push_back(sink);
    }
    std::vector<SBlockRecord> records;
    {
        const CBlockOutputs outputs(settings, extra);
        records = StitchBlockRange(blocks, 0, blocks.Count(), schedule, outputs.Sinks(), progress, recorder);
    }
    WriteMapReport(outputFolder, imageExtension, srs, srsOrigin, records, recorder);
}

}  // namespace DataCompiler
