// Orthophoto speed benchmark, one measurement per process (so the peak resident memory is that
// measurement's own). Needs an X display; bench/run-ortho-speed runs it on generated datasets.
//
//   run DATASET OUTPUT RESOLUTION MAXSIZE fast|straightforward|unchecked
//       (unchecked: the fast run reading scene files without the checker process)
//       one orthophoto run through the extended entry point; prints the wall and CPU time of
//       inspection, rendering and stitching (split at the progress reports), the peak resident
//       memory and the output megapixels.
//   renderers DATASET OUTPUT RESOLUTION COUNT...
//       the tile pass alone, pipelined, with each COUNT of renderers in turn (1 is the single
//       renderer the pass had before), the counts alternated over three rounds after one
//       untimed pass (both rasterisers opened, shaders compiled, files cached); prints each
//       count's median wall and CPU time and its speed-up over the first count. A COUNT of N/R
//       spreads N renderers over at most R of the graphics driver's rasterisers (N alone: all).
//   slice DATASET OUTPUT RESOLUTION K N COUNT
//       the tile pass alone over every N-th group from the K-th on, with COUNT renderers as
//       above: several of these side by side measure render processes against one.
//   shares DATASET OUTPUT RESOLUTION CHILD_LP ITEM...
//       the tile pass alone in two ways, alternated over three rounds and compared with the first
//       ITEM (after an untimed pass, as for `renderers`): a COUNT as for `renderers` runs the
//       pass in this process; P:COUNT runs P processes of this program side by side, each a
//       `slice` (K/P for K = 0..P-1) with COUNT renderers and LP_NUM_THREADS=CHILD_LP, timed
//       from the first start to the last exit (each one's collection of the groups included)
//       and by the slowest slice's own pass; CPU time is that of the children. Prints each
//       item's medians (by the slowest pass), its speed-up over the first and the fewest tile
//       images it left in a round (a tile lost under load shows there).
//   draws DATASET OUTPUT RESOLUTION RENDERERS
//       the tile pass alone, pipelined with RENDERERS renderers (0: the default), drawing every
//       tile twice (colour, then heights: the reference) and from one draw where that gives the
//       same pixels, alternated over five rounds; prints each one's median wall and CPU time and
//       the ratios one draw / two draws; then the draws alone (every group loaded once, drawn
//       both ways in turn through one renderer, nothing written) with the same ratios.
//   floor DATASET OUTPUT RESOLUTION
//       the floor pieces: (a) every leaf group loaded once on all cores, without rendering;
//       (b) every group rendered twice (colour, then heights) through one long-lived renderer
//       with its scene already in memory; (c) the colour mosaics of OUTPUT (written by an
//       earlier run) encoded again with the writer's default options.
//
// Output: one "key value" pair per line.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <osg/Program>
#include <osg/StateSet>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/LeafCollection.h"
#include "DataCompiler/Stitching/PipelinedStitching.h"
#include "DataCompiler/TilePass/PipelinedTilePass.h"
#include "DataCompiler/TilePass/TileRendering.h"
#include "Platform/Platform.h"
#include "Render/ContextRenderer.h"
#include "Render/RenderToTexture.h"
#include "Scene/Bounds.h"
#include "Scene/HeightEncoding.h"
#include "Scene/SceneIO.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

double PeakResidentMegabytes()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

// Width and height from a PNG file's header chunk; 0 when it is not a PNG.
std::uint64_t PngPixels(const fs::path& path)
{
    std::ifstream file(path, std::ios::binary);
    unsigned char header[24] = {};
    if (!file.read(reinterpret_cast<char*>(header), sizeof header)) {
        return 0;
    }
    const auto be32 = [&header](int at) {
        return (std::uint64_t{header[at]} << 24) | (std::uint64_t{header[at + 1]} << 16) |
               (std::uint64_t{header[at + 2]} << 8) | std::uint64_t{header[at + 3]};
    };
    return be32(16) * be32(20);
}

