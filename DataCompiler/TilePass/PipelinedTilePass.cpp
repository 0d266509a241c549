#include "DataCompiler/TilePass/PipelinedTilePass.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <osg/Program>
#include <osg/StateSet>
#include <osgDB/Registry>
#include <system_error>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/ImageWriterPool.h"
#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Concurrency/OrderedPrefetcher.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Dataset/TileAdmission.h"
#include "Platform/Platform.h"
#include "Render/ContextRenderer.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneCheck.h"
#include "Scene/SceneIO.h"

namespace DataCompiler {
namespace {

// A leaf group as the renderer needs it: its node (null when nothing loaded) and bounds.
// Its hold on the run's scene memory goes with it.
struct LoadedGroup {
    osg::ref_ptr<osg::Node> node;
    osg::BoundingBox box;
    std::unique_ptr<CSceneMemoryLedger::CHold> hold;
};

// A group that runs out of memory while it loads is one that could not be read: it is left out,
// and the groups after it go on.
LoadedGroup LoadGroup(const std::vector<std::string>& group, std::size_t index, CSceneMemoryLedger& ledger)
{
    LoadedGroup loaded;
    try {
        loaded.hold = ledger.HoldFor(index);
    } catch (const std::bad_alloc&) {
        ledger.PassTurn(index);
        return loaded;
    }
    try {
        loaded.node =
            Vantrel::ReadCheckedScenes(group, osgDB::Registry::instance()->getOptions(), loaded.hold.get());
        loaded.hold->PassTurn();
        if (loaded.node.valid()) {
            loaded.box = Vantrel::ComputeBoundingBox(loaded.node);
        }
    } catch (const std::bad_alloc&) {
        loaded.node = nullptr;
        loaded.hold->PassTurn();
        loaded.hold->Correct(0);
    }
    return loaded;
}

// Loads waiting for room give up once the pass ends, so none holds up the loaders' end.
class CLedgerStop {
public:
    explicit CLedgerStop(CSceneMemoryLedger& ledger) : m_ledger(ledger) {}
    ~CLedgerStop() { m_ledger.Stop(); }
    CLedgerStop(const CLedgerStop&) = delete;
    CLedgerStop& operator=(const CLedgerStop&) = delete;

private:
    CSceneMemoryLedger& m_ledger;
};

// What the renderers share: the index, which group last claimed each file and the tiles left out,
// under one lock; the groups whose images are on disk and the first error, under another, which
// the writers take when a write ends (the first is held while a write waits for a writer).
class PassState {
public:
    PassState(TileIndex& index, ImageWriterPool& writers, const TileAdmission& admission)
        : m_index(index), m_writers(writers), m_admission(admission)
    {
    }

    const TileAdmission& Admission() const { return m_admission; }

    void AddEntry(const std::string& stem, const TileRect& rect)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_index[stem] = rect;
    }

    // Queues the write of `image` for group `group` unless a later group has claimed the path:
    // the later group of leafGroups wins a file, whichever renderer finishes first. Writes of one
    // path run in the order they are queued, and the queueing is done under the lock.
    void Write(std::size_t group, osg::ref_ptr<osg::Image> image, const std::string& path,
               const std::shared_ptr<std::atomic<int>>& pending)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        auto claim = m_claims.find(path);
        if (claim != m_claims.end() && claim->second > group) {
            return;
        }
        m_claims[path] = group;
        pending->fetch_add(1);
        try {
            m_writers.Submit(image, path, [this, pending, path](bool whole) {
                RecordTileImageWrite(m_admission, path, whole);
                Release(pending);
            });
        } catch (...) {
            // Not queued: the group must not wait for a write that never comes.
            pending->fetch_sub(1);
            throw;
        }
    }

    // Drops one hold on a group's completion; the last one counts the group as finished.
    void Release(const std::shared_ptr<std::atomic<int>>& pending)
    {
        if (pending->fetch_sub(1) == 1) {
            std::lock_guard<std::mutex> guard(m_progressLock);
            ++m_finished;
            m_changed.notify_all();
        }
    }

