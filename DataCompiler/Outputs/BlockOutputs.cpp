#include "DataCompiler/Outputs/BlockOutputs.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <osg/CopyOp>
#include <utility>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Outputs/BlockSidecars.h"
#include "DataCompiler/Outputs/Georeference.h"
#include "DataCompiler/Outputs/HeightSamples.h"

namespace DataCompiler {
namespace {

// The longer side of a mosaic yields fewer than twice this many samples.
constexpr int kSamplesPerSide = 500;

std::string BlockStem(std::size_t block) { return std::to_string(block) + OutputNames::kBlockImageInfix; }

// Records a file put in place, or that it could not be; without a recorder nobody keeps count.
void RecordPlaced(CRunRecorder* recorder, const std::string& path, bool written)
{
    if (recorder != nullptr) {
        recorder->Output(path, written);
    }
}

void AddWritten(SBlockRecord& record, bool written, const std::string& name)
{
    if (written) {
        record.written.push_back(name);
    }
}

bool IsWholeBand(const osg::Image& band, int bottomRow, const BlockFrame& frame)
{
    return bottomRow == 0 && band.t() == frame.height && band.s() == frame.width;
}

// The block image encoded as PNG band by band, under its partial name until the last band is in.
class CStreamedPngSink : public MosaicBandSink {
public:
    explicit CStreamedPngSink(const SBlockOutputSettings& settings) : m_settings(settings) {}

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox&) override
    {
        m_name = BlockStem(block) + m_settings.imageExtension;
        m_written = false;
        m_file.reset();
        m_encoder.reset();
        // A block past what PNG holds writes no image (the driver warns about it); its other files are.
        if (!PngCanHold(frame.width, frame.height)) {
            return;
        }
        m_file = std::make_unique<CWholeFile>(m_settings.outputFolder + m_name, true);
        m_encoder = std::make_unique<CPngStreamEncoder>(
            m_file->Stream(), static_cast<std::uint32_t>(frame.width),
            static_cast<std::uint32_t>(frame.height), m_settings.pngCompression);
        m_ok = static_cast<bool>(m_file->Stream());
    }
    void ColourBand(const osg::Image& band, int) override
    {
        if (!m_encoder || !m_ok) {
            return;
        }
        // The file stores the top row first; row 0 of an image is its bottom.
        std::vector<const unsigned char*> rows(static_cast<std::size_t>(band.t()));
        for (int i = 0; i < band.t(); ++i) {
            rows[static_cast<std::size_t>(i)] = band.data(0, band.t() - 1 - i);
        }
        m_ok = m_encoder->AddRows(rows.data(), rows.size());
    }
    void HeightBand(const osg::Image&, int) override {}
    void AbandonBlock() override
    {
        m_encoder.reset();
        m_file.reset();
    }
    void EndBlock() override
    {
        if (!m_encoder) {
            m_file.reset();
            return;
        }
        m_ok = m_ok && m_encoder->Finish();
        m_encoder.reset();
        m_written = m_ok && m_file->Commit();
        m_file.reset();
        RecordPlaced(m_settings.recorder, m_settings.outputFolder + m_name, m_written);
    }
    void RecordBlock(SBlockRecord& record) override { AddWritten(record, m_written, m_name); }

private:
    const SBlockOutputSettings& m_settings;
    std::string m_name;
    std::unique_ptr<CWholeFile> m_file;
    std::unique_ptr<CPngStreamEncoder> m_encoder;
    bool m_ok = false;
    bool m_written = false;
};

// The block image written whole once its colour pass is done, in the format its extension
// selects; with writeAhead on a worker, from a copy, while the stitching goes on. At most one
// write waits, so with the stitching's own mosaic two are in memory.
class CWholeImageSink : public MosaicBandSink {
public:
    explicit CWholeImageSink(const SBlockOutputSettings& settings) : m_settings(settings) {}
    ~CWholeImageSink() override { m_worker.Finish(); }

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox&) override
    {
        m_name = BlockStem(block) + m_settings.imageExtension;
        m_frame = frame;
        m_assembled = nullptr;
        m_abandoned = false;
        m_started = false;
    }
    void ColourBand(const osg::Image& band, int bottomRow) override
    {
        if (IsWholeBand(band, bottomRow, m_frame)) {
            Write(band);
            return;
        }
        // Bands of a taller block are put together first.
        if (!m_assembled) {
            m_assembled = new osg::Image;
            try {
                m_assembled->allocateImage(m_frame.width, m_frame.height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
            } catch (const std::bad_alloc&) {
                m_assembled = nullptr;
                return;
            }
        }
        if (m_assembled->data() == nullptr) {
            return;
        }
        const std::size_t rowBytes = static_cast<std::size_t>(m_frame.width) * 4;
        for (int row = 0; row < band.t(); ++row) {
            std::memcpy(m_assembled->data(0, bottomRow + row), band.data(0, row), rowBytes);
        }
    }
    void HeightBand(const osg::Image&, int) override {}
    void AbandonBlock() override
    {
        m_abandoned = true;
        m_assembled = nullptr;
    }
    void EndBlock() override
    {
        if (m_assembled && !m_abandoned && m_assembled->data() != nullptr) {
            Write(*m_assembled);
        }
        m_assembled = nullptr;
        // A block that wrote nothing settles the write of the one before it now.
        if (!m_started) {
            SettlePending();
        }
    }
    void RecordBlock(SBlockRecord& record) override
    {
        if (!m_started) {
            return;
        }
        const std::lock_guard<std::mutex> guard(m_lock);
        if (m_settled) {
            AddWritten(record, m_written, m_name);
        } else {
            // The write is still under way: the record takes its file on this thread once it is done.
            m_pending = &record;
            m_pendingName = m_name;
        }
    }
    void Drain() override { SettlePending(); }

private:
    // Waits for a write still under way and adds its file to its block's record.
    void SettlePending()
    {
        if (m_pending == nullptr) {
            return;
        }
        m_worker.WaitUntilIdle();
        const std::lock_guard<std::mutex> guard(m_lock);
        AddWritten(*m_pending, m_written, m_pendingName);
        m_pending = nullptr;
    }

    void Write(const osg::Image& mosaic)
    {
        SettlePending();
        m_worker.WaitUntilIdle();
        const std::string path = m_settings.outputFolder + m_name;
        m_started = true;
        const std::lock_guard<std::mutex> guard(m_lock);
        m_written = false;
        m_settled = true;
        if (m_settings.writeMosaic) {
            m_settings.writeMosaic(mosaic, path);
            m_written = m_settings.recorder != nullptr && m_settings.recorder->WasWritten(path);
            return;
        }
        if (!m_settings.writeAhead) {
            m_written = WriteWholeImageFile(mosaic, path);
            RecordPlaced(m_settings.recorder, path, m_written);
            return;
        }
        m_settled = false;
        const osg::ref_ptr<osg::Image> job = new osg::Image(mosaic, osg::CopyOp::DEEP_COPY_ALL);
        // A mosaic that cannot be written, even for want of memory, is left out, as the plain
        // stitching leaves it out.
        m_worker.Submit([this, job, path] {
            bool written = false;
            try {
                written = WriteWholeImageFile(*job, path);
            } catch (const std::exception&) {
            }
            RecordPlaced(m_settings.recorder, path, written);
            const std::lock_guard<std::mutex> settledGuard(m_lock);
            m_written = written;
            m_settled = true;
        });
    }

    const SBlockOutputSettings& m_settings;
    std::string m_name;
    BlockFrame m_frame;
    osg::ref_ptr<osg::Image> m_assembled;
    bool m_abandoned = false;
    // Whether this block's write has started.
    bool m_started = false;
    std::mutex m_lock;
    // The record of the block whose write was still under way when it was recorded.
    SBlockRecord* m_pending = nullptr;
    std::string m_pendingName;
    bool m_settled = true;
    bool m_written = false;
    // The destructor finishes the last write.
    WorkerPool m_worker{1, 1};
};

int SamplingStep(int width, int height) { return std::max(1, std::max(width, height) / kSamplesPerSide); }

// The height samples of a block, gathered band by band and written in the file's order (column by
// column, each column bottom up): every step-th pixel, its lower-left corner and decoded height.
class CHeightSampleSink : public MosaicBandSink {
public:
    explicit CHeightSampleSink(const SBlockOutputSettings& settings) : m_settings(settings) {}

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) override
    {
        m_name = std::to_string(block) + OutputNames::kBlockHeightSuffix;
        m_box = box;
        m_step = SamplingStep(frame.width, frame.height);
        m_columns = (frame.width + m_step - 1) / m_step;
        m_rows = (frame.height + m_step - 1) / m_step;
        m_heights.assign(static_cast<std::size_t>(m_columns) * static_cast<std::size_t>(m_rows),
                         std::nullopt);
        m_abandoned = false;
        m_written = false;
    }
    void ColourBand(const osg::Image&, int) override {}
    // Samples the band's rows that fall on the step; row 0 of `band` is mosaic row `bottomRow`.
    void HeightBand(const osg::Image& band, int bottomRow) override
    {
        const int firstRow = (bottomRow + m_step - 1) / m_step * m_step;
        for (int row = firstRow; row < bottomRow + band.t(); row += m_step) {
            const unsigned char* pixels = band.data(0, row - bottomRow);
            for (int column = 0; column < band.s(); column += m_step) {
                m_heights[Index(column / m_step, row / m_step)] =
                    DecodeHeightPixel(pixels + static_cast<std::size_t>(column) * 4);
            }
        }
    }
    void AbandonBlock() override { m_abandoned = true; }
    void EndBlock() override
    {
        if (m_abandoned) {
            return;
        }
        const std::string path = m_settings.outputFolder + m_name;
        CWholeTextFile file(path);
        CHeightSampleLines samples(file.Stream());
        for (int i = 0; i < m_columns; ++i) {
            for (int j = 0; j < m_rows; ++j) {
                const std::optional<float>& height = m_heights[Index(i, j)];
                if (!height) {
                    continue;
                }
                double x = static_cast<double>(i * m_step) * m_settings.resolution +
                           static_cast<double>(m_box.xMin());
                double y = static_cast<double>(j * m_step) * m_settings.resolution +
                           static_cast<double>(m_box.yMin());
                // An oblique block's corner is a point of its view; the sample is where that
                // view's ray meets the surface at the sample's height.
                const Georeference* reference = m_settings.reference;
                if (reference != nullptr && reference->onPlane) {
                    const osg::Vec2d ground = PointOnPlane(reference->view, x, y, *height);
                    x = ground.x();
                    y = ground.y();
                }
                samples.Add(x, y, *height);
            }
        }
        samples.Flush();
        m_written = file.Commit();
        RecordPlaced(m_settings.recorder, path, m_written);
        m_heights.clear();
    }
    void RecordBlock(SBlockRecord& record) override { AddWritten(record, m_written, m_name); }

private:
    std::size_t Index(int i, int j) const
    {
        return static_cast<std::size_t>(i) * static_cast<std::size_t>(m_rows) + static_cast<std::size_t>(j);
    }

