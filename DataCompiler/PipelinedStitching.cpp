#include "DataCompiler/PipelinedStitching.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <osg/CopyOp>
#include <utility>
#include <vector>

#include "DataCompiler/OrderedPrefetcher.h"
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/RunRecorder.h"
#include "DataCompiler/StitchingIo.h"
#include "DataCompiler/WorkerPool.h"

namespace DataCompiler {
namespace {

struct TileRead {
    std::string path;
    osg::ref_ptr<osg::Image> image;
};

// The tile files in the order the stitching reads them: per block the colour pass, then the
// height pass, each over the block's stems that the index holds.
std::vector<std::string> TileReadOrder(const TileIndex& index, const BlockTiles& blockTiles,
                                       const std::string& outputFolder)
{
    std::vector<std::string> paths;
    for (const std::vector<std::string>& stems : blockTiles) {
        for (const char* suffix : {OutputNames::kColourTileSuffix, OutputNames::kHeightTileSuffix}) {
            for (const std::string& stem : stems) {
                if (index.count(stem) != 0) {
                    paths.push_back(outputFolder + stem + suffix);
                }
            }
        }
    }
    return paths;
}

// The pipeline's window, narrowed so that the tiles ahead stay within its byte budget.
std::size_t TilesAhead(const TileIndex& index, const StitchPipeline& pipeline)
{
    if (pipeline.bytesAhead == 0) {
        return pipeline.tilesAhead;
    }
    std::size_t largest = 1;
    for (const auto& entry : index) {
        const TileRect& rect = entry.second;
        if (rect.width > 0 && rect.height > 0) {
            largest = std::max(
                largest, static_cast<std::size_t>(rect.width) * static_cast<std::size_t>(rect.height) * 4);
        }
    }
    return std::clamp<std::size_t>(pipeline.bytesAhead / largest, 1,
                                   std::max<std::size_t>(1, pipeline.tilesAhead));
}

// Hands out tile images decoded ahead in the expected order. A read out of that order (a block
// the stitching leaves out) skips the decoded images up to the one asked for, or reads the file
// itself when none is left.
class TileReadAhead {
public:
    TileReadAhead(std::vector<std::string> paths, std::size_t decoders, std::size_t tilesAhead)
        : m_paths(std::move(paths)),
          m_prefetcher(
              m_paths.size(),
              [this](std::size_t i) {
                  return TileRead{m_paths[i], ReadTileImageFile(m_paths[i])};
              },
              decoders, tilesAhead)
    {
    }

    osg::ref_ptr<osg::Image> Read(const std::string& path)
    {
        while (m_next < m_paths.size()) {
            TileRead read = m_prefetcher.Take(m_next++);
            if (read.path == path) {
                return read.image;
            }
        }
        return ReadTileImageFile(path);
    }

private:
    const std::vector<std::string> m_paths;
    OrderedPrefetcher<TileRead> m_prefetcher;
    std::size_t m_next = 0;
};

struct RowsRead {
    std::size_t index = 0;
    TileRows rows;
};

// Hands out the rows of tile images decoded ahead in the streamed stitching's order. Each image
// has one reader, kept from its first read to its last, so its rows are decoded once from the top
// down; reads of one image run one at a time. A read out of that order skips the decoded rows up
// to the one asked for, or decodes the image from its top when none is left.
class TileRowsReadAhead {
public:
    TileRowsReadAhead(std::vector<StreamedTileRead> reads, std::size_t decoders, std::size_t readsAhead)
        : m_reads(std::move(reads)),
          m_prefetcher(
              m_reads.size(),
              [this](std::size_t i) {
                  return RowsRead{i, ReadRows(m_reads[i])};
              },
              decoders, readsAhead)
    {
    }

    TileRows Read(const std::string& path, int low, int high)
    {
        while (m_next < m_reads.size()) {
            RowsRead read = m_prefetcher.Take(m_next++);
            const StreamedTileRead& expected = m_reads[read.index];
            if (expected.path == path && expected.low == low && expected.high == high) {
                return read.rows;
            }
        }
        return CTileRowReader(path).Rows(low, high);
    }

private:
    TileRows ReadRows(const StreamedTileRead& read)
    {
        std::shared_ptr<CTileRowReader> reader;
        {
            std::lock_guard<std::mutex> guard(m_lock);
            std::shared_ptr<CTileRowReader>& slot = m_readers[read.path];
            if (!slot) {
                slot = std::make_shared<CTileRowReader>(read.path);
            }
            reader = slot;
            if (read.last) {
                m_readers.erase(read.path);
            }
        }
        return reader->Rows(read.low, read.high);
    }

