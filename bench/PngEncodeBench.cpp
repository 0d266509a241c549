// PNG encoding benchmark: one mosaic (an RGBA PNG written by an earlier run) encoded by every
// encoder in the same process, so each figure stands beside the references of the same run:
// the image plugin's writer (libpng and zlib's default level, one core, the encoder of earlier
// releases), the one-core zlib stream, and the parallel encoders.
//
//   vantrel_bench_PngEncodeBench IMAGE.png [OUTPUT_FOLDER]
//
// Output: one line per encoder: name, wall and CPU seconds, bytes and bytes per pixel, and the
// time as a fraction of the image plugin's. Pin it with taskset to measure on fewer cores.
// Then the piece study: the filtered rows of the one-stream file deflated again in row pieces on
// every core, one setting changed at a time (zlib level, strategy, piece size, the previous
// piece's last 32 KiB as preset dictionary), each size beside the one stream's of the same run.
#include <sys/resource.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <osgDB/ReadFile>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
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

std::uint32_t BigEndian(const unsigned char* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | bytes[3];
}

// The filtered rows of a PNG: its IDAT data inflated. Empty when the file cannot be read.
std::vector<unsigned char> FilteredRows(const fs::path& file, std::size_t expectedSize)
{
    std::ifstream in(file, std::ios::binary);
    const std::vector<unsigned char> bytes((std::istreambuf_iterator<char>(in)),
                                           std::istreambuf_iterator<char>());
    std::vector<unsigned char> deflated;
    for (std::size_t at = 8; at + 12 <= bytes.size();) {
        const std::uint32_t length = BigEndian(bytes.data() + at);
        if (at + 12 + length > bytes.size()) {
            return {};
        }
        if (std::memcmp(bytes.data() + at + 4, "IDAT", 4) == 0) {
            deflated.insert(deflated.end(), bytes.begin() + static_cast<std::ptrdiff_t>(at + 8),
                            bytes.begin() + static_cast<std::ptrdiff_t>(at + 8 + length));
        }
        at += 12 + length;
    }
    std::vector<unsigned char> filtered(expectedSize);
    uLongf size = static_cast<uLongf>(filtered.size());
    if (uncompress(filtered.data(), &size, deflated.data(), static_cast<uLong>(deflated.size())) != Z_OK ||
        size != expectedSize) {
        return {};
    }
    return filtered;
}

struct PieceSetting {
    const char* name;
    int level;
    int strategy;
    std::size_t pieceBytes;
    bool dictionary;
    // zlib's match limits in place of the level's (deflateTune), niceLength 0 for the level's own.
    int niceLength = 0;
    int maxChain = 0;
    int goodLength = 0;
    int maxLazy = 0;
};

// Raw deflate of one piece, sync-flushed, optionally primed with the 32 KiB before it; 0 on failure.
std::size_t DeflatedPieceSize(const unsigned char* begin, std::size_t size, const unsigned char* dictionary,
                              std::size_t dictionarySize, const PieceSetting& setting)
{
    z_stream deflater{};
    if (deflateInit2(&deflater, setting.level, Z_DEFLATED, -MAX_WBITS, 8, setting.strategy) != Z_OK) {
        return 0;
    }
    if (setting.niceLength > 0 && deflateTune(&deflater, setting.goodLength, setting.maxLazy,
                                              setting.niceLength, setting.maxChain) != Z_OK) {
        deflateEnd(&deflater);
        return 0;
    }
    if (dictionarySize > 0 &&
        deflateSetDictionary(&deflater, dictionary, static_cast<uInt>(dictionarySize)) != Z_OK) {
        deflateEnd(&deflater);
        return 0;
    }
    std::vector<unsigned char> out(deflateBound(&deflater, static_cast<uLong>(size)) + 16);
    deflater.next_in = const_cast<unsigned char*>(begin);
    deflater.avail_in = static_cast<uInt>(size);
    deflater.next_out = out.data();
    deflater.avail_out = static_cast<uInt>(out.size());
    const int result = deflate(&deflater, Z_SYNC_FLUSH);
    const std::size_t produced = result == Z_OK && deflater.avail_in == 0 ? deflater.total_out : 0;
    deflateEnd(&deflater);
    return produced;
}