    const SBlockOutputSettings& m_settings;
    std::string m_name;
    osg::BoundingBox m_box;
    int m_step = 1;
    int m_columns = 0;
    int m_rows = 0;
    std::vector<std::optional<float>> m_heights;
    bool m_abandoned = false;
    bool m_written = false;
};

// World file: six lines, pixel sizes and rotations then the top-left corner; no end after the last.
void WriteWorldFile(std::ostream& world, double resolution, const osg::BoundingBox& box)
{
    world << NumberText(resolution) << '\n'
          << 0 << '\n'
          << 0 << '\n'
          << NumberText(-resolution) << '\n'
          << NumberText(box.xMin()) << '\n'
          << NumberText(box.yMax());
}

// An oblique block's world file: its image on the reference plane, in local coordinates as the
// vertical world file is; the same six lines, the last two the centre of the top-left pixel.
void WritePlaneWorldFile(std::ostream& world, double resolution, const BlockFrame& frame,
                         const Georeference& reference)
{
    const std::array<double, 6> placement = BlockPlacement(frame, resolution, reference, false);
    std::string text = StandardWorldFileText(placement);
    text.pop_back();
    world << text;
}

// The files that place a block: its world file and, with a reference system, the sidecars that
// place it there for GIS readers.
class CPlacementSink : public MosaicBandSink {
public:
    explicit CPlacementSink(const SBlockOutputSettings& settings) : m_settings(settings) {}

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) override
    {
        m_block = block;
        m_frame = frame;
        m_box = box;
        m_abandoned = false;
        m_written.written.clear();
    }
    void ColourBand(const osg::Image&, int) override {}
    void HeightBand(const osg::Image&, int) override {}
    void AbandonBlock() override { m_abandoned = true; }
    void EndBlock() override
    {
        if (m_abandoned) {
            return;
        }
        const std::string world =
            BlockStem(m_block) + OutputNames::WorldFileExtension(m_settings.imageExtension);
        CWholeTextFile file(m_settings.outputFolder + world);
        if (m_settings.reference != nullptr && m_settings.reference->onPlane) {
            WritePlaneWorldFile(file.Stream(), m_settings.resolution, m_frame, *m_settings.reference);
        } else {
            WriteWorldFile(file.Stream(), m_settings.resolution, m_box);
        }
        const bool placed = file.Commit();
        RecordPlaced(m_settings.recorder, m_settings.outputFolder + world, placed);
        AddWritten(m_written, placed, world);
        if (!placed || m_settings.reference == nullptr) {
            return;
        }
        WriteBlockSidecars(m_settings.outputFolder, m_block, m_settings.imageExtension, m_frame,
                           m_settings.resolution, *m_settings.reference, m_settings.recorder);
        // The sidecars record themselves; the record takes the names the recorder holds.
        for (const std::string& name :
             OutputNames::BlockFileNames(m_block, m_settings.imageExtension, false, true)) {
            const bool sidecar = name != world && name != BlockStem(m_block) + m_settings.imageExtension &&
                                 name != std::to_string(m_block) + OutputNames::kBlockHeightSuffix;
            if (sidecar && m_settings.recorder != nullptr &&
                m_settings.recorder->WasWritten(m_settings.outputFolder + name)) {
                m_written.written.push_back(name);
            }
        }
    }
    void RecordBlock(SBlockRecord& record) override
    {
        record.written.insert(record.written.end(), m_written.written.begin(), m_written.written.end());
    }

