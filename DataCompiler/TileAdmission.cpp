#include "DataCompiler/TileAdmission.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "DataCompiler/PixelGrid.h"
#include "DataCompiler/RunRecorder.h"
#include "Platform/ConsoleText.h"
#include "Platform/SizeText.h"

namespace DataCompiler {
namespace {

// The least budget a tile image gets, whatever the machine and the size limit of the blocks.
constexpr std::uint64_t kLeastTileMemoryBudget = std::uint64_t{256} << 20;
// Block images of the size limit that one tile image may take whatever the machine.
constexpr std::uint64_t kTileBudgetInBlocks = 4;
constexpr std::uint64_t kBytesPerPixel = 4;
// A tile's peak is about three times its image (the render, its read-back and the encoder's
// copy); an eighth of the memory per image leaves the rest of the run and the machine's other
// work room, and past a third the peak no longer fits at all.
constexpr std::uint64_t kMemoryShareDivisor = 8;
constexpr std::uint64_t kMemoryCeilingDivisor = 3;
// No image holds more (the largest an image can address), so a larger default means nothing.
constexpr std::uint64_t kLargestTileImageBytes = std::uint64_t{4} << 30;

// Why a tile is left out, or nothing when it is placed. The budget is looked at first: a tile
// over several limits is told of by the one a user can change.
std::optional<ETileSkip> PlaceTile(const osg::BoundingBox& box, double resolution, std::uint64_t budgetBytes,
                                   TileRect& rect, GridSize& size)
{
    if (!IsFiniteBox(box)) {
        return ETileSkip::NoExtent;
    }
    size = SizeOnGrid(box, resolution);
    if (!(size.width >= 1.0) || !(size.height >= 1.0)) {
        return ETileSkip::NoExtent;
    }
    if (budgetBytes > 0 && RgbaBytes(size) > static_cast<double>(budgetBytes)) {
        return ETileSkip::OverBudget;
    }
    if (ComputeTileRect(box, resolution, rect)) {
        return std::nullopt;
    }
    // What is left: a size past an int or past the 4 GiB of one image, or a position past an int.
    return IsIntSize(size) && FitsRgbaImage(size) ? ETileSkip::OffGrid : ETileSkip::TooLargeForImage;
}

// "tile left out: <first file> (and 3 more files) needs a 32760 x 32760 pixel image (4.30 GB),
// over the tile memory budget of 1.08 GB"
std::string DescribeLeftOutTile(const std::vector<std::string>& group, ETileSkip skip, const GridSize& size,
                                std::uint64_t budgetBytes)
{
    std::ostringstream text;
    text << ConsoleText::kTileSkipped << (group.empty() ? ConsoleText::kTileWithoutRoot : group.front());
    if (group.size() > 1) {
        text << " (and " << group.size() - 1 << " more files)";
    }
    if (skip == ETileSkip::Unreadable) {
        text << ConsoleText::kTileUnreadable;
    } else if (skip == ETileSkip::NoExtent) {
        text << ConsoleText::kTileNoExtent;
    } else if (skip == ETileSkip::OffGrid) {
        text << ConsoleText::kTileOffGrid;
    } else {
        text << " needs a " << std::setprecision(15) << size.width << " x " << size.height << " pixel image ("
             << Platform::SizeText(RgbaBytes(size)) << "),";
        if (skip == ETileSkip::OverBudget) {
            text << ConsoleText::kTileOverBudget << Platform::SizeText(static_cast<double>(budgetBytes));
        } else {
            text << ConsoleText::kTileTooLargeForImage;
        }
    }
    return text.str();
}

}  // namespace

std::uint64_t TileMemoryBudgetFor(unsigned int maxImageSize, std::uint64_t usableMemory)
{
    const std::uint64_t side = maxImageSize;
    const std::uint64_t blocks = kTileBudgetInBlocks * side * side * kBytesPerPixel;
    if (usableMemory == 0) {
        return std::max(kLeastTileMemoryBudget, blocks);
    }
    const std::uint64_t machine =
        std::min(std::max(blocks, usableMemory / kMemoryShareDivisor), usableMemory / kMemoryCeilingDivisor);
    return std::max(kLeastTileMemoryBudget, std::min(machine, kLargestTileImageBytes));
}

bool AdmitTile(const std::vector<std::string>& group, bool loaded, const osg::BoundingBox& box,
               double resolution, const TileAdmission& admission, TileRect& rect)
{
    GridSize size;
    const std::optional<ETileSkip> skip =
        loaded ? PlaceTile(box, resolution, admission.budgetBytes, rect, size) : ETileSkip::Unreadable;
    if (!skip && admission.admitted) {
        admission.admitted(group, rect);
    }
    if (admission.recorder == nullptr) {
        return !skip;
    }
    if (!skip) {
        admission.recorder->TileRendered();
        return true;
    }
    // A group without files is a tile whose root file could not be read: the leaf collection is
    // the one that knows the file, so it is counted here without a warning of its own.
    const std::string tile = group.empty() ? std::string() : group.front();
    admission.recorder->TileLeftOut(
        tile, *skip, DescribeLeftOutTile(group, *skip, size, admission.budgetBytes), !group.empty());
    return false;
}

void RecordTileImageWrite(const TileAdmission& admission, const std::string& path, bool written)
{
    if (admission.imageWritten) {
        admission.imageWritten(path, written);
    }
    if (admission.recorder != nullptr && !written) {
        admission.recorder->OutputFailed(path, ConsoleText::kTileImageNotWritten);
    }
}

}  // namespace DataCompiler
