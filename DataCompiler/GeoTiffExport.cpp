#include "DataCompiler/GeoTiffExport.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <osg/CopyOp>
#include <utility>

#include "DataCompiler/GdalSupport.h"
#include "DataCompiler/OutputFiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/RgbaImage.h"
#include "DataCompiler/ThreadPool.h"
#include "DataCompiler/WorkerPool.h"
#include "DataCompiler/RunRecorder.h"
#include "Platform/ConsoleText.h"
#include "Platform/Platform.h"
#include "Scene/HeightEncoding.h"

namespace DataCompiler {

namespace {

constexpr int kTileSize = 512;
// Overviews are added until the smallest one is at most this many pixels on its longer side.
constexpr int kSmallestOverview = 256;

// Channel values exactly as the height sampling reads them: osg::Image::getColor times 255,
// which is not always the whole byte value.
const std::array<float, 256>& ChannelValues()
{
    static const std::array<float, 256> values = [] {
        osg::ref_ptr<osg::Image> bytes = new osg::Image;
        bytes->allocateImage(256, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        for (int b = 0; b < 256; ++b) {
            unsigned char* pixel = bytes->data(b, 0);
            std::fill(pixel, pixel + 4, static_cast<unsigned char>(b));
        }
        std::array<float, 256> table{};
        for (int b = 0; b < 256; ++b) {
            table[b] = bytes->getColor(b, 0).r() * 255.0f;
        }
        return table;
    }();
    return values;
}

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Fill and clear colour are transparent; a drawn pixel carries its texture's alpha, which
// would let a semi-transparent texture show the map through the orthophoto. The orthophoto's
// mask is whether anything drew there.
unsigned char OpaqueWhereDrawn(unsigned char alpha) { return alpha == 0 ? 0 : 255; }

// Tiled, compressed, safe beyond 4 GiB; the predictor suits the sample type.
CPLStringList CreationOptions(bool floatingPoint)
{
    CPLStringList options;
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", std::to_string(kTileSize).c_str());
    options.SetNameValue("BLOCKYSIZE", std::to_string(kTileSize).c_str());
    options.SetNameValue("COMPRESS", "DEFLATE");
    options.SetNameValue("PREDICTOR", floatingPoint ? "3" : "2");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
    options.SetNameValue("NUM_THREADS", "ALL_CPUS");
    return options;
}

// Factors 2, 4, 8, ... until the smallest overview's longer side is at most kSmallestOverview.
std::vector<int> OverviewFactors(int width, int height)
{
    std::vector<int> factors;
    const int longer = std::max(width, height);
    for (int factor = 2; (longer + factor / 2 - 1) / (factor / 2) > kSmallestOverview; factor *= 2) {
        factors.push_back(factor);
    }
    return factors;
}

// GDAL's geotransform is pixel-is-area: (x, y) of the image's top-left corner, then the pixel
// size; a world file names the centre of that pixel instead. Column c of the mosaic is grid
// column X0 + c and row r (counted from the bottom) grid row Y0 + r, so the top edge is
// grid row Y0 + height.
std::array<double, 6> GeoTransform(const BlockFrame& frame, int height, double resolution,
                                   const SrsOrigin& origin)
{
    const double left = static_cast<double>(frame.x0) * resolution + origin.x;
    const double top = static_cast<double>(static_cast<long long>(frame.y0) + height) * resolution + origin.y;
    return {left, resolution, 0.0, top, 0.0, -resolution};
}

// Runs `fill(firstRow, rows, buffer)` over `rows` rows from `firstRow` in slices on the pool's
// workers, each slice writing its own rows of `buffer` (`rowSamples` samples a row).
template <typename Sample, typename FillStrip>
void FillInSlices(ThreadPool& pool, std::size_t workers, int firstRow, int rows, std::size_t rowSamples,
                  Sample* buffer, FillStrip& fill)
{
    const int slice = std::max(1, static_cast<int>((static_cast<std::size_t>(rows) + workers - 1) / workers));
    std::vector<std::future<void>> done;
    for (int first = 0; first < rows; first += slice) {
        const int count = std::min(slice, rows - first);
        done.push_back(pool.enqueue([&fill, firstRow, first, count, rowSamples, buffer] {
            fill(firstRow + first, count, buffer + static_cast<std::size_t>(first) * rowSamples);
        }));
    }
    for (std::future<void>& filled : done) {
        filled.get();
    }
}

DatasetPtr CreateGeoTiff(const std::string& path, int width, int height, int bands, GDALDataType type,
                         const CPLStringList& options)
{
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (driver == nullptr) {
        return nullptr;
    }
    return DatasetPtr(driver->Create(path.c_str(), width, height, bands, type, options.List()));
}

bool SetGeoreferencing(GDALDataset& dataset, const std::array<double, 6>& transform, const std::string& wkt)
{
    std::array<double, 6> values = transform;
    if (dataset.SetGeoTransform(values.data()) != CE_None) {
        return false;
    }
    if (wkt.empty()) {
        return true;
    }
    OGRSpatialReference reference;
    if (reference.importFromWkt(wkt.c_str()) != OGRERR_NONE) {
        return false;
    }
    reference.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    return dataset.SetSpatialRef(&reference) == CE_None;
}

// Internal overviews by averaging; GDAL leaves pixels that the alpha band or the nodata value
// masks out of every average.
bool BuildOverviews(GDALDataset& dataset, int width, int height)
{
    std::vector<int> factors = OverviewFactors(width, height);
    if (factors.empty()) {
        return true;
    }
    // The averaging runs on every processor (the creation option covers only the compression).
    const CPLConfigOptionSetter threads("GDAL_NUM_THREADS", "ALL_CPUS", true);
    return dataset.BuildOverviews("AVERAGE", static_cast<int>(factors.size()), factors.data(), 0, nullptr,
                                  nullptr, nullptr) == CE_None;
}

// Closes the dataset and tells whether everything, its last flush included, went well.
bool Close(DatasetPtr dataset, bool wroteAll)
{
    CPLErrorReset();
    dataset.reset();
    return wroteAll && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
}

// Closes a dataset written under its partial name and gives it the final name when everything went
// well; otherwise removes it, so a failed rewrite leaves an earlier run's file as it was.
bool CloseIntoPlace(DatasetPtr dataset, bool wroteAll, const std::string& partial, const std::string& path)
{
    if (!Close(std::move(dataset), wroteAll)) {
        VSIUnlink(partial.c_str());
        return false;
    }
    return PutInPlace(partial, path);
}

std::string BlockFile(std::size_t block, const char* suffix) { return std::to_string(block) + suffix; }

bool BuildVrtAt(const std::string& path, const std::vector<std::string>& sources)
{
    CPLStringList names;
    for (const std::string& source : sources) {
        names.AddString(source.c_str());
    }
    GDALBuildVRTOptions* options = GDALBuildVRTOptionsNew(nullptr, nullptr);
    int usageError = FALSE;
    GDALDatasetH vrt = GDALBuildVRT(path.c_str(), names.Count(), nullptr, names.List(), options, &usageError);
    GDALBuildVRTOptionsFree(options);
    if (vrt == nullptr) {
        return false;
    }
    CPLErrorReset();
    GDALClose(vrt);
    return CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
}

// Builds the virtual mosaic under its partial name, in the same folder as the blocks so the
// sources' relative paths hold for both names, and renames it once written.
bool BuildVrt(const std::string& path, const std::vector<std::string>& sources)
{
    const std::string partial = PartialFileName(path);
    if (!BuildVrtAt(partial, sources)) {
        VSIUnlink(partial.c_str());
        return false;
    }
    return PutInPlace(partial, path);
}

}  // namespace

std::optional<float> DecodeHeightPixel(const unsigned char* rgba)
{
    const std::array<float, 256>& channel = ChannelValues();
    const float red = channel[rgba[0]];
    const float green = channel[rgba[1]];
    const float blue = channel[rgba[2]];
    const float height = Vantrel::UnpackVec3ToFloat(osg::Vec3f(red, green, blue));
    // The height file's own filter, so both outputs keep exactly the same pixels.
    if (!KeepHeightSample(red, green, blue, height)) {
        return std::nullopt;
    }
    return height;
}

GeoTiffWriter::GeoTiffWriter(std::string outputFolder, double resolution, const std::string& srs,
                             const std::string& srsOrigin, WarningFn warning, CRunRecorder* recorder)
    : m_outputFolder(std::move(outputFolder)),
      m_resolution(resolution),
      m_warning(std::move(warning)),
      m_recorder(recorder)
{
    EnsureGdalDrivers();
    m_reference = ReadGeoreference(srs, srsOrigin, m_warning);
}

MosaicSink GeoTiffWriter::MakeSink()
{
    MosaicSink sink;
    sink.colourMosaic = [this](std::size_t block, const osg::Image& colour, const BlockFrame& frame,
                               const osg::BoundingBox& box) {
        if (box.valid()) {
            WriteOrthophoto(block, colour, frame);
        }
    };
    sink.heightMosaic = [this](std::size_t block, const osg::Image& heights, const BlockFrame& frame,
                               const osg::BoundingBox& box) {
        if (box.valid()) {
            WriteDsm(block, heights, frame);
        }
    };
    return sink;
}

namespace {

// Rows of a bottom-up image (or of a band of one, whose row 0 is image row `bottomRow`) by the
// top-down raster row they become.
struct BottomUpRows {
    const osg::Image* image = nullptr;
    int imageHeight = 0;
    int bottomRow = 0;
    const unsigned char* At(int rasterRow) const
    {
        return image->data(0, static_cast<unsigned int>(imageHeight - 1 - rasterRow - bottomRow));
    }
};

// Writes raster rows from `firstRow` on, `rows` of them, in strips of whole tiles.
template <typename Sample, typename FillStrip>
bool WriteRasterRows(GDALDataset& dataset, int width, int firstRow, int rows, int bands, GDALDataType type,
                     FillStrip fillStrip)
{
    const std::size_t rowSamples = static_cast<std::size_t>(width) * bands;
    std::vector<Sample> strip(rowSamples * static_cast<std::size_t>(std::min(kTileSize, rows)));
    const std::size_t workers = std::max(1u, Platform::UsableProcessorCount());
    ThreadPool pool(workers);
    for (int done = 0; done < rows; done += kTileSize) {
        const int count = std::min(kTileSize, rows - done);
        FillInSlices(pool, workers, firstRow + done, count, rowSamples, strip.data(), fillStrip);
        const GSpacing pixelSpace = static_cast<GSpacing>(sizeof(Sample)) * bands;
        if (dataset.RasterIO(GF_Write, 0, firstRow + done, width, count, strip.data(), width, count, type,
                             bands, nullptr, pixelSpace, pixelSpace * width,
                             static_cast<GSpacing>(sizeof(Sample)), nullptr) != CE_None) {
            return false;
        }
    }
    return true;
}

bool WriteOrthophotoRows(GDALDataset& dataset, int width, int firstRow, int rows, const BottomUpRows& source)
{
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    return WriteRasterRows<unsigned char>(
        dataset, width, firstRow, rows, 4, GDT_Byte, [&](int first, int count, unsigned char* strip) {
            for (int row = 0; row < count; ++row) {
                const unsigned char* pixels = source.At(first + row);
                unsigned char* target = strip + static_cast<std::size_t>(row) * rowBytes;
                std::copy(pixels, pixels + rowBytes, target);
                for (std::size_t alpha = 3; alpha < rowBytes; alpha += 4) {
                    target[alpha] = OpaqueWhereDrawn(target[alpha]);
                }
            }
        });
}

// Heights in the reference system: the local height plus the origin's z.
bool WriteDsmRows(GDALDataset& dataset, int width, int firstRow, int rows, const BottomUpRows& source,
                  double originZ)
{
    return WriteRasterRows<float>(
        dataset, width, firstRow, rows, 1, GDT_Float32, [&](int first, int count, float* strip) {
            for (int row = 0; row < count; ++row) {
                const unsigned char* pixels = source.At(first + row);
                float* target = strip + static_cast<std::size_t>(row) * width;
                for (int column = 0; column < width; ++column) {
                    const std::optional<float> h =
                        DecodeHeightPixel(pixels + static_cast<std::size_t>(column) * 4);
                    target[column] = h ? static_cast<float>(*h + originZ) : static_cast<float>(kDsmNoData);
                }
            }
        });
}

}  // namespace

// A GeoTIFF being written under its partial name.
struct GeoTiffWriter::OpenFile {
    DatasetPtr dataset;
    std::string path;
    std::string partial;
    int width = 0;
    int height = 0;
    bool ok = false;
};

std::unique_ptr<GeoTiffWriter::OpenFile> GeoTiffWriter::Open(std::size_t block, const BlockFrame& frame,
                                                             bool dsm) const
{
    auto file = std::make_unique<OpenFile>();
    file->path = m_outputFolder +
                 BlockFile(block, dsm ? OutputNames::kDsmGeoTiffSuffix : OutputNames::kOrthoGeoTiffSuffix);
    file->partial = PartialFileName(file->path);
    file->width = frame.width;
    file->height = frame.height;
    CPLStringList options = CreationOptions(dsm);
    if (!dsm) {
        // RGB plus a band marked as alpha: readers treat band 4 as the transparency mask.
        options.SetNameValue("PHOTOMETRIC", "RGB");
        options.SetNameValue("ALPHA", "YES");
    }
    // Written under a partial name: a failed rewrite leaves an earlier run's file as it was.
    file->dataset = CreateGeoTiff(file->partial, frame.width, frame.height, dsm ? 1 : 4,
                                  dsm ? GDT_Float32 : GDT_Byte, options);
    if (!file->dataset) {
        return file;
    }
    file->ok = SetGeoreferencing(
        *file->dataset, GeoTransform(frame, frame.height, m_resolution, m_reference.origin), m_reference.wkt);
    if (dsm) {
        file->ok = file->ok && file->dataset->GetRasterBand(1)->SetNoDataValue(kDsmNoData) == CE_None;
    }
    return file;
}

void GeoTiffWriter::WriteBand(OpenFile& file, const osg::Image& band, int bottomRow, bool dsm) const
{
    if (!file.ok || !IsRgba8(band) || band.s() != file.width) {
        file.ok = false;
        return;
    }
    const BottomUpRows source{&band, file.height, bottomRow};
    const int firstRow = file.height - (bottomRow + band.t());
    file.ok = dsm ? WriteDsmRows(*file.dataset, file.width, firstRow, band.t(), source, m_reference.origin.z)
                  : WriteOrthophotoRows(*file.dataset, file.width, firstRow, band.t(), source);
}

void GeoTiffWriter::WriteStreamedBand(OpenFile& file, const osg::Image& band, int bottomRow, bool dsm) const
{
    WriteBand(file, band, bottomRow, dsm);
    // The written tiles leave the driver's cache, so a streamed block's memory stays that of a band.
    if (file.ok) {
        CPLErrorReset();
        file.dataset->FlushCache(false);
        file.ok = CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
    }
}

void GeoTiffWriter::CloseWithOverviews(std::unique_ptr<OpenFile> file, bool dsm)
{
    if (!file->dataset) {
        Warn(ConsoleText::kGeoTiffNotWritten + file->path);
        return;
    }
    bool ok = file->ok && BuildOverviews(*file->dataset, file->width, file->height);
    if (!CloseIntoPlace(std::move(file->dataset), ok, file->partial, file->path)) {
        Warn(ConsoleText::kGeoTiffNotWritten + file->path);
        return;
    }
    (dsm ? m_dsms : m_orthophotos).push_back(file->path);
    Placed(file->path);
}

void GeoTiffWriter::WriteWhole(std::size_t block, const osg::Image& mosaic, const BlockFrame& frame, bool dsm)
{
    if (!IsRgba8(mosaic)) {
        Warn(ConsoleText::kGeoTiffNotWritten + m_outputFolder +
             BlockFile(block, dsm ? OutputNames::kDsmGeoTiffSuffix : OutputNames::kOrthoGeoTiffSuffix));
        return;
    }
    QuietGdalErrors quiet;
    BlockFrame size = frame;
    size.width = mosaic.s();
    size.height = mosaic.t();
    std::unique_ptr<OpenFile> file = Open(block, size, dsm);
    if (file->dataset) {
        WriteBand(*file, mosaic, 0, dsm);
    }
    CloseWithOverviews(std::move(file), dsm);
}

void GeoTiffWriter::WriteOrthophoto(std::size_t block, const osg::Image& colour, const BlockFrame& frame)
{
    WriteWhole(block, colour, frame, false);
}

void GeoTiffWriter::WriteDsm(std::size_t block, const osg::Image& heights, const BlockFrame& frame)
{
    WriteWhole(block, heights, frame, true);
}

// Streams both GeoTIFFs of every block band by band. The bands are written on a worker of their own
// from copies, while the stitching goes on with the next band; at most two wait.
class GeoTiffWriter::BandSink : public MosaicBandSink {
public:
    explicit BandSink(GeoTiffWriter& writer) : m_writer(writer) {}
    ~BandSink() override { m_worker.Finish(); }
    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) override
    {
        m_active = box.valid();
        if (!m_active) {
            return;
        }
        QuietGdalErrors quiet;
        m_ortho = m_writer.Open(block, frame, false);
        m_dsm = m_writer.Open(block, frame, true);
    }
    void ColourBand(const osg::Image& band, int bottomRow) override
    {
        if (m_active && m_ortho->dataset) {
            Queue(*m_ortho, band, bottomRow, false);
        }
    }
    void HeightBand(const osg::Image& band, int bottomRow) override
    {
        if (m_active && m_dsm->dataset) {
            Queue(*m_dsm, band, bottomRow, true);
        }
    }
    void EndBlock() override
    {
        if (!m_active) {
            return;
        }
        m_worker.WaitUntilIdle();
        QuietGdalErrors quiet;
        m_writer.Defer(std::move(m_ortho), false);
        m_writer.Defer(std::move(m_dsm), true);
        m_active = false;
    }

private:
    void Queue(OpenFile& file, const osg::Image& band, int bottomRow, bool dsm)
    {
        const osg::ref_ptr<osg::Image> copy = new osg::Image(band, osg::CopyOp::DEEP_COPY_ALL);
        const GeoTiffWriter& writer = m_writer;
        m_worker.Submit([&writer, &file, copy, bottomRow, dsm] {
            QuietGdalErrors quiet;
            writer.WriteStreamedBand(file, *copy, bottomRow, dsm);
        });
    }

