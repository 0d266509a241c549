#include "DataCompiler/MosaicStitching.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <osg/Image>
#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/PngChunks.h"
#include "DataCompiler/PngEncoder.h"
#include "DataCompiler/RgbaImage.h"
#include "DataCompiler/RunRecorder.h"
#include "DataCompiler/TileRaster.h"
#include "DataCompiler/TileRowReader.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SafeRead.h"

namespace DataCompiler {

namespace {

constexpr unsigned int kBytesPerPixel = 4;
// The background fill (0.5, 0.5, 0.5, 0.0) as setColor stores it: each channel times 255, truncated.
constexpr unsigned char kFillPixel[kBytesPerPixel] = {127, 127, 127, 0};
// Samples decoding to heights beyond this magnitude are not terrain.
constexpr float kHeightLimit = 100000.0f;
// The longer side of a mosaic yields fewer than twice this many samples.
constexpr int kSamplesPerSide = 500;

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

// Records a file put in place, or that it could not be; without a recorder nobody keeps count.
void RecordPlaced(CRunRecorder* recorder, const std::string& path, bool written)
{
    if (recorder != nullptr) {
        recorder->Output(path, written);
    }
}

// How many pixels of the block's colour mosaic a tile drew, for the report to tell a map
// that shows nothing.
void RecordDrawn(CRunRecorder* recorder, std::size_t block, std::uint64_t pixels)
{
    if (recorder != nullptr) {
        recorder->BlockDrawn(block, pixels);
    }
}

// The report's opening lines: the reference system and its origin as the dataset gives them.
void WriteReportHeader(std::ostream& report, const std::string& srs, const std::string& srsOrigin)
{
    report << "SRS: " << srs << '\n';
    report << "SRSOrigin: " << srsOrigin << '\n';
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
    unsigned char* firstRow = PixelAt(*mosaic, 0, 0);
    for (int column = 0; column < frame.width; ++column) {
        std::memcpy(PixelAt(*mosaic, column, 0), kFillPixel, kBytesPerPixel);
    }
    const std::size_t rowBytes = static_cast<std::size_t>(frame.width) * kBytesPerPixel;
    for (int row = 1; row < frame.height; ++row) {
        std::memcpy(PixelAt(*mosaic, 0, row), firstRow, rowBytes);
    }
    return mosaic;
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

// Lays `tile` onto `mosaic` with its lower-left pixel at (column, row), as LayTileRow lays each
// row. Only the part that falls inside the mosaic is laid, and at most `rowLimit` of the tile's rows.
void PasteTile(osg::Image& mosaic, CPassCoverage& coverage, const osg::Image& tile, std::int64_t column,
               std::int64_t row, std::int64_t rowLimit = INT64_MAX)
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
        LayTileRow(PixelAt(mosaic, column + firstColumn, row + tileRow), source, count, row + tileRow,
                   column + firstColumn, coverage);
    }
}

osg::ref_ptr<osg::Image> ReadTileImage(const std::string& path, const StitchingIo* io)
{
    if (io != nullptr && io->readTile) {
        return io->readTile(path);
    }
    return ReadTileImageFile(path);
}

// Where a pass tells of a tile image it cannot read: the recorder, and the output it feeds.
struct PassRecord {
    CRunRecorder* recorder = nullptr;
    std::string output;
};

// One pass over the block's tiles: every tile image with the given suffix, in stem order, so a
// later stem wins wherever tiles overlap and both drew. Missing stems and unreadable images
// change nothing, and an unreadable image makes the pass's output partial.
void PasteTiles(osg::Image& mosaic, CPassCoverage& coverage, const TileIndex& index,
                const std::vector<std::string>& stems, const std::string& outputFolder, const char* suffix,
                const BlockFrame& frame, const StitchingIo* io, const PassRecord& record)
{
    coverage.Clear();
    for (const std::string& stem : stems) {
        const auto entry = index.find(stem);
        if (entry == index.end()) {
            continue;
        }
        osg::ref_ptr<osg::Image> tile = ReadTileImage(outputFolder + stem + suffix, io);
        if (!tile) {
            if (record.recorder != nullptr) {
                record.recorder->OutputPartial(record.output, outputFolder + stem + suffix);
            }
            continue;
        }
        const TileRect& rect = entry->second;
        PasteTile(mosaic, coverage, *tile, static_cast<std::int64_t>(rect.x) - frame.x0,
                  static_cast<std::int64_t>(rect.y) - frame.y0);
    }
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

// Tells the recorder of the first two tiles of any block that overlap.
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

// World file: six lines, pixel sizes and rotations then the top-left corner; no end after the last.
void WriteWorldFile(std::ostream& world, double resolution, const osg::BoundingBox& box)
{
    world << NumberText(resolution) << '\n'
          << 0 << '\n'
          << 0 << '\n'
          << NumberText(-resolution) << '\n'
          << NumberText(box.xMin()) << '\n'
          << NumberText(box.yMax());
    world.flush();
}

void WriteReportSection(std::ostream& report, const std::string& imageName, const osg::BoundingBox& box)
{
    report << imageName << '\n';
    report << "lefttop: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMax()) << "]\n";
    report << "leftbottom: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMin()) << "]\n";
    report << "width: " << NumberText(box.xMax() - box.xMin()) << '\n';
    report << "height: " << NumberText(box.yMax() - box.yMin()) << '\n';
    report << '\n';
}

