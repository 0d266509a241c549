#include "DataCompiler/MosaicStitching.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <new>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>

#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/RgbaImage.h"
#include "DataCompiler/RunRecorder.h"
#include "Platform/ConsoleText.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SafeRead.h"

namespace DataCompiler {

namespace {

constexpr unsigned int kBytesPerPixel = 4;
constexpr unsigned int kBitsPerPixel = 8 * kBytesPerPixel;
// The background fill (0.5, 0.5, 0.5, 0.0) as setColor stores it: each channel times 255, truncated.
constexpr unsigned char kFillPixel[kBytesPerPixel] = {127, 127, 127, 0};
// Samples decoding to heights beyond this magnitude are not terrain.
constexpr float kHeightLimit = 100000.0f;
// The longer side of a mosaic yields fewer than twice this many samples.
constexpr int kSamplesPerSide = 500;

bool FitsInt(double value)
{
    return std::isfinite(value) && value >= static_cast<double>(INT_MIN) &&
           value <= static_cast<double>(INT_MAX);
}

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

}  // namespace

bool ComputeBlockFrame(const osg::BoundingBox& box, double resolution, BlockFrame& frame)
{
    if (!box.valid() || !std::isfinite(box.xMin()) || !std::isfinite(box.yMin()) ||
        !std::isfinite(box.xMax()) || !std::isfinite(box.yMax())) {
        return false;
    }
    const double x0 = std::floor(static_cast<double>(box.xMin()) / resolution);
    const double y0 = std::floor(static_cast<double>(box.yMin()) / resolution);
    const double width = std::ceil(static_cast<double>(box.xMax() - box.xMin()) / resolution);
    const double height = std::ceil(static_cast<double>(box.yMax() - box.yMin()) / resolution);
    if (!FitsInt(x0) || !FitsInt(y0) || !FitsInt(width) || !FitsInt(height) || width < 1.0 || height < 1.0) {
        return false;
    }
    // osg::Image sizes its data, and addresses a pixel's bits within a row, in an unsigned int.
    const double bytes = width * height * kBytesPerPixel;
    if (bytes > static_cast<double>(UINT_MAX) || width * kBitsPerPixel > static_cast<double>(UINT_MAX)) {
        return false;
    }
    frame.x0 = static_cast<int>(x0);
    frame.y0 = static_cast<int>(y0);
    frame.width = static_cast<int>(width);
    frame.height = static_cast<int>(height);
    return true;
}

namespace {

// An 8-bit RGBA image of the frame's size, every pixel the background fill; null when the
// memory cannot be had.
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

// Copies `tile` into `mosaic` with its lower-left pixel at (column, row), replacing what was
// there. Only the part that falls inside the mosaic is copied.
void PasteTile(osg::Image& mosaic, const osg::Image& tile, std::int64_t column, std::int64_t row)
{
    if (tile.data() == nullptr || tile.isCompressed() || tile.s() <= 0 || tile.t() <= 0) {
        return;
    }
    const std::int64_t firstColumn = std::max<std::int64_t>(0, -column);
    const std::int64_t endColumn = std::min<std::int64_t>(tile.s(), mosaic.s() - column);
    const std::int64_t firstRow = std::max<std::int64_t>(0, -row);
    const std::int64_t endRow = std::min<std::int64_t>(tile.t(), mosaic.t() - row);
    if (firstColumn >= endColumn || firstRow >= endRow) {
        return;
    }
    const bool rgba8 = IsRgba8(tile);
    // The converting reader addresses the tile's pixels in an unsigned int.
    if (!rgba8 && static_cast<std::uint64_t>(tile.s()) * tile.getPixelSizeInBits() > UINT_MAX) {
        return;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(endColumn - firstColumn) * kBytesPerPixel;
    for (std::int64_t tileRow = firstRow; tileRow < endRow; ++tileRow) {
        unsigned char* target = PixelAt(mosaic, column + firstColumn, row + tileRow);
        if (rgba8) {
            std::memcpy(target, PixelAt(tile, firstColumn, tileRow), rowBytes);
            continue;
        }
        // Other pixel formats are converted pixel by pixel through the image's own reader.
        for (std::int64_t tileColumn = firstColumn; tileColumn < endColumn; ++tileColumn) {
            const osg::Vec4 colour =
                tile.getColor(static_cast<unsigned int>(tileColumn), static_cast<unsigned int>(tileRow));
            for (int channel = 0; channel < 4; ++channel) {
                *target++ = ToByte(colour[channel]);
            }
        }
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
// later stem wins wherever tiles overlap. Missing stems and unreadable images change nothing,
// and an unreadable image makes the pass's output partial.
void PasteTiles(osg::Image& mosaic, const TileIndex& index, const std::vector<std::string>& stems,
                const std::string& outputFolder, const char* suffix, const BlockFrame& frame,
                const StitchingIo* io, const PassRecord& record)
{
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
        PasteTile(mosaic, *tile, static_cast<std::int64_t>(rect.x) - frame.x0,
                  static_cast<std::int64_t>(rect.y) - frame.y0);
    }
}

// World file: six lines, pixel sizes and rotations then the top-left corner; no end after the last.
void WriteWorldFile(std::ostream& world, double resolution, const osg::BoundingBox& box)
{
    world << resolution << '\n'
          << 0 << '\n'
          << 0 << '\n'
          << -resolution << '\n'
          << box.xMin() << '\n'
          << box.yMax();
    world.flush();
}

void WriteReportSection(std::ostream& report, const std::string& imageName, const osg::BoundingBox& box)
{
    report << imageName << '\n';
    report << "lefttop: [" << box.xMin() << ", " << box.yMax() << "]\n";
    report << "leftbottom: [" << box.xMin() << ", " << box.yMin() << "]\n";
    report << "width: " << (box.xMax() - box.xMin()) << '\n';
    report << "height: " << (box.yMax() - box.yMin()) << '\n';
    report << '\n';
}

int SamplingStep(int width, int height) { return std::max(1, std::max(width, height) / kSamplesPerSide); }

// Samples every step-th pixel of the height mosaic; each kept sample gives the lower-left corner
// of its pixel and the decoded height.
bool WriteHeightSamples(const std::string& path, const osg::Image& heights, const osg::BoundingBox& box,
                        double resolution)
{
    CWholeTextFile file(path);
    std::ostream& samples = file.Stream();
    const int step = SamplingStep(heights.s(), heights.t());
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
            samples << x << ' ' << y << ' ' << height << '\n';
        }
    }
    return file.Commit();
}

}  // namespace

osg::ref_ptr<osg::Image> ReadTileImageFile(const std::string& path)
{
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
    // Records a file put in place; without a recorder nobody keeps count.
    const auto placed = [recorder](const std::string& path, bool written) {
        if (recorder != nullptr) {
            recorder->Output(path, written);
        }
    };
    // Every output is written under a partial name and renamed once whole: a full disk leaves a
    // file out rather than cut off.
    CWholeTextFile reportFile(outputFolder + OutputNames::kReportFile);
    std::ostream& report = reportFile.Stream();
    report << "SRS: " << srs << '\n';
    report << "SRSOrigin: " << srsOrigin << '\n';

    const std::string worldExtension = OutputNames::WorldFileExtension(imageExtension);
    const std::size_t blockCount = std::min(blockBoxes.size(), blockTiles.size());
    for (std::size_t n = 0; n < blockCount; ++n) {
        const osg::BoundingBox& box = blockBoxes[n];
        BlockFrame frame;
        osg::ref_ptr<osg::Image> mosaic;
        // A block without a usable frame (the empty block of an empty index among them) writes nothing.
        if (ComputeBlockFrame(box, resolution, frame)) {
            mosaic = CreateFilledMosaic(frame);
        }
        if (!mosaic) {
            if (recorder != nullptr && box.valid()) {
                recorder->BlockLeftOut(n, ConsoleText::kBlockTooLarge);
            }
            ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
            continue;
        }

        const std::string imageStem = outputFolder + std::to_string(n) + OutputNames::kBlockImageInfix;
        CWholeTextFile world(imageStem + worldExtension);
        WriteWorldFile(world.Stream(), resolution, box);
        placed(imageStem + worldExtension, world.Commit());
        WriteReportSection(report, std::to_string(n) + OutputNames::kBlockImageInfix + imageExtension, box);

        const std::string heightsPath = outputFolder + std::to_string(n) + OutputNames::kBlockHeightSuffix;
        PasteTiles(*mosaic, index, blockTiles[n], outputFolder, OutputNames::kColourTileSuffix, frame, io,
                   PassRecord{recorder, imageStem + imageExtension});
        if (io != nullptr && io->writeMosaic) {
            io->writeMosaic(*mosaic, imageStem + imageExtension);
        } else {
            placed(imageStem + imageExtension, WriteWholeImageFile(*mosaic, imageStem + imageExtension));
        }
        if (sink && sink->colourMosaic) {
            sink->colourMosaic(n, *mosaic, frame, box);
        }

        // The height tiles land on the colour mosaic; where none lands the colour pixels remain.
        PasteTiles(*mosaic, index, blockTiles[n], outputFolder, OutputNames::kHeightTileSuffix, frame, io,
                   PassRecord{recorder, heightsPath});
        if (sink && sink->heightMosaic) {
            sink->heightMosaic(n, *mosaic, frame, box);
        }
        placed(heightsPath, WriteHeightSamples(heightsPath, *mosaic, box, resolution));
        ReportProgress(progress, EOrthophotoStage::StitchBlocks, n + 1, blockCount);
    }
    placed(outputFolder + OutputNames::kReportFile, reportFile.Commit());
}

}  // namespace DataCompiler