private:
    static void AddWritten(SBlockRecord& record, bool written, const std::string& name)
    {
        if (written) {
            record.written.push_back(name);
        }
    }

    const SBlockOutputSettings& m_settings;
    std::size_t m_block = 0;
    BlockFrame m_frame;
    osg::BoundingBox m_box;
    bool m_abandoned = false;
    SBlockRecord m_written;
};

// Whole-mosaic callbacks behind the band interface.
class CMosaicCallbackSink : public MosaicBandSink {
public:
    explicit CMosaicCallbackSink(MosaicSink callbacks) : m_callbacks(std::move(callbacks)) {}

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) override
    {
        m_block = block;
        m_frame = frame;
        m_box = box;
    }
    void ColourBand(const osg::Image& band, int bottomRow) override
    {
        if (m_callbacks.colourMosaic && IsWholeBand(band, bottomRow, m_frame)) {
            m_callbacks.colourMosaic(m_block, band, m_frame, m_box);
        }
    }
    void HeightBand(const osg::Image& band, int bottomRow) override
    {
        if (m_callbacks.heightMosaic && IsWholeBand(band, bottomRow, m_frame)) {
            m_callbacks.heightMosaic(m_block, band, m_frame, m_box);
        }
    }
    void EndBlock() override {}

private:
    MosaicSink m_callbacks;
    std::size_t m_block = 0;
    BlockFrame m_frame;
    osg::BoundingBox m_box;
};