// Bytes of the pieces (plus an IDAT chunk's 12 bytes each), deflated on every core.
Measured DeflateInPieces(const std::vector<unsigned char>& filtered, std::size_t rowBytes,
                         const PieceSetting& setting, DataCompiler::ThreadPool& pool)
{
    const std::size_t rowsPerPiece = std::max<std::size_t>(1, setting.pieceBytes / rowBytes);
    const std::size_t pieceBytes = rowsPerPiece * rowBytes;
    const double cpu0 = BenchSupport::CpuSeconds();
    const Clock::time_point start = Clock::now();
    std::vector<std::future<std::size_t>> sizes;
    for (std::size_t at = 0; at < filtered.size(); at += pieceBytes) {
        sizes.push_back(pool.enqueue([&, at] {
            const std::size_t size = std::min(pieceBytes, filtered.size() - at);
            const std::size_t dictionarySize = setting.dictionary ? std::min<std::size_t>(at, 32768) : 0;
            return DeflatedPieceSize(filtered.data() + at, size, filtered.data() + at - dictionarySize,
                                     dictionarySize, setting);
        }));
    }
    Measured measured;
    for (std::future<std::size_t>& size : sizes) {
        const std::size_t bytes = size.get();
        measured.bytes =
            bytes == 0 || measured.bytes == UINTMAX_MAX ? UINTMAX_MAX : measured.bytes + bytes + 12;
    }
    measured.wall = std::chrono::duration<double>(Clock::now() - start).count();
    measured.cpu = BenchSupport::CpuSeconds() - cpu0;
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
    Measured oneStream;
    for (const auto& encoder : encoders) {
        const fs::path file = folder / (std::string("bench-") + encoder.name + ".png");
        const Measured measured = Measure(
            [&] { return DataCompiler::WritePngImageFile(*image, file.string(), encoder.compression); },
            file);
        print(encoder.name, measured);
        if (encoder.compression == DataCompiler::EPngCompression::OneCoreZlib) {
            oneStream = measured;
        } else {
            fs::remove(file);
        }
    }
    fs::remove(pluginFile);

    const std::size_t rowBytes = static_cast<std::size_t>(image->s()) * 4 + 1;
    const fs::path oneStreamFile = folder / "bench-zlib.png";
    const std::vector<unsigned char> filtered =
        FilteredRows(oneStreamFile, rowBytes * static_cast<std::size_t>(image->t()));
    fs::remove(oneStreamFile);
    if (filtered.empty()) {
        std::fprintf(stderr, "cannot read back the filtered rows of the one-stream file\n");
        return 1;
    }
    std::printf("piece study: deflate only, sizes against the one stream's %ju bytes\n", oneStream.bytes);
    constexpr std::size_t kMiB = std::size_t{1} << 20;
    // Level 4 as the pieces were deflated before, then one change at a time (nice, chain, good, lazy).
    const PieceSetting settings[] = {
        {"L4 filtered 1M", 4, Z_FILTERED, kMiB, false},
        {"L4 default 1M", 4, Z_DEFAULT_STRATEGY, kMiB, false},
        {"L4 filtered 4M", 4, Z_FILTERED, 4 * kMiB, false},
        {"L4 filtered 1M dict", 4, Z_FILTERED, kMiB, true},
        {"L4 nice 128", 4, Z_FILTERED, kMiB, false, 128, 16, 4, 4},
        {"L4 nice 258", 4, Z_FILTERED, kMiB, false, 258, 16, 4, 4},
        {"L4 chain 128", 4, Z_FILTERED, kMiB, false, 16, 128, 4, 4},
        {"L4 lazy 16", 4, Z_FILTERED, kMiB, false, 16, 16, 4, 16},
        {"L4 nice 128 chain 32", 4, Z_FILTERED, kMiB, false, 128, 32, 4, 4},
        {"L5 filtered 1M", 5, Z_FILTERED, kMiB, false},
        {"L6 filtered 1M", 6, Z_FILTERED, kMiB, false},
        {"L6 filtered 1M dict", 6, Z_FILTERED, kMiB, true},
        {"L6 default 1M dict", 6, Z_DEFAULT_STRATEGY, kMiB, true},
        {"L6 nice 258", 6, Z_FILTERED, kMiB, false, 258, 128, 8, 16},
        {"L9 filtered 1M", 9, Z_FILTERED, kMiB, false},
    };
    DataCompiler::ThreadPool pool(std::max(1u, Platform::UsableProcessorCount()));
    for (const PieceSetting& setting : settings) {
        const Measured m = DeflateInPieces(filtered, rowBytes, setting, pool);
        std::printf("%-22s wall %7.3f s  cpu %7.3f s  %11ju bytes  %.4f bytes/pixel  %+.2f%% vs one stream\n",
                    setting.name, m.wall, m.cpu, m.bytes, static_cast<double>(m.bytes) / pixels,
                    100.0 * (static_cast<double>(m.bytes) / static_cast<double>(oneStream.bytes) - 1.0));
    }
    return 0;
}