// The block mosaics n + "image.png" of an output folder, in block order.
std::vector<fs::path> ColourMosaics(const std::string& outputFolder)
{
    std::vector<fs::path> mosaics;
    for (std::size_t n = 0;; ++n) {
        const fs::path path =
            outputFolder + std::to_string(n) + DataCompiler::OutputNames::kBlockImageInfix + "png";
        if (!fs::exists(path)) {
            return mosaics;
        }
        mosaics.push_back(path);
    }
}

void Print(const char* key, double value) { std::printf("%s %.3f\n", key, value); }

int Run(const std::string& dataset, const std::string& output, double resolution, unsigned int maxSize,
        bool straightforward, bool unchecked)
{
    // Stage ends taken from the progress reports: the first report of the render pass ends the
    // inspection, its last one the rendering.
    struct Mark {
        double wall = 0.0;
        double cpu = 0.0;
        bool set = false;
    };
    Mark inspected;
    Mark rendered;
    const Clock::time_point start = Clock::now();
    const double startCpu = BenchSupport::CpuSeconds();
    const auto mark = [&start](Mark& m) {
        m.wall = Seconds(start, Clock::now());
        m.cpu = BenchSupport::CpuSeconds();
        m.set = true;
    };

    DataCompiler::SOrthophotoOptions options;
    options.straightforward = straightforward;
    options.uncheckedReads = unchecked;
    std::size_t groups = 0;
    options.progress = [&](const DataCompiler::SOrthophotoProgress& report) {
        if (report.stage != DataCompiler::EOrthophotoStage::RenderTiles) {
            return;
        }
        if (!inspected.set) {
            mark(inspected);
            groups = report.total;
        }
        if (report.done == report.total) {
            mark(rendered);
        }
    };
    DataCompiler::ObliquePhotography2OrthophotoMap(dataset, output, resolution, maxSize, "png", true,
                                                   options);
    const double total = Seconds(start, Clock::now());
    const double totalCpu = BenchSupport::CpuSeconds() - startCpu;
    if (!inspected.set || !rendered.set) {
        std::fprintf(stderr, "the run reported no render pass\n");
        return 1;
    }

    std::uint64_t pixels = 0;
    for (const fs::path& mosaic : ColourMosaics(output)) {
        pixels += PngPixels(mosaic);
    }
    const DataCompiler::TilePassPipeline pipeline = DataCompiler::DefaultTilePassPipeline();
    std::printf("groups %zu\n", groups);
    std::printf("loader_threads %zu\n", pipeline.loaders);
    std::printf("groups_in_memory_max %zu\n", pipeline.groupsAhead + 1);
    std::printf("writer_threads %zu\n", pipeline.writers);
    std::printf("images_per_writer %zu\n", pipeline.imagesPerWriter);
    std::printf("tile_png_compression %d\n", pipeline.pngCompression);
    const DataCompiler::StitchPipeline stitching = DataCompiler::DefaultStitchPipeline();
    std::printf("stitch_decoders %zu\n", stitching.decoders);
    std::printf("stitch_tiles_ahead %zu\n", stitching.tilesAhead);
    std::printf("stitch_megabytes_ahead %zu\n", stitching.bytesAhead >> 20);
    Print("inspection_wall", inspected.wall);
    Print("inspection_cpu", inspected.cpu - startCpu);
    Print("rendering_wall", rendered.wall - inspected.wall);
    Print("rendering_cpu", rendered.cpu - inspected.cpu);
    Print("stitching_wall", total - rendered.wall);
    Print("stitching_cpu", totalCpu - (rendered.cpu - startCpu));
    Print("total_wall", total);
    Print("total_cpu", totalCpu);
    Print("peak_rss_mb", PeakResidentMegabytes());
    Print("output_megapixels", static_cast<double>(pixels) / 1e6);
    return 0;
}

// (a): every group loaded and measured once, on one worker per hardware thread it may use.
double LoadAllGroups(const DataCompiler::LeafGroups& groups)
{
    const Clock::time_point start = Clock::now();
    {
        DataCompiler::ThreadPool pool(Platform::UsableProcessorCount());
        for (const std::vector<std::string>& group : groups) {
            pool.enqueue([&group] {
                osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
                if (node.valid()) {
                    Vantrel::ComputeBoundingBox(node);
                }
            });
        }
    }
    return Seconds(start, Clock::now());
}

