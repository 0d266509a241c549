#include "DataCompiler/Outputs/GeoTiffExport.h"

#include <cpl_conv.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdal_utils.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <osg/CopyOp>
#include <utility>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Common/RgbaImage.h"
#include "DataCompiler/Common/RunRecorder.h"
#include "DataCompiler/CompilerText.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/Outputs/CloudOptimizedGeoTiff.h"
#include "DataCompiler/Outputs/GdalSupport.h"
#include "DataCompiler/Outputs/GeoTiffHeights.h"
#include "DataCompiler/Outputs/GeoTiffOverviews.h"
#include "DataCompiler/Outputs/GeoTiffTiles.h"
#include "Platform/Platform.h"
#include "Scene/HeightEncoding.h"

namespace DataCompiler {

namespace {

constexpr int kTileSize = 512;
// Overviews are added until the smallest one is at most this many pixels on its longer side.
constexpr int kSmallestOverview = 256;

struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Fill and clear colour are transparent; a drawn pixel carries its texture's alpha, which
// would let a semi-transparent texture show the map through the orthophoto. The orthophoto's
// mask is whether anything drew there.
unsigned char OpaqueWhereDrawn(unsigned char alpha) { return alpha == 0 ? 0 : 255; }

const char* DeflateLevel(bool floatingPoint) { return GeoTiffDeflateLevel(floatingPoint); }

// Tiled and safe beyond 4 GiB, but not compressed: the Cloud-Optimized copy that takes the final
// name compresses every tile once, so compressing this file too would only double that work.
CPLStringList CreationOptions()
{
    CPLStringList options;
    options.SetNameValue("TILED", "YES");
    options.SetNameValue("BLOCKXSIZE", std::to_string(kTileSize).c_str());
    options.SetNameValue("BLOCKYSIZE", std::to_string(kTileSize).c_str());
    options.SetNameValue("COMPRESS", "NONE");
    options.SetNameValue("BIGTIFF", "IF_SAFER");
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

// Creates the internal overviews, empty: their pixels are averaged from the full-size rows as those
// are written, so the overviews never need the written tiles read back. Their tiles have the
// full-size tiles' size and, like those, are compressed only in the Cloud-Optimized copy.
bool CreateEmptyOverviews(GDALDataset& dataset, const std::vector<int>& factors)
{
    if (factors.empty()) {
        return true;
    }
    const CPLConfigOptionSetter compress("COMPRESS_OVERVIEW", "NONE", true);
    const CPLConfigOptionSetter blockSize("GDAL_TIFF_OVR_BLOCKSIZE", std::to_string(kTileSize).c_str(), true);
    std::vector<int> levels = factors;
    return dataset.BuildOverviews("NONE", static_cast<int>(levels.size()), levels.data(), 0, nullptr, nullptr,
                                  nullptr) == CE_None;
}

// Closes the dataset and tells whether everything, its last flush included, went well.
bool Close(DatasetPtr dataset, bool wroteAll)
{
    CPLErrorReset();
    dataset.reset();
    return wroteAll && CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
}

// Closes a dataset written under its partial name and, when everything went well, copies it as a
// Cloud-Optimized GeoTIFF under the final name; otherwise nothing takes the final name, so a failed
// rewrite leaves an earlier run's file as it was.
bool CloseIntoPlace(DatasetPtr dataset, bool wroteAll, const std::string& partial, const std::string& path,
                    bool floatingPoint, const std::vector<std::string>& creationOptions)
{
    if (!Close(std::move(dataset), wroteAll)) {
        VSIUnlink(partial.c_str());
        return false;
    }
    const std::string cogPartial = CloudOptimizedPartialFileName(path);
    bool copied = false;
    {
        DatasetPtr tiled(GDALDataset::Open(partial.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        copied = tiled && CopyAsCloudOptimized(*tiled, cogPartial, DeflateLevel(floatingPoint),
                                               ECogOverviews::KeepSources, creationOptions);
    }
    VSIUnlink(partial.c_str());
    if (!copied) {
        VSIUnlink(cogPartial.c_str());
        return false;
    }
    return PutInPlace(cogPartial, path);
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

GeoTiffWriter::GeoTiffWriter(std::string outputFolder, double resolution, const std::string& srs,
                             const std::string& srsOrigin, WarningFn warning, CRunRecorder* recorder)
    : GeoTiffWriter(std::move(outputFolder), resolution, ReadGeoreference(srs, srsOrigin, warning), warning,
                    recorder)
{
}

GeoTiffWriter::GeoTiffWriter(std::string outputFolder, double resolution, Georeference reference,
                             WarningFn warning, CRunRecorder* recorder)
    : m_outputFolder(std::move(outputFolder)),
      m_resolution(resolution),
      m_reference(std::move(reference)),
      m_warning(std::move(warning)),
      m_recorder(recorder)
{
    EnsureGdalDrivers();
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

// Raster rows as the file holds them: `count` rows from raster row `first` into `strip`.
using FillStripFn = std::function<void(int first, int count, void* strip)>;

void FillOrthophotoRows(const BottomUpRows& source, int width, int first, int count, unsigned char* strip)
{
    const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
    for (int row = 0; row < count; ++row) {
        const unsigned char* pixels = source.At(first + row);
        unsigned char* target = strip + static_cast<std::size_t>(row) * rowBytes;
        std::copy(pixels, pixels + rowBytes, target);
        for (std::size_t alpha = 3; alpha < rowBytes; alpha += 4) {
            target[alpha] = OpaqueWhereDrawn(target[alpha]);
        }
    }
}

// Heights in the reference system: the local height plus the origin's z.
void FillDsmRows(const BottomUpRows& source, int width, double originZ, int first, int count, float* strip)
{
    for (int row = 0; row < count; ++row) {
        DsmHeights(source.At(first + row), static_cast<std::size_t>(width), originZ,
                   static_cast<float>(kDsmNoData), strip + static_cast<std::size_t>(row) * width);
    }
}

bool WriteRows(GDALDataset& dataset, int width, int firstRow, int rows, int bands, GDALDataType type,
               const void* samples)
{
    const GSpacing sampleBytes = GDALGetDataTypeSizeBytes(type);
    const GSpacing pixelSpace = sampleBytes * bands;
    return dataset.RasterIO(GF_Write, 0, firstRow, width, rows, const_cast<void*>(samples), width, rows, type,
                            bands, nullptr, pixelSpace, pixelSpace * width, sampleBytes, nullptr) == CE_None;
}

// An open GeoTIFF with the overview levels averaged as its rows come.
struct RasterFile {
    DatasetPtr dataset;
    // Set instead of `dataset` when the file's tiles are deflated here and written in their final
    // layout directly.
    std::unique_ptr<CGeoTiffTiles> tiles;
    // The overview levels' datasets, owned by `dataset`, the largest first.
    std::vector<GDALDataset*> overviews;
    std::unique_ptr<COverviewLevels> levels;
    int width = 0;
    int height = 0;
    bool dsm = false;
    // Kept for the whole file, so that no band allocates them again.
    std::vector<unsigned char> strip;
    std::shared_ptr<ThreadPool> pool;

    bool Opened() const { return dataset || tiles; }
    int Bands() const { return dsm ? 1 : 4; }
    GDALDataType Type() const { return dsm ? GDT_Float32 : GDT_Byte; }
    std::size_t SampleBytes() const { return dsm ? sizeof(float) : 1; }
};

// Flushes the file's written tiles, overviews included, out of the driver's cache; false when that
// failed.
bool FlushWritten(RasterFile& file)
{
    CPLErrorReset();
    file.dataset->FlushCache(false);
    for (GDALDataset* overview : file.overviews) {
        overview->FlushCache(false);
    }
    return CPLGetLastErrorType() != CE_Failure && CPLGetLastErrorType() != CE_Fatal;
}

// Writes raster rows from `firstRow` on, `rows` of them, in strips of whole tiles, each strip
// filled in slices on every processor; each strip's rows also go into the overview levels, whose
// finished strips are written into the overviews.
bool WriteRasterRows(RasterFile& file, int firstRow, int rows, const FillStripFn& fill)
{
    const std::size_t rowBytes = static_cast<std::size_t>(file.width) * file.Bands() * file.SampleBytes();
    file.strip.resize(rowBytes * static_cast<std::size_t>(std::min(kTileSize, file.height)));
    unsigned char* const strip = file.strip.data();
    const std::size_t workers = std::max(1u, Platform::UsableProcessorCount());
    if (!file.pool) {
        file.pool = SharedThreadPool();
    }
    ThreadPool& pool = *file.pool;
    const COverviewLevels::WriteRowsFn writeOverview =
        [&file, &pool, workers](int level, int first, int count, const void* pixels) {
            if (file.tiles) {
                return file.tiles->AddRows(level, pixels, count, pool, workers);
            }
            GDALDataset& overview = *file.overviews[static_cast<std::size_t>(level - 1)];
            return WriteRows(overview, overview.GetRasterXSize(), first, count, file.Bands(), file.Type(),
                             pixels);
        };
    for (int done = 0; done < rows; done += kTileSize) {
        const int count = std::min(kTileSize, rows - done);
        const int stripFirst = firstRow + done;
        RunInSlices(pool, workers, count, [&](int first, int slice) {
            fill(stripFirst + first, slice, strip + static_cast<std::size_t>(first) * rowBytes);
        });
        const bool written = file.tiles ? file.tiles->AddRows(0, strip, count, pool, workers)
                                        : WriteRows(*file.dataset, file.width, stripFirst, count,
                                                    file.Bands(), file.Type(), strip);
        if (!written || !file.levels->AddRows(strip, count, pool, workers, writeOverview)) {
            return false;
        }
        if (file.tiles) {
            continue;
        }
        // The written tiles leave the driver's cache strip by strip, so it holds one strip a file.
        if (!FlushWritten(file)) {
            return false;
        }
    }
    return true;
}

// Where the levels averaged while writing would not be GDAL's (a tall raster whose overviews come
// down to one pixel in width), GDAL averages the written full-size pixels itself. Such a raster is
// at most a 128th of its height wide, so reading it back costs little.
bool AverageWithGdalWhereNeeded(RasterFile& file)
{
    const int levels = static_cast<int>(file.overviews.size());
    if (levels == 0 || COverviewLevels::MatchesGdalsAverage(file.width, file.height, levels)) {
        return true;
    }
    std::vector<int> factors;
    for (int level = 1; level <= levels; ++level) {
        factors.push_back(1 << level);
    }
    CPLErrorReset();
    return file.dataset->BuildOverviews("AVERAGE", levels, factors.data(), 0, nullptr, nullptr, nullptr) ==
               CE_None &&
           FlushWritten(file);
}

// The private tags (georeferencing, nodata) that GDAL gives a GeoTIFF placed by `transform` in
// `wkt`: those of a one-pixel GeoTIFF it writes in memory. Nothing when that fails.
std::optional<std::vector<TiffTag>> GdalsPrivateTags(bool dsm, const std::array<double, 6>& transform,
                                                     const std::string& wkt)
{
    static std::atomic<unsigned> serial{0};
    const std::string name = "/vsimem/geotiff-tags-" + std::to_string(serial++) + ".tif";
    CPLStringList options;
    if (!dsm) {
        options.SetNameValue("PHOTOMETRIC", "RGB");
        options.SetNameValue("ALPHA", "YES");
    }
    DatasetPtr dataset = CreateGeoTiff(name, 1, 1, dsm ? 1 : 4, dsm ? GDT_Float32 : GDT_Byte, options);
    bool ok = dataset && SetGeoreferencing(*dataset, transform, wkt) &&
              (!dsm || dataset->GetRasterBand(1)->SetNoDataValue(kDsmNoData) == CE_None);
    ok = Close(std::move(dataset), ok);
    vsi_l_offset length = 0;
    const GByte* bytes = ok ? VSIGetMemFileBuffer(name.c_str(), &length, FALSE) : nullptr;
    std::optional<std::vector<TiffTag>> tags;
    if (bytes != nullptr) {
        tags = PrivateTiffTags(bytes, static_cast<std::size_t>(length));
    }
    VSIUnlink(name.c_str());
    return tags;
}

// GDAL repeats the nodata tag in every overview's IFD, and nothing else of the private tags.
std::vector<TiffTag> OverviewTags(const std::vector<TiffTag>& fullSize)
{
    std::vector<TiffTag> tags;
    std::copy_if(fullSize.begin(), fullSize.end(), std::back_inserter(tags),
                 [](const TiffTag& tag) { return tag.tag == 42113; });
    return tags;
}

}  // namespace

// A GeoTIFF being written under its partial name.
struct GeoTiffWriter::OpenFile : RasterFile {
    std::string path;
    std::string partial;
    bool ok = false;
    // The caller's options for the Cloud-Optimized copy that takes the final name.
    std::vector<std::string> creationOptions;
};

std::unique_ptr<GeoTiffWriter::OpenFile> GeoTiffWriter::Open(std::size_t block, const BlockFrame& frame,
                                                             bool dsm) const
{
    auto file = std::make_unique<OpenFile>();
    file->path = m_outputFolder + BlockFile(block, dsm ? m_heightSuffix : OutputNames::kOrthoGeoTiffSuffix);
    file->partial = PartialFileName(file->path);
    file->creationOptions = m_creationOptions;
    file->width = frame.width;
    file->height = frame.height;
    file->dsm = dsm;
    const std::vector<int> factors = OverviewFactors(frame.width, frame.height);
    const int levels = static_cast<int>(factors.size());
    const EOverviewPixels overviewPixels =
        dsm ? EOverviewPixels::HeightsWithNoData : EOverviewPixels::MaskedRgba;
    const ETileSamples samples = dsm ? ETileSamples::Float32 : ETileSamples::Rgba8;
    const std::array<double, 6> placement = BlockPlacement(frame, m_resolution, m_reference);
    // The default layout is written here tile by tile; a caller's creation options, and the rasters
    // whose overviews or size only GDAL gets right, go through GDAL's drivers.
    if (m_creationOptions.empty() &&
        COverviewLevels::MatchesGdalsAverage(frame.width, frame.height, levels) &&
        CGeoTiffTiles::FitsClassicTiff(samples, frame.width, frame.height, levels)) {
        if (std::optional<std::vector<TiffTag>> tags = GdalsPrivateTags(dsm, placement, m_reference.wkt)) {
            std::vector<TiffTag> overviewTags = OverviewTags(*tags);
            file->tiles = std::make_unique<CGeoTiffTiles>(
                samples, frame.width, frame.height, levels, kTileSize, std::atoi(DeflateLevel(dsm)),
                std::move(*tags), std::move(overviewTags), file->partial);
            file->levels = std::make_unique<COverviewLevels>(
                overviewPixels, frame.width, frame.height, levels, static_cast<float>(kDsmNoData), kTileSize);
            file->ok = true;
            return file;
        }
    }
    CPLStringList options = CreationOptions();
    if (!dsm) {
        // RGB plus a band marked as alpha: readers treat band 4 as the transparency mask.
        options.SetNameValue("PHOTOMETRIC", "RGB");
        options.SetNameValue("ALPHA", "YES");
    }
    // Written under a partial name: a failed rewrite leaves an earlier run's file as it was.
    file->dataset =
        CreateGeoTiff(file->partial, frame.width, frame.height, file->Bands(), file->Type(), options);
    if (!file->dataset) {
        return file;
    }
    file->ok = SetGeoreferencing(*file->dataset, placement, m_reference.wkt);
    if (dsm) {
        file->ok = file->ok && file->dataset->GetRasterBand(1)->SetNoDataValue(kDsmNoData) == CE_None;
    }
    file->ok = file->ok && CreateEmptyOverviews(*file->dataset, factors);
    GDALRasterBand* first = file->dataset->GetRasterBand(1);
    for (int i = 0; file->ok && i < static_cast<int>(factors.size()); ++i) {
        GDALRasterBand* overview = first->GetOverview(i);
        file->ok = overview != nullptr && overview->GetDataset() != nullptr &&
                   overview->GetXSize() == COverviewLevels::LevelSize(frame.width, i + 1) &&
                   overview->GetYSize() == COverviewLevels::LevelSize(frame.height, i + 1);
        if (file->ok) {
            file->overviews.push_back(overview->GetDataset());
        }
    }
    file->levels = std::make_unique<COverviewLevels>(overviewPixels, frame.width, frame.height, levels,
                                                     static_cast<float>(kDsmNoData), kTileSize);
    return file;
}

void GeoTiffWriter::WriteBand(OpenFile& file, const osg::Image& band, int bottomRow) const
{
    if (!file.ok || !IsRgba8(band) || band.s() != file.width) {
        file.ok = false;
        return;
    }
    const BottomUpRows source{&band, file.height, bottomRow};
    const int firstRow = file.height - (bottomRow + band.t());
    const int width = file.width;
    const double originZ = m_reference.origin.z;
    const FillStripFn fill =
        file.dsm ? FillStripFn([&source, width, originZ](int first, int count, void* strip) {
            FillDsmRows(source, width, originZ, first, count, static_cast<float*>(strip));
        })
                 : FillStripFn([&source, width](int first, int count, void* strip) {
                       FillOrthophotoRows(source, width, first, count, static_cast<unsigned char*>(strip));
                   });
    file.ok = WriteRasterRows(file, firstRow, band.t(), fill);
}

bool GeoTiffWriter::CloseFile(OpenFile& file)
{
    if (file.tiles) {
        const std::string cogPartial = CloudOptimizedPartialFileName(file.path);
        const bool wroteAll = file.ok && file.levels->Complete() && file.tiles->Complete();
        const bool finished = wroteAll && file.tiles->Finish(cogPartial);
        file.tiles.reset();
        if (!finished) {
            VSIUnlink(cogPartial.c_str());
            return false;
        }
        return PutInPlace(cogPartial, file.path);
    }
    if (!file.dataset) {
        return false;
    }
    // Every overview row must have been written, or the file would carry blank overviews.
    const bool wroteAll = file.ok && file.levels->Complete() && AverageWithGdalWhereNeeded(file);
    file.overviews.clear();
    return CloseIntoPlace(std::move(file.dataset), wroteAll, file.partial, file.path, file.dsm,
                          file.creationOptions);
}

void GeoTiffWriter::Settle(const OpenFile& file, bool inPlace)
{
    if (!inPlace) {
        Warn(ConsoleText::kGeoTiffNotWritten + file.path);
        return;
    }
    (file.dsm ? m_dsms : m_orthophotos).push_back(file.path);
    Placed(file.path);
}

void GeoTiffWriter::WriteWhole(std::size_t block, const osg::Image& mosaic, const BlockFrame& frame, bool dsm)
{
    if (!IsRgba8(mosaic)) {
        Warn(ConsoleText::kGeoTiffNotWritten + m_outputFolder +
             BlockFile(block, dsm ? m_heightSuffix : OutputNames::kOrthoGeoTiffSuffix));
        return;
    }
    if (!dsm && !m_writeOrthophoto) {
        return;
    }
    QuietGdalErrors quiet;
    BlockFrame size = frame;
    size.width = mosaic.s();
    size.height = mosaic.t();
    std::unique_ptr<OpenFile> file = Open(block, size, dsm);
    if (file->Opened()) {
        WriteBand(*file, mosaic, 0);
    }
    Settle(*file, CloseFile(*file));
}

void GeoTiffWriter::WriteOrthophoto(std::size_t block, const osg::Image& colour, const BlockFrame& frame)
{
    WriteWhole(block, colour, frame, false);
}

void GeoTiffWriter::WriteDsm(std::size_t block, const osg::Image& heights, const BlockFrame& frame)
{
    WriteWhole(block, heights, frame, true);
}

// Streams both GeoTIFFs of every block band by band, overviews included. Each file is written on a
// worker of its own from copies of the bands, while the stitching goes on with the next band; at
// most one band of each file waits. A block's files are closed and put in place before EndBlock
// returns, so the block counts as stitched once they are.
class GeoTiffWriter::BandSink : public MosaicBandSink {
public:
    explicit BandSink(GeoTiffWriter& writer) : m_writer(writer) {}
    ~BandSink() override
    {
        m_orthoWorker.Finish();
        m_dsmWorker.Finish();
    }
    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox& box) override
    {
        m_active = box.valid();
        m_block = block;
        m_orthoPlaced = false;
        m_dsmPlaced = false;
        if (!m_active) {
            return;
        }
        QuietGdalErrors quiet;
        m_ortho =
            m_writer.m_writeOrthophoto ? m_writer.Open(block, frame, false) : std::make_unique<OpenFile>();
        m_dsm = m_writer.Open(block, frame, true);
    }
    void ColourBand(const osg::Image& band, int bottomRow) override
    {
        if (m_active && m_ortho->Opened()) {
            Queue(m_orthoWorker, *m_ortho, m_orthoBand, band, bottomRow);
        }
    }
    void HeightBand(const osg::Image& band, int bottomRow) override
    {
        if (m_active && m_dsm->Opened()) {
            Queue(m_dsmWorker, *m_dsm, m_dsmBand, band, bottomRow);
        }
    }
    void EndBlock() override
    {
        if (!m_active) {
            return;
        }
        // Both files close side by side, each on its worker, after its last band.
        bool orthoInPlace = false;
        bool dsmInPlace = false;
        const bool orthophoto = m_writer.m_writeOrthophoto;
        if (orthophoto) {
            Close(m_orthoWorker, *m_ortho, orthoInPlace);
        }
        Close(m_dsmWorker, *m_dsm, dsmInPlace);
        m_orthoWorker.WaitUntilIdle();
        m_dsmWorker.WaitUntilIdle();
        if (orthophoto) {
            m_writer.Settle(*m_ortho, orthoInPlace);
        }
        m_writer.Settle(*m_dsm, dsmInPlace);
        m_orthoPlaced = orthoInPlace;
        m_dsmPlaced = dsmInPlace;
        m_ortho.reset();
        m_dsm.reset();
        m_active = false;
    }

    void AbandonBlock() override
    {
        if (!m_active) {
            return;
        }
        // A block cut short must not leave files that look whole.
        m_orthoWorker.WaitUntilIdle();
        m_dsmWorker.WaitUntilIdle();
        m_ortho->ok = false;
        m_dsm->ok = false;
    }
    void RecordBlock(SBlockRecord& record) override
    {
        if (m_orthoPlaced) {
            record.written.push_back(BlockFile(m_block, OutputNames::kOrthoGeoTiffSuffix));
        }
        if (m_dsmPlaced) {
            record.written.push_back(BlockFile(m_block, m_writer.m_heightSuffix));
        }
    }

private:
    void Queue(WorkerPool& worker, OpenFile& file, std::vector<unsigned char>& kept, const osg::Image& band,
               int bottomRow)
    {
        // The copy is taken once the file's previous band is written, so one copy a file exists; its
        // pixels are allocated once, not band by band (each allocation would fault its pages in anew).
        worker.WaitUntilIdle();
        const std::size_t bytes = band.getTotalSizeInBytes();
        kept.resize(bytes);
        if (bytes > 0) {
            std::memcpy(kept.data(), band.data(), bytes);
        }
        const osg::ref_ptr<osg::Image> copy = new osg::Image;
        copy->setImage(band.s(), band.t(), band.r(), band.getInternalTextureFormat(), band.getPixelFormat(),
                       band.getDataType(), kept.data(), osg::Image::NO_DELETE, band.getPacking(),
                       band.getRowLength());
        const GeoTiffWriter& writer = m_writer;
        worker.Submit([&writer, &file, copy, bottomRow] {
            QuietGdalErrors quiet;
            // A band that cannot be written (no memory for its buffers) fails the file, not the run.
            try {
                writer.WriteBand(file, *copy, bottomRow);
                // The compression threads free their buffers into arenas of their own; handing those
                // pages back after every band keeps a run's peak some 100 MB lower at 41 MP.
                Platform::ReleaseFreedMemory();
            } catch (const std::exception&) {
                file.ok = false;
            }
        });
    }
    static void Close(WorkerPool& worker, OpenFile& file, bool& inPlace)
    {
        worker.Submit([&file, &inPlace] {
            QuietGdalErrors quiet;
            inPlace = CloseFile(file);
        });
    }

    GeoTiffWriter& m_writer;
    bool m_active = false;
    std::size_t m_block = 0;
    bool m_orthoPlaced = false;
    bool m_dsmPlaced = false;
    std::unique_ptr<OpenFile> m_ortho;
    std::unique_ptr<OpenFile> m_dsm;
    // The bands' copies, one a file, and the workers that write them.
    std::vector<unsigned char> m_orthoBand;
    std::vector<unsigned char> m_dsmBand;
    WorkerPool m_orthoWorker{1, 1};
    WorkerPool m_dsmWorker{1, 1};
};

std::unique_ptr<MosaicBandSink> GeoTiffWriter::MakeBandSink() { return std::make_unique<BandSink>(*this); }

void GeoTiffWriter::Finish()
{
    QuietGdalErrors quiet;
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

std::vector<std::string> WrittenGeoTiffs(const std::string& outputFolder,
                                         const std::vector<SBlockRecord>& records, const char* suffix)
{
    std::vector<std::string> paths;
    for (const SBlockRecord& record : records) {
        const std::string file = BlockFile(record.block, suffix);
        if (std::find(record.written.begin(), record.written.end(), file) != record.written.end()) {
            paths.push_back(outputFolder + file);
        }
    }
    return paths;
}

void WriteVirtualMosaics(const std::string& outputFolder, const std::vector<SBlockRecord>& records,
                         const std::function<void(const std::string&)>& warning, CRunRecorder* recorder,
                         const char* heightSuffix, const char* heightMosaic)
{
    // A finishing process may write no GeoTIFF itself before it builds the mosaics over them.
    EnsureGdalDrivers();
    QuietGdalErrors quiet;
    const std::pair<const char*, const char*> mosaics[] = {
        {OutputNames::kOrthoVrtFile, OutputNames::kOrthoGeoTiffSuffix}, {heightMosaic, heightSuffix}};
    for (const auto& [name, suffix] : mosaics) {
        const std::vector<std::string> sources = WrittenGeoTiffs(outputFolder, records, suffix);
        if (sources.empty()) {
            continue;
        }
        const std::string path = outputFolder + name;
        if (!BuildVrt(path, sources)) {
            if (warning) {
                warning(ConsoleText::kGeoTiffNotWritten + path);
            }
        } else if (recorder != nullptr) {
            recorder->Output(path);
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