// Writes block n's world file and its section of the report; returns the stem of its files
// ("folder/nimage").
std::string WriteBlockPlacement(std::size_t n, const std::string& outputFolder, const std::string& imageExtension,
                                const std::string& worldExtension, double resolution, const osg::BoundingBox& box,
                                std::ostream& report, CRunRecorder* recorder)
{
    const std::string imageStem = outputFolder + std::to_string(n) + OutputNames::kBlockImageInfix;
    CWholeTextFile world(imageStem + worldExtension);
    WriteWorldFile(world.Stream(), resolution, box);
    RecordPlaced(recorder, imageStem + worldExtension, world.Commit());
    WriteReportSection(report, std::to_string(n) + OutputNames::kBlockImageInfix + imageExtension, box);
    return imageStem;
}

int SamplingStep(int width, int height) { return std::max(1, std::max(width, height) / kSamplesPerSide); }

// Samples every step-th pixel of the height mosaic; each kept sample gives the lower-left corner
// of its pixel and the decoded height.
bool WriteHeightSamples(const std::string& path, const osg::Image& heights, const osg::BoundingBox& box,
                        double resolution)
{
    CWholeTextFile file(path);
    const int step = SamplingStep(heights.s(), heights.t());
    CHeightSampleLines samples(file.Stream());
    for (int column = 0; column < heights.s(); column += step) {
        for (int row = 0; row < heights.t(); row += step) {
            const osg::Vec4 pixel =
                heights.getColor(static_cast<unsigned int>(column), static_cast<unsigned int>(row));
            const float red = pixel.r() * 255;
            const float green = pixel.g() * 255;
            const float blue = pixel.b() * 255;
            const float height = Vantrel::UnpackVec3ToFloat(osg::Vec3f(red, green, blue));
            if (!KeepHeightSample(red, green, blue, height)) {
                continue;
            }
            const double x = static_cast<double>(column) * resolution + static_cast<double>(box.xMin());
            const double y = static_cast<double>(row) * resolution + static_cast<double>(box.yMin());
            samples.Add(x, y, height);
        }
    }
    samples.Flush();
    return file.Commit();
}

// ---- Streamed blocks ----------------------------------------------------------------------

// A tile of a streamed block: where its lower-left pixel lands in the mosaic, how many rows its
// rectangle has, and the bands (counted from the top) that it reaches into.
struct StreamedTile {
    const std::string* stem = nullptr;
    std::int64_t column = 0;
    std::int64_t row = 0;
    std::int64_t rows = 0;
    int firstBand = 0;
    int lastBand = 0;
};

