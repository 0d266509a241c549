// An oblique run against the vertical run of the same dataset, in the same process and sitting:
// each round runs the vertical view, then the oblique one, into fresh output folders, so both see
// the same machine load. Prints each run's wall and CPU time, its tiles and its largest block,
// and the ratio oblique / vertical of every round.
//
//   vantrel_bench_ObliqueRunBench DATASET OUTPUT_ROOT [RESOLUTION] [ROUNDS] [DIRECTION] [TILT]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "BenchSupport.h"
#include "DataCompiler/Common/ViewFrame.h"
#include "DataCompiler/DataCompiler.h"

namespace {

struct SRunFigures {
    double wall = 0.0;
    double cpu = 0.0;
    std::size_t tiles = 0;
    std::size_t blocks = 0;
    std::size_t leftOut = 0;
    int widest = 0;
    int tallest = 0;
    double pixels = 0.0;
    bool complete = false;
};

// Empties the output folder, then measures one run by bracketing just the library call with wall
// and CPU readings. The CPU figure adds up all threads of this process, so it can exceed the wall
// time, but it leaves out child processes.
SRunFigures TimeRun(const std::string& dataset, const std::string& output, double resolution,
                    const DataCompiler::SOrthophotoView& view)
{
    // Deletes the folder and all it holds before the clocks start, so the cleanup of an earlier
    // round is not timed.
    std::filesystem::remove_all(output);
    DataCompiler::SOrthophotoOptions options;
    options.view = view;
    DataCompiler::SOrthophotoReport report;
    const double cpuBefore = BenchSupport::CpuSeconds();
    const auto start = std::chrono::steady_clock::now();
    DataCompiler::ObliquePhotography2OrthophotoMap(dataset, output, resolution, 4000, "png", true, options,
                                                   report);
    SRunFigures figures;
    figures.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    figures.cpu = BenchSupport::CpuSeconds() - cpuBefore;
    figures.tiles = report.tilesRendered;
    figures.blocks = report.blocks.size();
    figures.leftOut = report.skippedTiles.size();
    // Left-out tiles do not count against completeness: a run that started and wrote at least one
    // block passes.
    figures.complete = report.started && !report.blocks.empty();
    for (const DataCompiler::SWrittenBlock& block : report.blocks) {
        // Width and height are maximised separately, so blocks of 4000 x 1000 and 2000 x 3000 give
        // 4000 x 3000.
        figures.widest = std::max(figures.widest, block.width);
        figures.tallest = std::max(figures.tallest, block.height);
        // The cast makes the product a double; 50000 x 50000 is 2.5e9, more than a 32-bit int
        // holds.
        figures.pixels += static_cast<double>(block.width) * block.height;
    }
    // A run that did not start still returns its figures, so the round goes on and its line ends
    // in INCOMPLETE.
    if (!report.started) {
        std::fprintf(stderr, "run did not start: %s\n", report.notStarted.c_str());
    }
    return figures;
}

void Print(const char* name, const SRunFigures& f)
{
    std::printf(
        "%-9s wall %7.2f s  cpu %7.2f s  tiles %zu (left out %zu)  blocks %zu  largest %d x %d  %.1f MP%s\n",
        name, f.wall, f.cpu, f.tiles, f.leftOut, f.blocks, f.widest, f.tallest, f.pixels / 1e6,
        f.complete ? "" : "  INCOMPLETE");
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s DATASET OUTPUT_ROOT [RESOLUTION] [ROUNDS] [DIRECTION] [TILT]\n",
                     argv[0]);
        return 2;
    }
    const std::string dataset = argv[1];
    const std::string root = std::string(argv[2]) + "/";
    const double resolution = argc > 3 ? std::atof(argv[3]) : 0.05;
    // Text that is not a number gives 0 rounds: nothing runs and the program still exits with 0.
    const int rounds = argc > 4 ? std::atoi(argv[4]) : 3;
    DataCompiler::SOrthophotoView oblique;
    oblique.direction = DataCompiler::EViewDirection::North;
    // North stays in place when no direction is given, since the argument count is tested before
    // the parser is called.
    if (argc > 5 && !DataCompiler::ParseViewDirection(argv[5], oblique.direction)) {
        std::fprintf(stderr, "unknown direction %s\n", argv[5]);
        return 2;
    }
    oblique.tiltDegrees = argc > 6 ? std::atof(argv[6]) : 45.0;
    for (int round = 0; round < rounds; ++round) {
        // Both folder names are the same in every round, so the output of the last round is what
        // remains afterwards.
        const SRunFigures vertical = TimeRun(dataset, root + "vertical", resolution, {});
        const SRunFigures tilted = TimeRun(dataset, root + "oblique", resolution, oblique);
        std::printf("round %d\n", round + 1);
        Print("vertical", vertical);
        Print(DataCompiler::ViewDirectionName(oblique.direction), tilted);
        // Above 1 the oblique run took more: 30 s against 20 s prints 1.50.
        std::printf("ratio     wall %.2f  cpu %.2f  pixels %.2f\n", tilted.wall / vertical.wall,
                    tilted.cpu / vertical.cpu, tilted.pixels / vertical.pixels);
        // Shows each round as it ends even when the output goes to a file or pipe, where stdout is
        // normally buffered in blocks.
        std::fflush(stdout);
    }
    return 0;
}
