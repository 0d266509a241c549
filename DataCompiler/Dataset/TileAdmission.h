#pragma once

// Which tiles the tile pass renders: those whose image fits both what one image can hold and
// the run's memory budget. The others are left out and recorded, with the reason and the size.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "DataCompiler/Common/ViewFrame.h"
#include "Scene/SceneCheck.h"

namespace DataCompiler {

class CRunRecorder;
class CSceneMemoryLedger;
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
    // What the scenes of the groups loaded at once may hold together; null for the pass's own,
    // bounded by the scene memory budget in effect.
    CSceneMemoryLedger* sceneMemory = nullptr;
    // The view the tiles are rendered in: an oblique view places each tile by its box in view
    // coordinates.
    ViewFrame frame;
};

// The box a tile is placed on the grid of `resolution` by: `box` itself straight down. In an
// oblique view, its box in view coordinates with its lower u and v bounds moved down onto the
// grid: an oblique tile image spans its rectangle cell for cell, and a rectangle of a box that
// starts between grid lines would stop short of its far side. A box that is not finite stays as
// it is (and is left out).
osg::BoundingBox PlacedBox(const ViewFrame& frame, const osg::BoundingBox& box, double resolution);

// The memory the scenes of a run's groups hold while they are loaded side by side, within one
// budget. Groups take their share in group order, each once its files are checked and before any
// is parsed, waiting while the total would pass the budget; they give it back when their hold is
// dropped. The order keeps a later group from taking what the one the renderers wait for needs:
// everything held belongs to earlier groups, which are rendered and let go, and a group finds
// the budget empty at the latest once they are. A group that alone holds more than the budget is
// left out before it takes anything (Vantrel::ReadCheckedScenes), so it never waits.
class CSceneMemoryLedger {
public:
    // `groups`: how many groups the run has, known up front so that passing a turn never
    // needs memory (it is what a load that ran out of memory does).
    explicit CSceneMemoryLedger(std::uint64_t budgetBytes, std::size_t groups = 0);
    CSceneMemoryLedger(const CSceneMemoryLedger&) = delete;
    CSceneMemoryLedger& operator=(const CSceneMemoryLedger&) = delete;

    // One group's hold, made before it loads and dropped with its scenes. Taking nothing and
    // dropping the hold, or PassTurn, lets the next group go.
    class CHold : public Vantrel::ISceneMemoryHold {
    public:
        CHold(CSceneMemoryLedger& ledger, std::size_t group) : m_ledger(ledger), m_group(group) {}
        ~CHold() override;
        CHold(const CHold&) = delete;
        CHold& operator=(const CHold&) = delete;

        bool Take(std::uint64_t bytes) override;
        void Correct(std::uint64_t bytes) override;
        // The group is loaded (or gave up) without taking anything: the next one need not wait.
        void PassTurn();
        std::uint64_t Bytes() const { return m_bytes; }

    private:
        CSceneMemoryLedger& m_ledger;
        const std::size_t m_group;
        bool m_turnTaken = false;
        std::uint64_t m_bytes = 0;
    };

    // Group `group`'s hold; every group from 0 on gets one, in any order, each once.
    std::unique_ptr<CHold> HoldFor(std::size_t group);
    // For a group whose hold could not even be made.
    void PassTurn(std::size_t group);

    // Waiting groups give up (their reads give nothing) and later ones do not wait: the pass ends.
    void Stop();

    std::uint64_t BudgetBytes() const { return m_budget; }
    // Most held at once so far.
    std::uint64_t PeakBytes() const;

private:
    bool Take(std::size_t group, std::uint64_t bytes);
    void Change(std::uint64_t from, std::uint64_t to);
    // With the lock held: the turn goes to the next group that has not passed already.
    void AdvanceTurn();

    const std::uint64_t m_budget;
    mutable std::mutex m_lock;
    std::condition_variable m_changed;
    std::uint64_t m_held = 0;
    std::uint64_t m_peak = 0;
    std::size_t m_turn = 0;
    // Groups that passed before their turn came.
    std::vector<char> m_passed;
    bool m_stopped = false;
};

// The default tile memory budget for blocks of at most maxImageSize pixels a side on a machine
// whose process may have `usableMemory` bytes (0: unknown). See DefaultTileMemoryBudget.
std::uint64_t TileMemoryBudgetFor(unsigned int maxImageSize, std::uint64_t usableMemory);

// The rectangle of a group (`loaded`: whether any of its files could be read; `box` its world
// bounds, placed by PlacedBox in the admission's frame) when its image fits the budget; otherwise false, and
// the group is recorded as left out, by its first file.
bool AdmitTile(const std::vector<std::string>& group, bool loaded, const osg::BoundingBox& box,
               double resolution, const TileAdmission& admission, TileRect& rect);

// A tile image that could not be written is recorded (when there is a recorder).
void RecordTileImageWrite(const TileAdmission& admission, const std::string& path, bool written);

}  // namespace DataCompiler