// The block's tiles that reach into the mosaic, in stem order. Band k holds the file rows (top
// first) k * bandRows up to (k + 1) * bandRows, that is mosaic rows counted from the bottom.
std::vector<StreamedTile> PlanStreamedTiles(const TileIndex& index, const std::vector<std::string>& stems,
                                            const BlockFrame& frame, int bandRows)
{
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

int BandCount(const BlockFrame& frame, int bandRows)
{
    return static_cast<int>((static_cast<std::int64_t>(frame.height) + bandRows - 1) / bandRows);
}

// Writes a PNG band by band under its partial name; Commit gives it the final name once whole.
class StreamedPngFile {
public:
    // A block past what PNG holds writes no image (the driver warns about it); its other files are written.
    StreamedPngFile(std::string path, const BlockFrame& frame, EPngCompression compression)
        : m_path(std::move(path)),
          m_partial(PartialFileName(m_path)),
          m_wanted(PngCanHold(frame.width, frame.height)),
          m_file(m_wanted ? m_partial : std::string(), std::ios::out | std::ios::binary | std::ios::trunc),
          m_encoder(m_file, static_cast<std::uint32_t>(frame.width), static_cast<std::uint32_t>(frame.height),
                    compression)
    {
        m_ok = m_wanted && static_cast<bool>(m_file);
    }
    ~StreamedPngFile()
    {
        if (!m_done && m_wanted) {
            m_file.close();
            std::remove(m_partial.c_str());
        }
    }
    StreamedPngFile(const StreamedPngFile&) = delete;
    StreamedPngFile& operator=(const StreamedPngFile&) = delete;

    // The band's rows, its top row first as the file stores them.
    void AddBand(const osg::Image& band)
    {
        if (!m_ok) {
            return;
        }
        std::vector<const unsigned char*> rows(static_cast<std::size_t>(band.t()));
        for (int i = 0; i < band.t(); ++i) {
            rows[static_cast<std::size_t>(i)] = PixelAt(band, 0, band.t() - 1 - i);
        }
        m_ok = m_ok && m_encoder.AddRows(rows.data(), rows.size());
    }

    bool Commit()
    {
        m_done = true;
        if (!m_wanted) {
            return false;
        }
        m_ok = m_ok && m_encoder.Finish();
        m_file.close();
        if (!m_ok || m_file.fail()) {
            std::remove(m_partial.c_str());
            return false;
        }
        return PutInPlace(m_partial, m_path);
    }

private:
    std::string m_path;
    std::string m_partial;
    bool m_wanted;
    std::ofstream m_file;
    CPngStreamEncoder m_encoder;
    bool m_ok = false;
    bool m_done = false;
};

// The height samples of a block, gathered band by band and written in the file's order (column
// by column, each column bottom up), exactly as the whole-mosaic sampling writes them.
class HeightSampleGrid {
public:
    explicit HeightSampleGrid(const BlockFrame& frame)
        : m_step(SamplingStep(frame.width, frame.height)),
          m_columns((frame.width + m_step - 1) / m_step),
          m_rows((frame.height + m_step - 1) / m_step),
          m_heights(static_cast<std::size_t>(m_columns) * static_cast<std::size_t>(m_rows)),
          m_kept(m_heights.size(), 0)
    {
    }

    // Samples the band's rows that fall on the step; row 0 of `band` is mosaic row `bottomRow`.
    void SampleBand(const osg::Image& band, int bottomRow)
    {
        const int firstRow = (bottomRow + m_step - 1) / m_step * m_step;
        for (int row = firstRow; row < bottomRow + band.t(); row += m_step) {
            for (int column = 0; column < band.s(); column += m_step) {
                const osg::Vec4 pixel = band.getColor(static_cast<unsigned int>(column),
                                                      static_cast<unsigned int>(row - bottomRow));
                const float red = pixel.r() * 255;
                const float green = pixel.g() * 255;
                const float blue = pixel.b() * 255;
                const float height = Vantrel::UnpackVec3ToFloat(osg::Vec3f(red, green, blue));
                const std::size_t at = Index(column / m_step, row / m_step);
                m_kept[at] = KeepHeightSample(red, green, blue, height) ? 1 : 0;
                m_heights[at] = height;
            }
        }
    }

    bool Write(const std::string& path, const osg::BoundingBox& box, double resolution) const
    {
        CWholeTextFile file(path);
        CHeightSampleLines samples(file.Stream());
        for (int i = 0; i < m_columns; ++i) {
            for (int j = 0; j < m_rows; ++j) {
                const std::size_t at = Index(i, j);
                if (m_kept[at] == 0) {
                    continue;
                }
                const int column = i * m_step;
                const int row = j * m_step;
                const double x = static_cast<double>(column) * resolution + static_cast<double>(box.xMin());
                const double y = static_cast<double>(row) * resolution + static_cast<double>(box.yMin());
                samples.Add(x, y, m_heights[at]);
            }
        }
        samples.Flush();
    return file.Commit();
    }

private:
    std::size_t Index(int i, int j) const
    {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(m_rows) + static_cast<std::size_t>(j);
    }

    int m_step;
    int m_columns;
    int m_rows;
    std::vector<float> m_heights;
    std::vector<unsigned char> m_kept;
};

// The rows of `tile` (counted from its bottom) that fall into the band whose lowest mosaic row is
// `bottomRow`, cut at the tile's rectangle.
void BandRowsOfTile(const StreamedTile& tile, int bottomRow, int rows, int& low, int& high)
{
    low = static_cast<int>(std::max<std::int64_t>(0, bottomRow - tile.row));
    high = static_cast<int>(std::min<std::int64_t>(tile.rows, bottomRow + rows - tile.row));
}

// Where the streamed stitching gets the rows of its tile images: through the io's reader when
// there is one, otherwise from a reader of its own per tile image, kept from the first band the
// tile reaches into to its last.
class BandTileRows {
public:
    BandTileRows(const StitchingIo* io, std::size_t tiles)
        : m_io(io != nullptr && io->readTileRows ? io : nullptr), m_readers(2 * tiles)
    {
    }

    TileRows Read(std::size_t tile, bool heights, const std::string& path, int low, int high, bool last)
    {
        if (m_io != nullptr) {
            return m_io->readTileRows(path, low, high);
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
    const StitchingIo* m_io;
    std::vector<std::unique_ptr<CTileRowReader>> m_readers;
};

// Pastes the band's rows of the colour or height images of the tiles reaching into band
// `bandIndex`, in stem order, reading each as it is pasted. A tile image that cannot be read makes
// the pass's output partial, told once per tile.
void PasteBandTiles(osg::Image& band, CPassCoverage& coverage, int bandIndex, int bottomRow,
                    const std::vector<StreamedTile>& tiles, bool heights, const std::string& outputFolder,
                    BandTileRows& source, std::vector<unsigned char>& unreadable, const PassRecord& record)
{
    coverage.Clear();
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
        const TileRows rows = source.Read(t, heights, path, low, high, bandIndex == tile.lastBand);
        if (!rows.image) {
            if (unreadable[t] == 0 && record.recorder != nullptr) {
                record.recorder->OutputPartial(record.output, path);
            }
            unreadable[t] = 1;
            continue;
        }
        PasteTile(band, coverage, *rows.image, tile.column, tile.row + rows.firstRow - bottomRow,
                  tile.rows - rows.firstRow);
    }
}

// Assembles, encodes and writes one block band by band.
void StitchStreamedBlock(std::size_t block, const TileIndex& index, const std::vector<std::string>& stems,
                         const BlockFrame& frame, const osg::BoundingBox& box,
                         const std::string& outputFolder, const std::string& imagePath, double resolution,
                         EPngCompression compression, MosaicBandSink* sink, const StitchingIo* io,
                         int bandRows, CRunRecorder* recorder)
{
    const std::string heightsPath = outputFolder + std::to_string(block) + OutputNames::kBlockHeightSuffix;
    const std::vector<StreamedTile> tiles = PlanStreamedTiles(index, stems, frame, bandRows);
    BandTileRows source(io, tiles.size());
    std::vector<unsigned char> colourUnreadable(tiles.size(), 0);
    std::vector<unsigned char> heightUnreadable(tiles.size(), 0);
    const PassRecord colourRecord{recorder, imagePath};
    const PassRecord heightRecord{recorder, heightsPath};
    StreamedPngFile png(imagePath, frame, compression);
    HeightSampleGrid samples(frame);
    CPassCoverage coverage;
    std::uint64_t drawn = 0;
    if (sink != nullptr) {
        sink->BeginBlock(block, frame, box);
    }
    const int bands = BandCount(frame, bandRows);
    for (int k = 0; k < bands; ++k) {
        const int fileBegin = k * bandRows;
        const int rows = std::min(bandRows, frame.height - fileBegin);
        const int bottomRow = frame.height - (fileBegin + rows);
        osg::ref_ptr<osg::Image> band = CreateFilledBand(frame, rows);
        if (!band || !coverage.Reset(frame.width, rows)) {
            // Without memory for a band the block is left out, as a whole mosaic would be.
            if (sink != nullptr) {
                sink->EndBlock();
            }
            return;
        }
        PasteBandTiles(*band, coverage, k, bottomRow, tiles, false, outputFolder, source, colourUnreadable,
                       colourRecord);
        drawn += CountDrawnPixels(*band);
        png.AddBand(*band);
        if (sink != nullptr) {
            sink->ColourBand(*band, bottomRow);
        }
        PasteBandTiles(*band, coverage, k, bottomRow, tiles, true, outputFolder, source, heightUnreadable,
                       heightRecord);
        if (sink != nullptr) {
            sink->HeightBand(*band, bottomRow);
        }
        samples.SampleBand(*band, bottomRow);
    }
    const bool imageWritten = png.Commit();
    const bool heightsWritten = samples.Write(heightsPath, box, resolution);
    RecordPlaced(recorder, imagePath, imageWritten);
    RecordPlaced(recorder, heightsPath, heightsWritten);
    RecordDrawn(recorder, block, drawn);
    if (sink != nullptr) {
        sink->EndBlock();
    }
}

}  // namespace

osg::ref_ptr<osg::Image> ReadTileImageFile(const std::string& path)
{
    // A file that is not there goes to the registry all the same: a host's read callback may give it.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status)) {
        // The plug-in would wait for ever on a pipe, and it reads on past the end of a cut-short
        // PNG (for ever on a damaged ancillary chunk there): what claims to be PNG goes to it whole.
        if (!std::filesystem::is_regular_file(status)) {
            return nullptr;
        }
        if (IsTileRasterFile(path)) {
            return ReadTileRasterFile(path);
        }
        const bool pngByName = osgDB::getLowerCaseFileExtension(path) == "png";
        if ((pngByName || ClaimsToBePng(path)) && !IsWholePng(path)) {
            return nullptr;
        }
    }
    return Vantrel::ReadOrNothing(
        [&] { return osgDB::readImageFile(path, osgDB::Registry::instance()->getOptions()); });
}