// (b): the two renders of every group through one renderer; only the renders are timed.
double RenderAllGroups(const DataCompiler::LeafGroups& groups, double resolution)
{
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Vantrel::RenderPieceLimit();
    Vantrel::CRenderToTexture renderer;
    double rendering = 0.0;
    for (const std::vector<std::string>& group : groups) {
        osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
        if (!node.valid()) {
            continue;
        }
        const osg::BoundingBox box = Vantrel::ComputeBoundingBox(node);
        DataCompiler::TileRect rect;
        if (!DataCompiler::ComputeTileRect(box, resolution, rect)) {
            continue;
        }
        const DataCompiler::TileView view = DataCompiler::ComputeTileView(box);
        const Clock::time_point start = Clock::now();
        osg::ref_ptr<osg::Image> colour =
            DataCompiler::RenderTileView(view, node, rect.width, rect.height, screen, &renderer);
        node->getOrCreateStateSet()->setAttributeAndModes(heightProgram.get(), osg::StateAttribute::ON);
        osg::ref_ptr<osg::Image> heights =
            DataCompiler::RenderTileView(view, node, rect.width, rect.height, screen, &renderer);
        rendering += Seconds(start, Clock::now());
        if (!colour.valid() || !heights.valid()) {
            std::fprintf(stderr, "a render failed\n");
        }
    }
    return rendering;
}

// (c): the colour mosaics encoded one after the other, as the stitching writes them.
double EncodeMosaics(const std::string& output, const std::string& scratch)
{
    double encoding = 0.0;
    for (const fs::path& mosaic : ColourMosaics(output)) {
        osg::ref_ptr<osg::Image> image = osgDB::readImageFile(mosaic.string());
        if (!image) {
            continue;
        }
        const Clock::time_point start = Clock::now();
        osgDB::writeImageFile(*image, scratch, osgDB::Registry::instance()->getOptions());
        encoding += Seconds(start, Clock::now());
    }
    fs::remove(scratch);
    return encoding;
}

int Floor(const std::string& dataset, const std::string& output, double resolution)
{
    DataCompiler::LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dataset + DataCompiler::OutputNames::kTilesFolder);
    std::size_t leaves = 0;
    for (const std::vector<std::string>& group : groups) {
        leaves += group.size();
    }
    const double load = LoadAllGroups(groups);
    const double render = RenderAllGroups(groups, resolution);
    const double encode = EncodeMosaics(output, output + "floor-encode.png");
    std::printf("groups %zu\n", groups.size());
    std::printf("leaf_records %zu\n", leaves);
    Print("floor_load_all_cores", load);
    Print("floor_render_twice", render);
    Print("floor_encode_mosaics", encode);
    Print("floor", std::max(load, render) + encode);
    return 0;
}

// A count of renderers, and of the graphics driver's rasterisers they are spread over (0: all).
struct RendererCount {
    std::size_t renderers = 1;
    std::size_t rasterisers = 0;
};

// "N" is N renderers over every rasteriser, "N/R" N renderers over at most R.
RendererCount ParseRendererCount(const std::string& text)
{
    RendererCount count;
    count.renderers = std::max<std::size_t>(1, std::strtoul(text.c_str(), nullptr, 10));
    const std::size_t slash = text.find('/');
    if (slash != std::string::npos) {
        count.rasterisers = std::max<std::size_t>(1, std::strtoul(text.c_str() + slash + 1, nullptr, 10));
    }
    return count;
}

std::string RendererCountText(const RendererCount& count)
{
    return std::to_string(count.renderers) +
           (count.rasterisers > 0 ? "/" + std::to_string(count.rasterisers) : std::string());
}