    // Keeps other groups of `stem` from streaming its files while the result is held: they would
    // share the partial names.
    std::shared_ptr<void> HoldStem(const std::string& stem)
    {
        std::shared_ptr<std::mutex> stemLock;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            std::shared_ptr<std::mutex>& entry = m_stemLocks[stem];
            if (!entry) {
                entry = std::make_shared<std::mutex>();
            }
            stemLock = entry;
        }
        // The map keeps the mutex for as long as the pass, longer than any hold.
        return std::make_shared<std::unique_lock<std::mutex>>(*stemLock);
    }

    // Puts a streamed file of group `group` in place unless a later group has claimed the path
    // (then drops it unrecorded, as Write drops such an image), and records the write.
    void FinishStreamed(std::size_t group, const std::string& partial, const std::string& path, bool written)
    {
        bool inPlace = false;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            auto claim = m_claims.find(path);
            if (claim != m_claims.end() && claim->second > group) {
                std::error_code ignored;
                std::filesystem::remove(std::filesystem::path(partial), ignored);
                return;
            }
            m_claims[path] = group;
            inPlace = written && PutInPlace(partial, path);
        }
        RecordTileImageWrite(m_admission, path, inPlace);
    }

    void LeaveOut(const std::string& stem, const std::string& warning)
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_leftOut.emplace_back(stem, warning);
    }

    void Fail(std::exception_ptr error)
    {
        std::lock_guard<std::mutex> guard(m_progressLock);
        if (!m_error) {
            m_error = error;
        }
        m_changed.notify_all();
    }

    bool Failed()
    {
        std::lock_guard<std::mutex> guard(m_progressLock);
        return static_cast<bool>(m_error);
    }

    // Reports every group finished since the last report, in steps of one, until all `total`
    // are or a renderer failed; on the caller's thread.
    void ReportUntilFinished(const ProgressFn& progress, std::size_t total)
    {
        std::size_t reported = 0;
        std::unique_lock<std::mutex> guard(m_progressLock);
        while (reported < total) {
            m_changed.wait(guard, [&] { return m_error || m_finished > reported; });
            if (m_error) {
                return;
            }
            const std::size_t finished = m_finished;
            guard.unlock();
            while (reported < finished) {
                ReportProgress(progress, EOrthophotoStage::RenderTiles, ++reported, total);
            }
            guard.lock();
        }
    }

    std::exception_ptr Error()
    {
        std::lock_guard<std::mutex> guard(m_progressLock);
        return m_error;
    }

    // The tiles left out with their warnings, by stem.
    std::vector<std::pair<std::string, std::string>> LeftOut()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        std::vector<std::pair<std::string, std::string>> tiles = m_leftOut;
        std::sort(tiles.begin(), tiles.end());
        return tiles;
    }

private:
    TileIndex& m_index;
    ImageWriterPool& m_writers;
    const TileAdmission& m_admission;
    std::mutex m_lock;
    std::map<std::string, std::size_t> m_claims;
    std::map<std::string, std::shared_ptr<std::mutex>> m_stemLocks;
    std::vector<std::pair<std::string, std::string>> m_leftOut;
    std::mutex m_progressLock;
    std::condition_variable m_changed;
    std::size_t m_finished = 0;
    std::exception_ptr m_error;
};

// Drops the renderer's hold on its group however the group's render ends.
class CGroupHold {
public:
    CGroupHold(PassState& state, std::shared_ptr<std::atomic<int>> pending)
        : m_state(state), m_pending(std::move(pending))
    {
    }
    ~CGroupHold() { m_state.Release(m_pending); }
    CGroupHold(const CGroupHold&) = delete;
    CGroupHold& operator=(const CGroupHold&) = delete;

private:
    PassState& m_state;
    std::shared_ptr<std::atomic<int>> m_pending;
};

// Renders group `i` through `render` and queues its images, or streams them when `stream` is set.
void RenderGroup(std::size_t i, const std::vector<std::string>& files, const LoadedGroup& group,
                 double resolution, const std::string& outputFolder, Platform::ScreenSize screen,
                 osg::Program* heightProgram, const PieceRenderFn& render, const PieceOneDrawFn& oneDraw,
                 const TileStreamIo* stream, PassState& state)
{
    // The renderer's own hold: the group finishes once it is dropped and every write has ended.
    const auto pending = std::make_shared<std::atomic<int>>(1);
    const CGroupHold hold(state, pending);
    TileGroupIo io;
    io.addEntry = [&state](const std::string& stem, const TileRect& rect) { state.AddEntry(stem, rect); };
    io.leaveOut = [&state](const std::string& stem, const std::string& warning) {
        state.LeaveOut(stem, warning);
    };
    io.writeImage = [&state, i, &pending](osg::ref_ptr<osg::Image> image, const std::string& path) {
        state.Write(i, std::move(image), path, pending);
    };
    if (stream != nullptr) {
        io.stream = *stream;
        io.stream.hold = [&state](const std::string& stem) { return state.HoldStem(stem); };
        io.stream.finish = [&state, i](const std::string& partial, const std::string& path, bool written) {
            state.FinishStreamed(i, partial, path, written);
        };
    }
    RenderTileGroup(files, group.node, group.box, resolution, outputFolder, screen, heightProgram, render,
                    oneDraw, state.Admission(), io);
}