bool KeepHeightSample(float red, float green, float blue, float height)
{
    if (height > kHeightLimit || height < -kHeightLimit) {
        return false;
    }
    // The fill (127) and the renders' clear colour (128) carry no height.
    const float r = std::trunc(red);
    const float g = std::trunc(green);
    const float b = std::trunc(blue);
    return !((r == 127.0f && g == 127.0f && b == 127.0f) || (r == 128.0f && g == 128.0f && b == 128.0f));
}

void StitchMosaicBlocks(const TileIndex& index, const BlockTiles& blockTiles, const BlockBoxes& blockBoxes,
                        std::string outputFolder, double resolution, std::string imageExtension,
                        std::string srs, std::string srsOrigin, const ProgressFn& progress,
                        const MosaicSink* sink, const StitchingIo* io, CRunRecorder* recorder)
{
    // Every output is written under a partial name and renamed once whole: a full disk leaves a
    // file out rather than cut off.
    CWholeTextFile reportFile(outputFolder + OutputNames::kReportFile);
    std::ostream& report = reportFile.Stream();
    WriteReportHeader(report, srs, srsOrigin);
    WarnOfOverlappingTiles(index, blockTiles, recorder);

    const std::string worldExtension = OutputNames::WorldFileExtension(imageExtension);
    const std::size_t blockCount = std::min(blockBoxes.size(), blockTiles.size());
    for (std::size_t n = 0; n < blockCount; ++n) {
        const osg::BoundingBox& box = blockBoxes[n];
        BlockFrame frame;
        osg::ref_ptr<osg::Image> mosaic;
        CPassCoverage coverage;
        // A block without a usable frame (the empty block of an empty index among them) writes nothing.
        if (ComputeBlockFrame(box, resolution, frame)) {
            mosaic = CreateFilledMosaic(frame);
        }
        if (mosaic && !coverage.Reset(frame.width, frame.height)) {
            mosaic = nullptr;
        }
        if (!mosaic) {
            if (recorder != nullptr && box.valid()) {
                recorder->BlockLeftOut(n, ConsoleText::kBlockTooLarge);
            }
            ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
            continue;
        }

        const std::string imageStem =
            WriteBlockPlacement(n, outputFolder, imageExtension, worldExtension, resolution, box, report, recorder);

        const std::string heightsPath = outputFolder + std::to_string(n) + OutputNames::kBlockHeightSuffix;
        PasteTiles(*mosaic, coverage, index, blockTiles[n], outputFolder, OutputNames::kColourTileSuffix,
                   frame, io, PassRecord{recorder, imageStem + imageExtension});
        RecordDrawn(recorder, n, CountDrawnPixels(*mosaic));
        if (io != nullptr && io->writeMosaic) {
            io->writeMosaic(*mosaic, imageStem + imageExtension);
        } else {
            const std::string imagePath = imageStem + imageExtension;
            RecordPlaced(recorder, imagePath, WriteWholeImageFile(*mosaic, imagePath));
        }
        if (sink && sink->colourMosaic) {
            sink->colourMosaic(n, *mosaic, frame, box);
        }

        // The height tiles land on the colour mosaic; where none lands the colour pixels remain.
        PasteTiles(*mosaic, coverage, index, blockTiles[n], outputFolder, OutputNames::kHeightTileSuffix,
                   frame, io, PassRecord{recorder, heightsPath});
        if (sink && sink->heightMosaic) {
            sink->heightMosaic(n, *mosaic, frame, box);
        }
        RecordPlaced(recorder, heightsPath, WriteHeightSamples(heightsPath, *mosaic, box, resolution));
        ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
    }
    RecordPlaced(recorder, outputFolder + OutputNames::kReportFile, reportFile.Commit());
}