// The pipelined tile pass with `count` renderers, the rest of the pipeline as by default.
std::pair<double, double> TimeTilePass(const DataCompiler::LeafGroups& groups, double resolution,
                                       const std::string& output, const RendererCount& count,
                                       bool oneDraw = true)
{
    const std::size_t renderers = count.renderers;
    fs::remove_all(output);
    fs::create_directories(output + DataCompiler::OutputNames::kTempFolder);
    DataCompiler::TilePassPipeline pipeline = DataCompiler::DefaultTilePassPipeline();
    pipeline.renderers = renderers;
    pipeline.rasterisers = count.rasterisers;
    pipeline.groupsAhead = std::max(pipeline.groupsAhead, 4 + renderers);
    pipeline.oneDraw = oneDraw;
    DataCompiler::TileIndex index;
    const Clock::time_point start = Clock::now();
    const double startCpu = BenchSupport::CpuSeconds();
    DataCompiler::RenderTileImagesPipelined(index, groups, resolution, output, {}, pipeline);
    return {Seconds(start, Clock::now()), BenchSupport::CpuSeconds() - startCpu};
}

// Files the tile pass left in OUTPUT/temp/: a tile lost under load shows as fewer.
std::size_t TileImageFiles(const std::string& output)
{
    std::size_t files = 0;
    std::error_code ignored;
    for (const fs::directory_entry& entry :
         fs::directory_iterator(output + DataCompiler::OutputNames::kTempFolder, ignored)) {
        files += entry.is_regular_file() ? 1 : 0;
    }
    return files;
}

// One untimed pass: the first timed one would otherwise also open the driver's displays, compile
// its shaders and fill the file cache, against the count measured first.
void WarmUp(const DataCompiler::LeafGroups& groups, double resolution, const std::string& output)
{
    TimeTilePass(groups, resolution, output, RendererCount{2, 0});
}

double Median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

struct SDrawTimes {
    double wall[2] = {0.0, 0.0};
    double cpu[2] = {0.0, 0.0};
};

// Every group's colour and heights through one renderer of its own, drawn twice (index 0) and from
// one draw (index 1) in turn, the order swapped from group to group; only the renders are timed.
SDrawTimes TimeDrawsOnly(const DataCompiler::LeafGroups& groups, double resolution)
{
    const osg::ref_ptr<osg::Program> heightProgram = Vantrel::GetHeightProgram();
    const Platform::ScreenSize screen = Vantrel::RenderPieceLimit();
    Vantrel::ContextRenderer renderer;
    const DataCompiler::PieceRenderFn render = DataCompiler::ContextPieceRender(renderer);
    const DataCompiler::PieceOneDrawFn oneDraw = DataCompiler::ContextPieceOneDraw(renderer);
    SDrawTimes times;
    std::size_t order = 0;
    for (const std::vector<std::string>& group : groups) {
        osg::ref_ptr<osg::Node> node = Vantrel::ReadNodeFiles(group);
        DataCompiler::TileRect rect;
        const osg::BoundingBox box = node.valid() ? Vantrel::ComputeBoundingBox(node) : osg::BoundingBox();
        if (!node.valid() || !DataCompiler::ComputeTileRect(box, resolution, rect)) {
            continue;
        }
        const DataCompiler::TileView view = DataCompiler::ComputeTileView(box);
        for (int turn = 0; turn < 2; ++turn) {
            const int way = (turn + static_cast<int>(order)) % 2;
            const Clock::time_point start = Clock::now();
            const double startCpu = BenchSupport::CpuSeconds();
            const DataCompiler::TileImages images =
                way == 0 ? DataCompiler::RenderCheckedTileImages(view, node, rect.width, rect.height, screen,
                                                                 heightProgram.get(), render)
                         : DataCompiler::RenderCheckedTileImages(view, node, rect.width, rect.height, screen,
                                                                 heightProgram.get(), render, oneDraw);
            times.wall[way] += Seconds(start, Clock::now());
            times.cpu[way] += BenchSupport::CpuSeconds() - startCpu;
            if (!images.colour.valid() || !images.heights.valid()) {
                std::fprintf(stderr, "a render failed\n");
            }
        }
        ++order;
    }
    return times;
}

