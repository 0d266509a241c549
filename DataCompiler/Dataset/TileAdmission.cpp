#include "DataCompiler/Dataset/TileAdmission.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <optional>
#include <sstream>

#include "DataCompiler/Common/PixelGrid.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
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

osg::BoundingBox PlacedBox(const ViewFrame& frame, const osg::BoundingBox& box, double resolution)
{
    // A corner with an infinite bound projects to NaN along an axis it does not move on, and the
    // box would silently drop that corner.
    if (!IsOblique(frame) || !IsFiniteBox(box)) {
        return box;
    }
    osg::BoundingBox placed = ProjectBox(frame, box);
    const GridOrigin origin = OriginOnGrid(placed, resolution);
    if (OriginFitsInt(origin)) {
        placed.xMin() = static_cast<float>(origin.x * resolution);
        placed.yMin() = static_cast<float>(origin.y * resolution);
    }
    return placed;
}

bool AdmitTile(const std::vector<std::string>& group, bool loaded, const osg::BoundingBox& box,
               double resolution, const TileAdmission& admission, TileRect& rect)
{
    GridSize size;
    const std::optional<ETileSkip> skip = loaded ? PlaceTile(PlacedBox(admission.frame, box, resolution),
                                                             resolution, admission.budgetBytes, rect, size)
                                                 : ETileSkip::Unreadable;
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

CSceneMemoryLedger::CSceneMemoryLedger(std::uint64_t budgetBytes, std::size_t groups)
    : m_budget(budgetBytes), m_passed(groups, 0)
{
}

std::unique_ptr<CSceneMemoryLedger::CHold> CSceneMemoryLedger::HoldFor(std::size_t group)
{
    return std::make_unique<CHold>(*this, group);
}

void CSceneMemoryLedger::Stop()
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_stopped = true;
    m_changed.notify_all();
}

std::uint64_t CSceneMemoryLedger::PeakBytes() const
{
    std::lock_guard<std::mutex> guard(m_lock);
    return m_peak;
}

bool CSceneMemoryLedger::Take(std::size_t group, std::uint64_t bytes)
{
    std::unique_lock<std::mutex> guard(m_lock);
    // With nothing held the group goes whatever its size: nobody else could make room for it.
    m_changed.wait(
        guard, [&] { return m_stopped || (m_turn == group && (m_held == 0 || m_held + bytes <= m_budget)); });
    if (m_stopped) {
        return false;
    }
    m_held += bytes;
    m_peak = std::max(m_peak, m_held);
    AdvanceTurn();
    return true;
}

void CSceneMemoryLedger::Change(std::uint64_t from, std::uint64_t to)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_held = m_held - from + to;
    m_peak = std::max(m_peak, m_held);
    m_changed.notify_all();
}

void CSceneMemoryLedger::PassTurn(std::size_t group)
{
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_turn == group) {
        AdvanceTurn();
        return;
    }
    if (group >= m_passed.size()) {
        m_passed.resize(group + 1, 0);
    }
    m_passed[group] = 1;
}

void CSceneMemoryLedger::AdvanceTurn()
{
    ++m_turn;
    while (m_turn < m_passed.size() && m_passed[m_turn] != 0) {
        ++m_turn;
    }
    m_changed.notify_all();
}

CSceneMemoryLedger::CHold::~CHold()
{
    PassTurn();
    if (m_bytes > 0) {
        m_ledger.Change(m_bytes, 0);
    }
}

bool CSceneMemoryLedger::CHold::Take(std::uint64_t bytes)
{
    if (m_turnTaken) {
        Correct(m_bytes + bytes);
        return true;
    }
    m_turnTaken = true;
    if (!m_ledger.Take(m_group, bytes)) {
        return false;
    }
    m_bytes = bytes;
    return true;
}

void CSceneMemoryLedger::CHold::Correct(std::uint64_t bytes)
{
    m_ledger.Change(m_bytes, bytes);
    m_bytes = bytes;
}

void CSceneMemoryLedger::CHold::PassTurn()
{
    if (!m_turnTaken) {
        m_turnTaken = true;
        m_ledger.PassTurn(m_group);
    }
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