int StreamBandRows(int width, int chosen)
{
    if (chosen > 0) {
        return chosen;
    }
    constexpr int kStripRows = 512;
    // The encoder's batch: about two pieces of 1 MiB of rows for every usable processor.
    const std::int64_t rowBytes = static_cast<std::int64_t>(std::max(1, width)) * kBytesPerPixel;
    const std::int64_t pieceRows = std::max<std::int64_t>(1, (std::int64_t{1} << 20) / rowBytes);
    const std::int64_t batch = pieceRows * 2 * std::max(1u, Platform::UsableProcessorCount());
    const std::int64_t strips = std::max<std::int64_t>(1, (batch + kStripRows - 1) / kStripRows);
    // Very wide blocks give up whole strips rather than hold more than kLargestBand bytes a band.
    constexpr std::int64_t kLargestBand = std::int64_t{256} << 20;
    const std::int64_t rows = std::min(strips * kStripRows, std::max<std::int64_t>(1, kLargestBand / rowBytes));
    return static_cast<int>(rows);
}

bool CanStreamBlocks(const std::string& imageExtension)
{
    return osgDB::convertToLowerCase(imageExtension) == "png" &&
           !osgDB::Registry::instance()->getWriteFileCallback();
}

std::vector<StreamedTileRead> StreamedTileReadOrder(const TileIndex& index, const BlockTiles& blockTiles,
                                                    const BlockBoxes& blockBoxes,
                                                    const std::string& outputFolder, double resolution,
                                                    int chosenBandRows)
{
    std::vector<StreamedTileRead> reads;
    const std::size_t blockCount = std::min(blockBoxes.size(), blockTiles.size());
    for (std::size_t n = 0; n < blockCount; ++n) {
        BlockFrame frame;
        if (!ComputeBlockFrame(blockBoxes[n], resolution, frame, true)) {
            continue;
        }
        const int bandRows = StreamBandRows(frame.width, chosenBandRows);
        const std::vector<StreamedTile> tiles = PlanStreamedTiles(index, blockTiles[n], frame, bandRows);
        for (int k = 0; k < BandCount(frame, bandRows); ++k) {
            const int fileBegin = k * bandRows;
            const int rows = std::min(bandRows, frame.height - fileBegin);
            const int bottomRow = frame.height - (fileBegin + rows);
            for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
                for (const StreamedTile& tile : tiles) {
                    if (k < tile.firstBand || k > tile.lastBand) {
                        continue;
                    }
                    StreamedTileRead read;
                    read.path = outputFolder + *tile.stem + suffix;
                    BandRowsOfTile(tile, bottomRow, rows, read.low, read.high);
                    read.last = k == tile.lastBand;
                    reads.push_back(std::move(read));
                }
            }
        }
    }
    return reads;
}