int Draws(const std::string& dataset, const std::string& output, double resolution, std::size_t renderers)
{
    DataCompiler::LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dataset + DataCompiler::OutputNames::kTilesFolder);
    std::sort(groups.begin(), groups.end());
    if (renderers == 0) {
        renderers = DataCompiler::DefaultTilePassPipeline().renderers;
    }
    std::printf("groups %zu\nprocessors %u\nrenderers %zu\n", groups.size(), Platform::UsableProcessorCount(),
                renderers);
    constexpr int kRounds = 5;
    std::vector<double> walls[2];
    std::vector<double> cpus[2];
    for (int round = 0; round < kRounds; ++round) {
        for (int oneDraw = 0; oneDraw < 2; ++oneDraw) {
            const auto [wall, cpu] =
                TimeTilePass(groups, resolution, output, RendererCount{renderers, 0}, oneDraw == 1);
            walls[oneDraw].push_back(wall);
            cpus[oneDraw].push_back(cpu);
        }
    }
    const char* names[2] = {"two_draws", "one_draw"};
    for (int i = 0; i < 2; ++i) {
        std::printf("%s: render pass wall %.3f s, cpu %.3f s\n", names[i], Median(walls[i]), Median(cpus[i]));
    }
    std::printf("one_draw/two_draws: wall %.2f, cpu %.2f\n", Median(walls[1]) / Median(walls[0]),
                Median(cpus[1]) / Median(cpus[0]));
    // The draws alone, scenes in memory, nothing encoded or written.
    const SDrawTimes draws = TimeDrawsOnly(groups, resolution);
    for (int i = 0; i < 2; ++i) {
        std::printf("%s draws only: wall %.3f s, cpu %.3f s\n", names[i], draws.wall[i], draws.cpu[i]);
    }
    std::printf("one_draw/two_draws draws only: wall %.2f, cpu %.2f\n", draws.wall[1] / draws.wall[0],
                draws.cpu[1] / draws.cpu[0]);
    return 0;
}

int Renderers(const std::string& dataset, const std::string& output, double resolution,
              const std::vector<RendererCount>& counts)
{
    DataCompiler::LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dataset + DataCompiler::OutputNames::kTilesFolder);
    // The order of the groups depends on the collection's threads; fix it for every count.
    std::sort(groups.begin(), groups.end());
    std::printf("groups %zu\nprocessors %u\n", groups.size(), Platform::UsableProcessorCount());
    std::printf("default_renderers %zu\n", DataCompiler::DefaultTilePassPipeline().renderers);
    WarmUp(groups, resolution, output);
    constexpr int kRounds = 3;
    std::vector<std::vector<double>> walls(counts.size());
    std::vector<std::vector<double>> cpus(counts.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t c = 0; c < counts.size(); ++c) {
            const auto [wall, cpu] = TimeTilePass(groups, resolution, output, counts[c]);
            walls[c].push_back(wall);
            cpus[c].push_back(cpu);
        }
    }
    const auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values[values.size() / 2];
    };
    const double single = median(walls[0]);
    for (std::size_t c = 0; c < counts.size(); ++c) {
        std::printf("renderers %s: render pass wall %.3f s, cpu %.3f s, speed-up over %s renderer(s) %.2fx\n",
                    RendererCountText(counts[c]).c_str(), median(walls[c]), median(cpus[c]),
                    RendererCountText(counts[0]).c_str(), single / median(walls[c]));
    }
    return 0;
}

// The tile pass over every `shares`-th group from `share` on (of the sorted groups), with
// `count` renderers: one of several processes rendering a run between them.
int Slice(const std::string& dataset, const std::string& output, double resolution, std::size_t share,
          std::size_t shares, const RendererCount& count)
{
    DataCompiler::LeafGroups all;
    DataCompiler::CollectLeafGroups(all, dataset + DataCompiler::OutputNames::kTilesFolder);
    std::sort(all.begin(), all.end());
    DataCompiler::LeafGroups groups;
    for (std::size_t i = share; i < all.size(); i += shares) {
        groups.push_back(all[i]);
    }
    const auto [wall, cpu] = TimeTilePass(groups, resolution, output, count);
    std::printf("slice %zu/%zu: %zu groups, %zu tile images, render pass wall %.3f s, cpu %.3f s\n", share,
                shares, groups.size(), TileImageFiles(output), wall, cpu);
    return 0;
}