void WriteReportSection(std::ostream& report, const std::string& imageName, const osg::BoundingBox& box)
{
    report << imageName << '\n';
    report << "lefttop: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMax()) << "]\n";
    report << "leftbottom: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMin()) << "]\n";
    report << "width: " << NumberText(box.xMax() - box.xMin()) << '\n';
    report << "height: " << NumberText(box.yMax() - box.yMin()) << '\n';
    report << '\n';
}

// The view of an oblique map; its reference height in the dataset's reference system.
void WriteReportedView(std::ostream& report, const SReportedView& view)
{
    report << "View: " << view.direction << '\n';
    report << "Tilt: " << NumberText(view.tiltDegrees) << '\n';
    report << "ReferenceHeight: " << NumberText(view.reference->planeHeight + view.reference->origin.z)
           << '\n';
}

// An oblique block's section: its frame in view coordinates as the vertical section gives its box,
// then where its image's four corners (top-left, top-right, bottom-right, bottom-left) fall on the
// reference plane, in the dataset's reference system.
void WriteObliqueReportSection(std::ostream& report, const std::string& imageName,
                               const osg::BoundingBox& box, const SReportedView& view)
{
    report << imageName << '\n';
    report << "lefttop: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMax()) << "]\n";
    report << "leftbottom: [" << NumberText(box.xMin()) << ", " << NumberText(box.yMin()) << "]\n";
    report << "width: " << NumberText(box.xMax() - box.xMin()) << '\n';
    report << "height: " << NumberText(box.yMax() - box.yMin()) << '\n';
    BlockFrame frame;
    if (ComputeBlockFrame(box, view.resolution, frame, true)) {
        const std::array<std::array<double, 2>, 4> corners =
            BlockCorners(BlockPlacement(frame, view.resolution, *view.reference), frame.width, frame.height);
        report << "footprint:";
        for (const std::array<double, 2>& corner : corners) {
            report << " [" << NumberText(corner[0]) << ", " << NumberText(corner[1]) << "]";
        }
        report << '\n';
    }
    report << '\n';
}

}  // namespace

