// Tile image codec benchmark: the tile images of a run kept with --keep-temp (PNG) are written
// again, one thread each as the tile writers do, in the formats a run can give them, and read
// back row by row as the stitching reads them, all in the same process, so every figure stands
// beside the others of the same sitting: the PNG that kept tile images are written as (the
// quickest compression), PNG at the fast and balanced ones, and the run's own tile raster.
//
//   vantrel_bench_TileCodecBench TEMP_FOLDER [OUTPUT_FOLDER]
//
// Output: per format, CPU seconds to write and to read, bytes on disk, and each beside the
// quickest PNG's as a ratio.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "DataCompiler/Stitching/StitchingIo.h"
#include "DataCompiler/Stitching/TileRowReader.h"

namespace {

namespace fs = std::filesystem;

struct Figures {
    double writeCpu = 0;
    double readCpu = 0;
    std::uintmax_t bytes = 0;
    std::size_t failed = 0;
};

// Reads every file in bands of 64 rows from the top down, as a stitched block's bands reach it.
std::size_t ReadByRows(const std::vector<std::string>& paths, const std::vector<int>& heights)
{
    std::size_t failed = 0;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        DataCompiler::CTileRowReader reader(paths[i]);
        for (int high = heights[i]; high > 0; high -= 64) {
            failed += reader.Rows(std::max(0, high - 64), high).image.valid() ? 0 : 1;
        }
    }
    return failed;
}

Figures Measure(const std::vector<osg::ref_ptr<osg::Image>>& images, const fs::path& folder,
                const std::function<bool(const osg::Image&, const std::string&)>& write)
{
    fs::remove_all(folder);
    fs::create_directories(folder);
    std::vector<std::string> paths;
    std::vector<int> heights;
    Figures figures;
    const double start = BenchSupport::CpuSeconds();
    for (std::size_t i = 0; i < images.size(); ++i) {
        paths.push_back((folder / (std::to_string(i) + "-image.png")).string());
        heights.push_back(images[i]->t());
        figures.failed += write(*images[i], paths.back()) ? 0 : 1;
    }
    const double written = BenchSupport::CpuSeconds();
    figures.failed += ReadByRows(paths, heights);
    figures.readCpu = BenchSupport::CpuSeconds() - written;
    figures.writeCpu = written - start;
    for (const std::string& path : paths) {
        std::error_code error;
        figures.bytes += fs::file_size(path, error);
    }
    return figures;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TEMP_FOLDER [OUTPUT_FOLDER]\n", argv[0]);
        return 2;
    }
    const fs::path output = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path() / "vantrel-tile-codec";
    std::vector<osg::ref_ptr<osg::Image>> images;
    double pixels = 0;
    for (const fs::directory_entry& entry : fs::directory_iterator(argv[1])) {
        if (entry.path().extension() != ".png") {
            continue;
        }
        osg::ref_ptr<osg::Image> image = DataCompiler::ReadTileImageFile(entry.path().string());
        if (image && image->getPixelFormat() == GL_RGBA && image->getDataType() == GL_UNSIGNED_BYTE) {
            pixels += static_cast<double>(image->s()) * image->t();
            images.push_back(image);
        }
    }
    std::printf("%zu tile images, %.1f MP\n", images.size(), pixels / 1e6);
    const struct {
        const char* name;
        std::function<bool(const osg::Image&, const std::string&)> write;
    } formats[] = {
        {"png quickest",
         [](const osg::Image& image, const std::string& path) {
             return DataCompiler::WritePngImageFile(image, path, DataCompiler::EPngCompression::Quickest, 1);
         }},
        {"png fast",
         [](const osg::Image& image, const std::string& path) {
             return DataCompiler::WritePngImageFile(image, path, DataCompiler::EPngCompression::Fast, 1);
         }},
        {"png balanced",
         [](const osg::Image& image, const std::string& path) {
             return DataCompiler::WritePngImageFile(image, path, DataCompiler::EPngCompression::Balanced, 1);
         }},
        {"tile raster",
         [](const osg::Image& image, const std::string& path) {
             return DataCompiler::WriteTileRasterFile(image, path);
         }},
    };
    Figures reference;
    for (const auto& format : formats) {
        const Figures figures = Measure(images, output / format.name, format.write);
        if (&format == &formats[0]) {
            reference = figures;
        }
        std::printf("%-13s write %7.3f s cpu (%5.3fx)  read %7.3f s cpu (%5.3fx)  %11ju bytes (%5.3fx)%s\n",
                    format.name, figures.writeCpu, figures.writeCpu / reference.writeCpu, figures.readCpu,
                    figures.readCpu / reference.readCpu, figures.bytes,
                    static_cast<double>(figures.bytes) / static_cast<double>(reference.bytes),
                    figures.failed > 0 ? "  FAILED READS OR WRITES" : "");
    }
    fs::remove_all(output);
    return 0;
}