    GeoTiffWriter& m_writer;
    bool m_active = false;
    std::unique_ptr<OpenFile> m_ortho;
    std::unique_ptr<OpenFile> m_dsm;
    WorkerPool m_worker{1, 2};
};

std::unique_ptr<MosaicBandSink> GeoTiffWriter::MakeBandSink() { return std::make_unique<BandSink>(*this); }

void GeoTiffWriter::Defer(std::unique_ptr<OpenFile> file, bool dsm)
{
    if (!file->dataset) {
        Warn(ConsoleText::kGeoTiffNotWritten + file->path);
        return;
    }
    if (!Close(std::move(file->dataset), file->ok)) {
        VSIUnlink(file->partial.c_str());
        Warn(ConsoleText::kGeoTiffNotWritten + file->path);
        return;
    }
    m_deferred.push_back({file->path, file->partial, file->width, file->height, dsm});
}

void GeoTiffWriter::FinishDeferred(const ProgressFn& progress)
{
    const std::size_t total = m_deferred.size();
    if (total > 0) {
        ReportProgress(progress, EOrthophotoStage::FinishGeoTiffs, 0, total);
    }
    for (std::size_t i = 0; i < total; ++i) {
        const DeferredFile& file = m_deferred[i];
        // Overviews compressed on every processor, as the full-size tiles were.
        CPLStringList openOptions;
        openOptions.SetNameValue("NUM_THREADS", "ALL_CPUS");
        DatasetPtr dataset(GDALDataset::Open(file.partial.c_str(), GDAL_OF_RASTER | GDAL_OF_UPDATE, nullptr,
                                             openOptions.List(), nullptr));
        bool ok = dataset != nullptr;
        if (ok) {
            // The overviews keep the full-size tiles' compression and predictor.
            const CPLConfigOptionSetter compress("COMPRESS_OVERVIEW", "DEFLATE", true);
            const CPLConfigOptionSetter predictor("PREDICTOR_OVERVIEW", file.dsm ? "3" : "2", true);
            ok = BuildOverviews(*dataset, file.width, file.height);
        }
        if (dataset == nullptr || !CloseIntoPlace(std::move(dataset), ok, file.partial, file.path)) {
            VSIUnlink(file.partial.c_str());
            Warn(ConsoleText::kGeoTiffNotWritten + file.path);
        } else {
            (file.dsm ? m_dsms : m_orthophotos).push_back(file.path);
            Placed(file.path);
        }
        ReportProgress(progress, EOrthophotoStage::FinishGeoTiffs, i + 1, total);
    }
    m_deferred.clear();
}

void GeoTiffWriter::Finish(const ProgressFn& progress)
{
    QuietGdalErrors quiet;
    FinishDeferred(progress);
    const std::pair<const char*, const std::vector<std::string>*> mosaics[] = {
        {OutputNames::kOrthoVrtFile, &m_orthophotos}, {OutputNames::kDsmVrtFile, &m_dsms}};
    for (const auto& [name, sources] : mosaics) {
        if (sources->empty()) {
            continue;
        }
        const std::string path = m_outputFolder + name;
        if (!BuildVrt(path, *sources)) {
            Warn(ConsoleText::kGeoTiffNotWritten + path);
        } else {
            Placed(path);
        }
    }
}

void GeoTiffWriter::Placed(const std::string& path) const
{
    if (m_recorder != nullptr) {
        m_recorder->Output(path);
    }
}

void GeoTiffWriter::Warn(const std::string& message) const
{
    if (m_warning) {
        m_warning(message);
    }
}

}  // namespace DataCompiler