// One measurement of the tile pass: wall and CPU time, and for processes the slowest one's own pass.
struct SPassTimes {
    double wall = 0.0;
    double cpu = 0.0;
    double slowestPass = 0.0;
    std::size_t tileImages = 0;
};

// "P:COUNT" runs the pass in P processes, anything else in this one.
struct SShareItem {
    std::size_t processes = 0;  // 0: in this process
    RendererCount count;
    std::string text;
};

SShareItem ParseShareItem(const std::string& text)
{
    SShareItem item;
    item.text = text;
    const std::size_t colon = text.find(':');
    if (colon == std::string::npos) {
        item.count = ParseRendererCount(text);
        return item;
    }
    item.processes = std::max<std::size_t>(1, std::strtoul(text.c_str(), nullptr, 10));
    item.count = ParseRendererCount(text.substr(colon + 1));
    return item;
}

// The number a slice printed into `path` after `key`; 0 when it printed none.
double SliceFigure(const std::string& path, const std::string& key)
{
    std::ifstream file(path);
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t at = text.find(key);
    return at == std::string::npos ? 0.0 : std::atof(text.c_str() + at + key.size());
}

// P slices of this program side by side, each with its own output folder and log.
SPassTimes TimeSliceProcesses(const std::string& program, const std::string& dataset,
                              const std::string& output, const std::string& resolution,
                              const std::string& childLp, const SShareItem& item)
{
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        if (std::strncmp(*entry, "LP_NUM_THREADS=", 15) != 0) {
            environment.emplace_back(*entry);
        }
    }
    environment.push_back("LP_NUM_THREADS=" + childLp);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);

    std::vector<pid_t> children;
    std::vector<std::string> logs;
    const Clock::time_point start = Clock::now();
    for (std::size_t k = 0; k < item.processes; ++k) {
        const std::string folder = output + "share-" + std::to_string(k) + "/";
        logs.push_back(output + "share-" + std::to_string(k) + ".log");
        std::vector<std::string> args = {program,
                                         "slice",
                                         dataset,
                                         folder,
                                         resolution,
                                         std::to_string(k),
                                         std::to_string(item.processes),
                                         RendererCountText(item.count)};
        std::vector<char*> argv;
        for (std::string& arg : args) {
            argv.push_back(arg.data());
        }
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, logs.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        pid_t child = 0;
        if (posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), envp.data()) == 0) {
            children.push_back(child);
        } else {
            std::fprintf(stderr, "cannot start %s\n", program.c_str());
        }
        posix_spawn_file_actions_destroy(&actions);
    }
    SPassTimes times;
    for (pid_t child : children) {
        int status = 0;
        rusage usage{};
        if (wait4(child, &status, 0, &usage) == child) {
            times.cpu += static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) * 1e-6;
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
                std::fprintf(stderr, "a slice failed\n");
            }
        }
    }
    times.wall = Seconds(start, Clock::now());
    for (const std::string& log : logs) {
        times.slowestPass = std::max(times.slowestPass, SliceFigure(log, "render pass wall "));
        times.tileImages += static_cast<std::size_t>(SliceFigure(log, "groups, "));
    }
    return times;
}