CBlockOutputs::CBlockOutputs(const SBlockOutputSettings& settings, const std::vector<MosaicBandSink*>& extra)
    : m_settings(settings)
{
    if (m_settings.streamImage) {
        m_owned.push_back(std::make_unique<CStreamedPngSink>(m_settings));
    } else {
        m_owned.push_back(std::make_unique<CWholeImageSink>(m_settings));
    }
    m_sinks.push_back(m_owned.back().get());
    m_sinks.insert(m_sinks.end(), extra.begin(), extra.end());
    m_owned.push_back(std::make_unique<CHeightSampleSink>(m_settings));
    m_sinks.push_back(m_owned.back().get());
    m_owned.push_back(std::make_unique<CPlacementSink>(m_settings));
    m_sinks.push_back(m_owned.back().get());
}

CBlockOutputs::~CBlockOutputs() = default;

std::unique_ptr<MosaicBandSink> MakeMosaicCallbackSink(const MosaicSink& callbacks)
{
    return std::make_unique<CMosaicCallbackSink>(callbacks);
}

bool WriteMapReport(const std::string& outputFolder, const std::string& imageExtension,
                    const std::string& srs, const std::string& srsOrigin,
                    const std::vector<SBlockRecord>& records, CRunRecorder* recorder,
                    const SReportedView* view)
{
    CWholeTextFile file(outputFolder + OutputNames::kReportFile);
    std::ostream& report = file.Stream();
    report << "SRS: " << srs << '\n';
    report << "SRSOrigin: " << srsOrigin << '\n';
    if (view != nullptr && view->reference != nullptr) {
        WriteReportedView(report, *view);
    }
    for (const SBlockRecord& record : records) {
        if (!record.laidOut) {
            continue;
        }
        if (view != nullptr && view->reference != nullptr) {
            WriteObliqueReportSection(report, BlockStem(record.block) + imageExtension, record.box, *view);
        } else {
            WriteReportSection(report, BlockStem(record.block) + imageExtension, record.box);
        }
    }
    const bool placed = file.Commit();
    RecordPlaced(recorder, outputFolder + OutputNames::kReportFile, placed);
    return placed;
}

}  // namespace DataCompiler
