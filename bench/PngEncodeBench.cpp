// PNG encoding benchmark: one mosaic (an RGBA PNG written by an earlier run) encoded by every
// encoder in the same process, so each figure stands beside the references of the same run:
// the image plugin's writer (libpng and zlib's default level, one core, the encoder of earlier
// releases), the one-core zlib stream, and the parallel encoders.
//
//   vantrel_bench_PngEncodeBench IMAGE.png [OUTPUT_FOLDER]
//
// Output: one line per encoder: name, wall and CPU seconds, bytes and bytes per pixel, and the
// time as a fraction of the image plugin's. Pin it with taskset to measure on fewer cores.
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <string>

#include "DataCompiler/PngEncoder.h"
#include "BenchSupport.h"
#include "Platform/Platform.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Measured {
    double wall = 0;
    double cpu = 0;
    std::uintmax_t bytes = 0;
};

Measured Measure(const std::function<bool()>& encode, const fs::path& file)
{
    const double cpu0 = BenchSupport::CpuSeconds();
    const Clock::time_point start = Clock::now();
    const bool ok = encode();
    Measured measured;
    measured.wall = std::chrono::duration<double>(Clock::now() - start).count();
    measured.cpu = BenchSupport::CpuSeconds() - cpu0;
    std::error_code error;
    measured.bytes = ok ? fs::file_size(file, error) : 0;
    return measured;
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
    const double pixels = static_cast<double>(image->s()) * image->t();
    std::printf("image %d x %d (%.1f MP), %u usable processors\n", image->s(), image->t(), pixels / 1e6,
                Platform::UsableProcessorCount());

    const fs::path pluginFile = folder / "bench-plugin.png";
    const Measured plugin =
        Measure([&] { return osgDB::writeImageFile(*image, pluginFile.string()); }, pluginFile);
    const auto print = [&](const char* name, const Measured& m) {
        std::printf(
            "%-12s wall %7.3f s  cpu %7.3f s  %11ju bytes  %.3f bytes/pixel  %.3fx plugin time  "
            "%+.2f%% size\n",
            name, m.wall, m.cpu, m.bytes, static_cast<double>(m.bytes) / pixels, m.wall / plugin.wall,
            100.0 * (static_cast<double>(m.bytes) / static_cast<double>(plugin.bytes) - 1.0));
    };
    print("plugin", plugin);
    const struct {
        const char* name;
        DataCompiler::EPngCompression compression;
    } encoders[] = {{"zlib", DataCompiler::EPngCompression::OneCoreZlib},
                    {"balanced", DataCompiler::EPngCompression::Balanced},
                    {"fast", DataCompiler::EPngCompression::Fast}};
    for (const auto& encoder : encoders) {
        const fs::path file = folder / (std::string("bench-") + encoder.name + ".png");
        print(encoder.name,
              Measure(
                  [&] { return DataCompiler::WritePngImageFile(*image, file.string(), encoder.compression); },
                  file));
        fs::remove(file);
    }
    fs::remove(pluginFile);
    return 0;
}