int Shares(const std::string& program, const std::string& dataset, const std::string& output,
           const std::string& resolution, const std::string& childLp, const std::vector<SShareItem>& items)
{
    DataCompiler::LeafGroups groups;
    DataCompiler::CollectLeafGroups(groups, dataset + DataCompiler::OutputNames::kTilesFolder);
    std::sort(groups.begin(), groups.end());
    const char* lp = std::getenv("LP_NUM_THREADS");
    std::printf("groups %zu\nprocessors %u\nin_process_lp %s\nchild_lp %s\n", groups.size(),
                Platform::UsableProcessorCount(), lp != nullptr ? lp : "(driver default)", childLp.c_str());
    WarmUp(groups, std::atof(resolution.c_str()), output);
    constexpr int kRounds = 3;
    std::vector<std::vector<SPassTimes>> times(items.size());
    for (int round = 0; round < kRounds; ++round) {
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (items[i].processes == 0) {
                const auto [wall, cpu] =
                    TimeTilePass(groups, std::atof(resolution.c_str()), output, items[i].count);
                times[i].push_back({wall, cpu, wall, TileImageFiles(output)});
            } else {
                fs::remove_all(output);
                fs::create_directories(output);
                times[i].push_back(
                    TimeSliceProcesses(program, dataset, output, resolution, childLp, items[i]));
            }
        }
    }
    const auto median = [&times](std::size_t i, double SPassTimes::*field) {
        std::vector<double> values;
        for (const SPassTimes& t : times[i]) {
            values.push_back(t.*field);
        }
        return Median(values);
    };
    const double reference = median(0, &SPassTimes::slowestPass);
    for (std::size_t i = 0; i < items.size(); ++i) {
        const double pass = median(i, &SPassTimes::slowestPass);
        std::size_t fewest = times[i].front().tileImages;
        for (const SPassTimes& t : times[i]) {
            fewest = std::min(fewest, t.tileImages);
        }
        std::printf(
            "%s %s: pass wall %.3f s (start to last exit %.3f s), cpu %.3f s, speed-up over %s %.2fx, "
            "tile images %zu at fewest\n",
            items[i].processes == 0 ? "in-process" : "processes", items[i].text.c_str(), pass,
            median(i, &SPassTimes::wall), median(i, &SPassTimes::cpu), items[0].text.c_str(),
            reference / pass, fewest);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 6 && args[0] == "run" &&
        (args[5] == "fast" || args[5] == "straightforward" || args[5] == "unchecked")) {
        return Run(args[1], args[2], std::atof(args[3].c_str()),
                   static_cast<unsigned int>(std::strtoul(args[4].c_str(), nullptr, 10)),
                   args[5] == "straightforward", args[5] == "unchecked");
    }
    if (args.size() >= 5 && args[0] == "renderers") {
        std::vector<RendererCount> counts;
        for (std::size_t i = 4; i < args.size(); ++i) {
            counts.push_back(ParseRendererCount(args[i]));
        }
        return Renderers(args[1], args[2], std::atof(args[3].c_str()), counts);
    }
    if (args.size() >= 6 && args[0] == "shares") {
        std::vector<SShareItem> items;
        for (std::size_t i = 5; i < args.size(); ++i) {
            items.push_back(ParseShareItem(args[i]));
        }
        return Shares(argv[0], args[1], args[2], args[3], args[4], items);
    }
    if (args.size() == 5 && args[0] == "draws") {
        return Draws(args[1], args[2], std::atof(args[3].c_str()),
                     std::strtoul(args[4].c_str(), nullptr, 10));
    }
    if (args.size() == 7 && args[0] == "slice") {
        const std::size_t shares = std::max<std::size_t>(1, std::strtoul(args[5].c_str(), nullptr, 10));
        return Slice(args[1], args[2], std::atof(args[3].c_str()), std::strtoul(args[4].c_str(), nullptr, 10),
                     shares, ParseRendererCount(args[6]));
    }
    if (args.size() == 4 && args[0] == "floor") {
        return Floor(args[1], args[2], std::atof(args[3].c_str()));
    }
    std::fprintf(stderr,
                 "usage: %s run DATASET/ OUTPUT/ RESOLUTION MAXSIZE fast|straightforward|unchecked\n"
                 "       %s renderers DATASET/ OUTPUT/ RESOLUTION COUNT...\n"
                 "       %s shares DATASET/ OUTPUT/ RESOLUTION CHILD_LP ITEM...\n"
                 "       %s draws DATASET/ OUTPUT/ RESOLUTION RENDERERS\n"
                 "       %s slice DATASET/ OUTPUT/ RESOLUTION K N COUNT\n"
                 "       %s floor DATASET/ OUTPUT/ RESOLUTION\n",
                 argv[0], argv[0], argv[0], argv[0], argv[0], argv[0]);
    return 2;
}