// The rasteriser renderer `rendererNumber` draws through: renderers are dealt over those the
// pipeline allows in turn.
unsigned int RasteriserOf(std::size_t rendererNumber, const TilePassPipeline& pipeline)
{
    return pipeline.rasterisers == 0 ? static_cast<unsigned int>(rendererNumber)
                                     : static_cast<unsigned int>(rendererNumber % pipeline.rasterisers);
}

// One renderer's context and what draws through it. Memory that runs out inside a render may leave
// the context or the driver's state for it half made: `damaged` is then set, and the renderer is
// built anew before its next group.
class CPassRenderer {
public:
    CPassRenderer(unsigned int rasteriser, const TilePassPipeline& pipeline)
        : m_rasteriser(rasteriser), m_pipeline(pipeline)
    {
        Build();
    }
    CPassRenderer(const CPassRenderer&) = delete;
    CPassRenderer& operator=(const CPassRenderer&) = delete;

    // Builds the renderer anew when a render ran out of memory since the last build.
    void RebuildIfDamaged()
    {
        if (!m_damaged) {
            return;
        }
        m_render = {};
        m_oneDraw = {};
        m_heightProgram = nullptr;
        m_renderer.reset();
        Build();
    }

    osg::Program* HeightProgram() const { return m_heightProgram.get(); }
    const PieceRenderFn& Render() const { return m_render; }
    const PieceOneDrawFn& OneDraw() const { return m_oneDraw; }

private:
    void Build()
    {
        m_damaged = false;
        // Each renderer builds its own context, on its own thread, for all its groups.
        m_renderer = std::make_unique<Vantrel::ContextRenderer>(m_rasteriser);
        // A height program of its own: attaching a program to a node's state set records that
        // state set in the program, and one program shared by renderers side by side would have
        // that record changed from several threads at once. Built with the context, it is never
        // taken for one compiled in a context that is gone.
        m_heightProgram = Vantrel::GetHeightProgram();
        PieceRenderFn render = ContextPieceRender(*m_renderer);
        if (m_pipeline.wrapPieceRender) {
            render = m_pipeline.wrapPieceRender(std::move(render));
        }
        m_render = [this, render](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                  int height) {
            try {
                return render(view, node, width, height);
            } catch (const std::bad_alloc&) {
                m_damaged = true;
                throw;
            }
        };
        if (m_pipeline.oneDraw) {
            const PieceOneDrawFn oneDraw = ContextPieceOneDraw(*m_renderer);
            m_oneDraw = [this, oneDraw](const TileView& view, const osg::ref_ptr<osg::Node>& node, int width,
                                        int height) {
                try {
                    return oneDraw(view, node, width, height);
                } catch (const std::bad_alloc&) {
                    m_damaged = true;
                    throw;
                }
            };
        }
    }

    unsigned int m_rasteriser;
    const TilePassPipeline& m_pipeline;
    std::unique_ptr<Vantrel::ContextRenderer> m_renderer;
    osg::ref_ptr<osg::Program> m_heightProgram;
    PieceRenderFn m_render;
    PieceOneDrawFn m_oneDraw;
    bool m_damaged = false;
};

}  // namespace

TilePassPipeline DefaultTilePassPipeline()
{
    TilePassPipeline pipeline;
    // Measured on the benchmark datasets: one render loop keeps about four processors busy
    // (the rasteriser's threads included), so a renderer per four processors, up to four, dealt
    // over every rasteriser the driver offers (rasterisers = 0). On two processors one renderer
    // keeps about one busy (it waits on its rasteriser's frames): a second one over the other
    // rasteriser measured 0.6-0.75x of its render stage and about 0.8x of the whole run's wall
    // on a quiet machine, with the same CPU time, and as fast as one beside a one-processor hog.
    pipeline.renderers = UsableWorkers() == 2 ? 2 : WorkerShare(4, 1, 4);
    // A few loaders and writers keep up with the renderers; more only take cores from the
    // rasteriser's own threads.
    pipeline.loaders = WorkerShare(4, 1, 4);
    pipeline.groupsAhead = 4 + pipeline.renderers;
    pipeline.writers = WorkerShare(4, 1, 4);
    pipeline.imagesPerWriter = 2;
    pipeline.pngCompression = 1;
    return pipeline;
}