    const std::vector<StreamedTileRead> m_reads;
    std::mutex m_lock;
    std::map<std::string, std::shared_ptr<CTileRowReader>> m_readers;
    // Last: its workers go before the readers they use.
    OrderedPrefetcher<RowsRead> m_prefetcher;
    std::size_t m_next = 0;
};

// Encodes one mosaic at a time on its own thread. Write waits for the previous write, then
// keeps a copy, so with the stitching's own mosaic at most two are in memory.
class MosaicWriter {
public:
    explicit MosaicWriter(CRunRecorder* recorder) : m_recorder(recorder) {}

    void Write(const osg::Image& mosaic, const std::string& path)
    {
        m_worker.WaitUntilIdle();
        const osg::ref_ptr<osg::Image> job = new osg::Image(mosaic, osg::CopyOp::DEEP_COPY_ALL);
        // A mosaic that cannot be written, even for want of memory, is left out, as the stitching
        // leaves it out.
        m_worker.Submit([job, path, recorder = m_recorder] {
            bool written = false;
            try {
                written = WriteWholeImageFile(*job, path);
            } catch (const std::exception&) {
            }
            if (recorder != nullptr) {
                recorder->Output(path, written);
            }
        });
    }

private:
    CRunRecorder* m_recorder;
    // The destructor finishes the last write.
    WorkerPool m_worker{1, 1};
};

}  // namespace

StitchPipeline DefaultStitchPipeline()
{
    // The caller's thread copies and the mosaic writer encodes. A few decoders keep ahead of
    // the copy; more only add contention for memory (each decoded tile is a fresh allocation).
    StitchPipeline pipeline;
    pipeline.decoders = WorkerShare(4, 1, 4);
    pipeline.tilesAhead = 16;
    pipeline.bytesAhead = std::size_t{256} << 20;
    return pipeline;
}

void StitchMosaicBlocksPipelined(const TileIndex& index, const BlockTiles& blockTiles,
                                 const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                 std::string imageExtension, std::string srs, std::string srsOrigin,
                                 const ProgressFn& progress, const MosaicSink* sink,
                                 const StitchPipeline& pipeline, CRunRecorder* recorder, MosaicBandSink* bandSink)
{
    if (CanStreamBlocks(imageExtension)) {
        // Each read is at most one tile's image, so the tiles' byte budget bounds the reads too.
        TileRowsReadAhead tiles(
            StreamedTileReadOrder(index, blockTiles, blockBoxes, outputFolder, resolution, pipeline.bandRows),
            pipeline.decoders, TilesAhead(index, pipeline));
        StitchingIo io;
        io.readTileRows = [&tiles](const std::string& path, int low, int high) {
            return tiles.Read(path, low, high);
        };
        StitchMosaicBlocksStreamed(index, blockTiles, blockBoxes, std::move(outputFolder), resolution,
                                   std::move(imageExtension), std::move(srs), std::move(srsOrigin),
                                   pipeline.pngCompression, progress, bandSink, &io, pipeline.bandRows, recorder);
        return;
    }
    // The writer outlives the reads, so the last mosaic is on disk before this returns.
    MosaicWriter writer(recorder);
    TileReadAhead tiles(TileReadOrder(index, blockTiles, outputFolder), pipeline.decoders,
                        TilesAhead(index, pipeline));
    StitchingIo io;
    io.readTile = [&tiles](const std::string& path) { return tiles.Read(path); };
    io.writeMosaic = [&writer](const osg::Image& mosaic, const std::string& path) {
        writer.Write(mosaic, path);
    };
    StitchMosaicBlocks(index, blockTiles, blockBoxes, std::move(outputFolder), resolution,
                       std::move(imageExtension), std::move(srs), std::move(srsOrigin), progress, sink, &io, recorder);
}

}  // namespace DataCompiler