void StitchMosaicBlocksStreamed(const TileIndex& index, const BlockTiles& blockTiles,
                                const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                std::string imageExtension, std::string srs, std::string srsOrigin,
                                EPngCompression compression, const ProgressFn& progress, MosaicBandSink* sink,
                                const StitchingIo* io, int bandRows, CRunRecorder* recorder)
{
    CWholeTextFile reportFile(outputFolder + OutputNames::kReportFile);
    std::ostream& report = reportFile.Stream();
    WriteReportHeader(report, srs, srsOrigin);
    WarnOfOverlappingTiles(index, blockTiles, recorder);

    const std::string worldExtension = OutputNames::WorldFileExtension(imageExtension);
    const std::size_t blockCount = std::min(blockBoxes.size(), blockTiles.size());
    for (std::size_t n = 0; n < blockCount; ++n) {
        const osg::BoundingBox& box = blockBoxes[n];
        BlockFrame frame;
        if (!ComputeBlockFrame(box, resolution, frame, true)) {
            if (recorder != nullptr && box.valid()) {
                recorder->BlockLeftOut(n, ConsoleText::kBlockTooLarge);
            }
            ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
            continue;
        }
        const std::string imageStem =
            WriteBlockPlacement(n, outputFolder, imageExtension, worldExtension, resolution, box, report, recorder);
        StitchStreamedBlock(n, index, blockTiles[n], frame, box, outputFolder, imageStem + imageExtension,
                            resolution, compression, sink, io, StreamBandRows(frame.width, bandRows), recorder);
        ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
    }
    RecordPlaced(recorder, outputFolder + OutputNames::kReportFile, reportFile.Commit());
}

}  // namespace DataCompiler
