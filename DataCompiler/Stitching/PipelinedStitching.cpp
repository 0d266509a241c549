#include "DataCompiler/Stitching/PipelinedStitching.h"

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <osg/CopyOp>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Concurrency/OrderedPrefetcher.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Outputs/BlockOutputs.h"
#include "DataCompiler/Stitching/StitchingIo.h"

namespace DataCompiler {
namespace {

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

}  // namespace

StitchPipeline DefaultStitchPipeline()
{
    // The caller's thread copies and the mosaic writer encodes. A few decoders keep ahead of
    // the copy; more only add contention for memory (each decoded tile is a fresh allocation).
    StitchPipeline pipeline;
    pipeline.decoders = WorkerShare(4, 1, 4);
    pipeline.tilesAhead = 16;
    pipeline.bytesAhead = std::size_t{256} << 20;
    // A band is in memory twice (one filled while the last is written) beside every tile's rows
    // in it decoded ahead; past a strip of a wide block, more rows hold more memory, and the
    // encoder's pieces reach every worker already.
    pipeline.bandBytes = std::int64_t{24} << 20;
    return pipeline;
}

std::vector<SBlockRecord> StitchBlockRangePipelined(const SStitchBlocks& blocks, std::size_t first,
                                                    std::size_t end, bool banded,
                                                    const StitchPipeline& pipeline,
                                                    const std::vector<MosaicBandSink*>& sinks,
                                                    const ProgressFn& progress, CRunRecorder* recorder,
                                                    const std::function<void(const SBlockRecord&)>& blockDone)
{
    SStitchSchedule schedule;
    schedule.banded = banded;
    schedule.bandRows = pipeline.bandRows;
    schedule.bandBytes = pipeline.bandBytes;
    // Each read is at most one tile's image, so the tiles' byte budget bounds the reads too.
    TileRowsReadAhead tiles(StitchReadOrder(blocks, first, end, schedule), pipeline.decoders,
                            TilesAhead(blocks.index, pipeline));
    schedule.readTileRows = [&tiles](const std::string& path, int low, int high) {
        return tiles.Read(path, low, high);
    };
    return StitchBlockRange(blocks, first, end, schedule, sinks, progress, recorder, blockDone);
}

void StitchMosaicBlocksPipelined(const TileIndex& index, const BlockTiles& blockTiles,
                                 const BlockBoxes& blockBoxes, std::string outputFolder, double resolution,
                                 std::string imageExtension, std::string srs, std::string srsOrigin,
                                 const ProgressFn& progress, const MosaicSink* sink,
                                 const StitchPipeline& pipeline, CRunRecorder* recorder,
                                 MosaicBandSink* bandSink)
{
    const SStitchBlocks blocks{index, blockTiles, blockBoxes, outputFolder, resolution, imageExtension};
    WarnOfOverlappingTiles(index, blockTiles, recorder);
    // PNG blocks are streamed and seen by the band sink; others are assembled whole, seen by the
    // whole-mosaic sink, and each image is encoded on a worker while the next block is stitched.
    const bool streamed = CanStreamBlocks(imageExtension);
    SBlockOutputSettings settings;
    settings.outputFolder = outputFolder;
    settings.imageExtension = imageExtension;
    settings.resolution = resolution;
    settings.streamImage = streamed;
    settings.pngCompression = pipeline.pngCompression;
    settings.writeAhead = true;
    settings.recorder = recorder;
    std::unique_ptr<MosaicBandSink> callbacks;
    std::vector<MosaicBandSink*> extra;
    if (streamed && bandSink != nullptr) {
        extra.push_back(bandSink);
    } else if (!streamed && sink != nullptr) {
        callbacks = MakeMosaicCallbackSink(*sink);
        extra.push_back(callbacks.get());
    }
    std::vector<SBlockRecord> records;
    {
        const CBlockOutputs outputs(settings, extra);
        records = StitchBlockRangePipelined(blocks, 0, blocks.Count(), streamed, pipeline, outputs.Sinks(),
                                            progress, recorder);
    }
    WriteMapReport(outputFolder, imageExtension, srs, srsOrigin, records, recorder);
}

}  // namespace DataCompiler
