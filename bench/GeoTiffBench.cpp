// GeoTIFF export benchmark: one mosaic (an RGBA PNG written by an earlier run) written as the
// block's orthophoto and height model GeoTIFFs with their overviews, each timed on its own from the
// whole mosaic, and then both streamed band by band as a run writes them, beside the time of
// encoding the same mosaic as PNG on every core in the same process (the run's own output, which
// the GeoTIFFs come on top of), and beside the same streaming through GDAL's drivers (an
// uncompressed tiled file copied by the COG driver: the path a creation option still takes).
//
//   vantrel_bench_GeoTiffBench IMAGE.png [OUTPUT_FOLDER]
//
// The height model decodes the colour pixels as heights: its values are not terrain, but every
// pixel goes through the same decoding, predictor and compression.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <osgDB/ReadFile>
#include <string>

#include "BenchSupport.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Outputs/GeoTiffExport.h"
#include "DataCompiler/Stitching/MosaicStitching.h"
#include "Platform/Platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double PrintTimed(const char* name, const std::function<void()>& work, double reference)
{
    const double cpu0 = BenchSupport::CpuSeconds();
    const Clock::time_point start = Clock::now();
    work();
    const double wall = std::chrono::duration<double>(Clock::now() - start).count();
    std::printf("%-10s wall %7.3f s  cpu %7.3f s", name, wall, BenchSupport::CpuSeconds() - cpu0);
    if (reference > 0) {
        std::printf("  %.2fx the PNG", wall / reference);
    }
    std::printf("\n");
    return wall;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s IMAGE.png [OUTPUT_FOLDER]\n", argv[0]);
        return 2;
    }
    const fs::path folder = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
    const osg::ref_ptr<osg::Image> image = BenchSupport::ReadRgbaImage(argv[1]);
    if (!image) {
        return 1;
    }
    std::printf("image %d x %d (%.1f MP), %u usable processors\n", image->s(), image->t(),
                static_cast<double>(image->s()) * image->t() / 1e6, Platform::UsableProcessorCount());
    const fs::path png = folder / "bench-geotiff.png";
    const double pngWall = PrintTimed(
        "png",
        [&] {
            DataCompiler::WritePngImageFile(*image, png.string(), DataCompiler::EPngCompression::Balanced);
        },
        0);
    DataCompiler::GeoTiffWriter writer(folder.string() + "/", 0.05, "EPSG:4547", "500000,3000000");
    DataCompiler::BlockFrame frame;
    frame.width = image->s();
    frame.height = image->t();
    double total = 0;
    total += PrintTimed(
        "ortho.tif", [&] { writer.WriteOrthophoto(0, *image, frame); }, pngWall);
    total += PrintTimed(
        "dsm.tif", [&] { writer.WriteDsm(0, *image, frame); }, pngWall);
    std::printf("geotiffs  wall %7.3f s  %.2fx the PNG\n", total, total / pngWall);
    // As a streamed run hands them over: the band's colour, then its heights (here the same pixels).
    const int bandRows = DataCompiler::StreamBandRows(image->s());
    DataCompiler::GeoTiffWriter throughGdal(folder.string() + "/", 0.05, "EPSG:4547", "500000,3000000");
    throughGdal.SetCreationOptions({"BLOCKSIZE=512"});
    const auto stream = [&](DataCompiler::GeoTiffWriter& streamed, std::size_t block) {
        return [&streamed, block, &image, &frame, bandRows] {
            const std::unique_ptr<DataCompiler::MosaicBandSink> sink = streamed.MakeBandSink();
            sink->BeginBlock(block, frame, osg::BoundingBox(0, 0, 0, 1, 1, 0));
            for (int fileBegin = 0; fileBegin < image->t(); fileBegin += bandRows) {
                const int rows = std::min(bandRows, image->t() - fileBegin);
                const int bottomRow = image->t() - (fileBegin + rows);
                osg::ref_ptr<osg::Image> band = new osg::Image;
                band->setImage(image->s(), rows, 1, image->getInternalTextureFormat(),
                               image->getPixelFormat(), image->getDataType(),
                               image->data(0, static_cast<unsigned int>(bottomRow)), osg::Image::NO_DELETE);
                sink->ColourBand(*band, bottomRow);
                sink->HeightBand(*band, bottomRow);
            }
            sink->EndBlock();
        };
    };
    const double gdalWall = PrintTimed("via GDAL", stream(throughGdal, 2), pngWall);
    const double streamedWall = PrintTimed("streamed", stream(writer, 1), pngWall);
    std::printf("streamed / via GDAL: %.2fx the wall time\n", streamedWall / gdalWall);
    for (const char* suffix :
         {DataCompiler::OutputNames::kOrthoGeoTiffSuffix, DataCompiler::OutputNames::kDsmGeoTiffSuffix}) {
        const fs::path file = folder / (std::string("1") + suffix);
        const fs::path reference = folder / (std::string("2") + suffix);
        const auto bytes = [](const fs::path& path) {
            return static_cast<std::uintmax_t>(fs::exists(path) ? fs::file_size(path) : 0);
        };
        std::printf("streamed %s %ju bytes, via GDAL %ju bytes\n", file.filename().c_str(), bytes(file),
                    bytes(reference));
        fs::remove(reference);
    }
    fs::remove(png);
    fs::remove(folder / (std::string("0") + DataCompiler::OutputNames::kOrthoGeoTiffSuffix));
    fs::remove(folder / (std::string("0") + DataCompiler::OutputNames::kDsmGeoTiffSuffix));
    fs::remove(folder / (std::string("1") + DataCompiler::OutputNames::kOrthoGeoTiffSuffix));
    fs::remove(folder / (std::string("1") + DataCompiler::OutputNames::kDsmGeoTiffSuffix));
    return 0;
}
