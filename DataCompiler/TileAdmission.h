#pragma once

// Which tiles the tile pass renders: those whose image fits both what one image can hold and
// the run's memory budget. The others are left out and recorded, with the reason and the size.
#include <cstdint>
#include <functional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

namespace DataCompiler {

class CRunRecorder;
struct TileRect;

struct TileAdmission {
    // Largest tile image in bytes of RGBA pixels; 0 for no limit beyond what an image can hold.
    std::uint64_t budgetBytes = 0;
    // Where tiles left out and tile images not written are told of; null for nowhere.
    CRunRecorder* recorder = nullptr;
    // Told of each tile admitted, with its group and rectangle, and of each tile image write and
    // whether the image is whole on disk; either may be called from any thread of the pass.
    std::function<void(const std::vector<std::string>& group, const TileRect& rect)> admitted;
    std::function<void(const std::string& path, bool written)> imageWritten;
};

// The default tile memory budget for blocks of at most maxImageSize pixels a side on a machine
// whose process may have `usableMemory` bytes (0: unknown). See DefaultTileMemoryBudget.
std::uint64_t TileMemoryBudgetFor(unsigned int maxImageSize, std::uint64_t usableMemory);

// The rectangle of a group (`loaded`: whether any of its files could be read) when its image
// fits the budget; otherwise false, and the group is recorded as left out, by its first file.
bool AdmitTile(const std::vector<std::string>& group, bool loaded, const osg::BoundingBox& box,
               double resolution, const TileAdmission& admission, TileRect& rect);

// A tile image that could not be written is recorded (when there is a recorder).
void RecordTileImageWrite(const TileAdmission& admission, const std::string& path, bool written);

}  // namespace DataCompiler