void RenderTileImagesPipelined(TileIndex& index, const LeafGroups& leafGroups, double resolution,
                               std::string outputFolder, const ProgressFn& progress,
                               const TilePassPipeline& pipeline, const WarningFn& warning,
                               const TileAdmission& admission)
{
    const std::size_t total = leafGroups.size();
    ReportProgress(progress, EOrthophotoStage::RenderTiles, 0, total);
    const Platform::ScreenSize screen = pipeline.screen.width > 0 && pipeline.screen.height > 0
                                            ? pipeline.screen
                                            : Vantrel::RenderPieceLimit();
    // Compressed for speed, as the tile files written whole are: stitching reads them once.
    TileStreamIo stream;
    stream.compression = EPngCompression::Quickest;
    // Encoding holds up its renderer, so its files take the renderer's share of the processors.
    // Measured against encoding on a thread of its own while the next row of pieces renders: as
    // fast on 4 and 15 processors, with one band less in memory per file.
    const std::size_t renderers = std::max<std::size_t>(1, pipeline.renderers);
    stream.threads = static_cast<unsigned int>(std::max<std::size_t>(1, UsableWorkers() / renderers));

    // A host's callbacks see every image file as PNG, as they always have.
    const osgDB::Registry& registry = *osgDB::Registry::instance();
    const bool raster =
        pipeline.transientTiles && !registry.getWriteFileCallback() && !registry.getReadFileCallback();
    stream.raster = raster;
    const osg::ref_ptr<osgDB::Options> pngOptions = OptionsWithPngCompression(pipeline.pngCompression);
    // Declared before the loaders so they stop first: nothing is loaded for a pass that ends.
    ImageWriterPool writers =
        raster ? ImageWriterPool(pipeline.writers, pipeline.imagesPerWriter,
                                 [pngOptions](const osg::Image& image, const std::string& path) {
                                     return WriteTransientTileImage(image, path, pngOptions.get());
                                 })
               : ImageWriterPool(pipeline.writers, pipeline.imagesPerWriter, pngOptions);
    PassState state(index, writers, admission);
    CSceneMemoryLedger ownLedger(Vantrel::SceneMemoryBudgetInEffect(), total);
    CSceneMemoryLedger& ledger = admission.sceneMemory != nullptr ? *admission.sceneMemory : ownLedger;
    {
        // Each renderer may wait for a group of its own, so the window holds at least one each.
        OrderedPrefetcher<LoadedGroup> loader(
            total, [&leafGroups, &ledger](std::size_t i) { return LoadGroup(leafGroups[i], i, ledger); },
            pipeline.loaders, std::max(pipeline.groupsAhead, renderers));
        const CLedgerStop stopLedger(ledger);
        std::atomic<std::size_t> next{0};
        const auto renderGroups = [&](std::size_t rendererNumber) {
            try {
                CPassRenderer renderer(RasteriserOf(rendererNumber, pipeline), pipeline);
                for (std::size_t i = next++; i < total && !state.Failed(); i = next++) {
                    renderer.RebuildIfDamaged();
                    RenderGroup(i, leafGroups[i], loader.Take(i), resolution, outputFolder, screen,
                                renderer.HeightProgram(), renderer.Render(), renderer.OneDraw(),
                                pipeline.streamLargeTiles ? &stream : nullptr, state);
                    // The graphics driver may pin a thread that renders to one processor.
                    Platform::RunOnAllUsableProcessors();
                }
            } catch (...) {
                state.Fail(std::current_exception());
            }
        };
        WorkerThreads renderThreads(renderers, renderGroups, [&next, total] { next = total; });
        state.ReportUntilFinished(progress, total);
        renderThreads.Join();
    }
    // Every tile image is on disk before the pass returns: stitching reads them next.
    writers.Finish();
    // The renderers, their rasterisers and the writers are gone: what they freed goes back now,
    // so the stitching's band and tiles come on top of the loaded data, not of every arena.
    Platform::ReleaseFreedMemory();
    if (admission.recorder != nullptr) {
        admission.recorder->SceneMemoryHeld(ledger.PeakBytes());
    }
    if (const std::exception_ptr error = state.Error()) {
        std::rethrow_exception(error);
    }
    const std::vector<std::pair<std::string, std::string>> leftOut = state.LeftOut();
    if (warning) {
        for (const auto& tile : leftOut) {
            warning(tile.second);
        }
        if (!leftOut.empty()) {
            warning(TilesLeftOutWarning(leftOut.size()));
        }
    }
}

}  // namespace DataCompiler
