#include "DataCompiler/TileAdmission.h"

#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "DataCompiler/PixelGrid.h"
#include "DataCompiler/RunRecorder.h"
#include "Platform/ConsoleText.h"

namespace DataCompiler {
namespace {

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

std::string Mebibytes(double bytes)
{
    std::ostringstream text;
    text << std::ceil(bytes / (1024.0 * 1024.0)) << " MiB";
    return text.str();
}

// "tile left out: <first file> (and 3 more files) needs a 32760 x 32760 pixel image (4095 MiB),
// over the tile memory budget of 1024 MiB"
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
             << Mebibytes(RgbaBytes(size)) << "),";
        if (skip == ETileSkip::OverBudget) {
            text << ConsoleText::kTileOverBudget << Mebibytes(static_cast<double>(budgetBytes));
        } else {
            text << ConsoleText::kTileTooLargeForImage;
        }
    }
    return text.str();
}

}  // namespace

bool AdmitTile(const std::vector<std::string>& group, bool loaded, const osg::BoundingBox& box, double resolution,
               const TileAdmission& admission, TileRect& rect)
{
    GridSize size;
    const std::optional<ETileSkip> skip =
        loaded ? PlaceTile(box, resolution, admission.budgetBytes, rect, size) : ETileSkip::Unreadable;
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
    admission.recorder->TileLeftOut(tile, *skip, DescribeLeftOutTile(group, *skip, size, admission.budgetBytes),
                                    !group.empty());
    return false;
}

void RecordTileImageWrite(const TileAdmission& admission, const std::string& path, bool written)
{
    if (admission.recorder != nullptr && !written) {
        admission.recorder->OutputFailed(path, ConsoleText::kTileImageNotWritten);
    }
}

}  // namespace DataCompiler
