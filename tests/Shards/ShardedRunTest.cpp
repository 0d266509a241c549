// A run split into shards and a stitch writes what one whole run writes; parts that are missing,
// cut short or made otherwise stop the stitch before it writes anything; a shard run again touches
// only its own part; the deal of tile folders puts every tile in exactly one shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/DatasetTiles.h"
#include "DataCompiler/OutputNames.h"
#include "DataCompiler/TileIndexPart.h"
#include "OutputComparison.h"
#include "Platform/Platform.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using DataCompiler::SOrthophotoOptions;
using DataCompiler::SOrthophotoReport;

constexpr double kResolution = 0.25;
constexpr unsigned int kMaxSize = 40;  // several blocks from a few tiles

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

class ShardedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no display";
        }
        // Six tiles of four leaves: more tiles than 1 or 3 shards, fewer than 7.
        Tool::SSampleOptions sample;
        sample.tilesX = 3;
        sample.tilesY = 2;
        sample.tileSize = 16.0;
        sample.originX = Tool::DefaultSampleOrigin(sample.tileSize);
        sample.originY = sample.originX;
        sample.levels = 2;
        sample.textureSize = 16;
        sample.meshCells = 4;
        Tool::WriteSampleDataset(Dataset(), sample);
    }

    std::string Dataset() const { return m_folder.Prefix() + "dataset/"; }
    std::string Output(const std::string& name) const { return m_folder.Prefix() + name + "/"; }

    SOrthophotoReport WholeRun(const std::string& output) const
    {
        SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(Dataset(), output, kResolution, kMaxSize, "png", true,
                                                       SOrthophotoOptions{}, report);
        return report;
    }

    SOrthophotoReport Shard(const std::string& output, unsigned int k, unsigned int n, bool force = false,
                            double resolution = kResolution) const
    {
        SOrthophotoReport report;
        DataCompiler::RenderOrthophotoShard(Dataset(), output, resolution, kMaxSize, "png", k, n, force,
                                            SOrthophotoOptions{}, report);
        return report;
    }

    SOrthophotoReport Stitch(const std::string& output, unsigned int n, bool removeTemporary = true) const
    {
        SOrthophotoReport report;
        DataCompiler::StitchOrthophotoShards(Dataset(), output, kResolution, kMaxSize, "png", n,
                                             removeTemporary, SOrthophotoOptions{}, report);
        return report;
    }

    static std::string PartPath(const std::string& output, unsigned int k, unsigned int n)
    {
        return output + DataCompiler::OutputNames::ShardFolder(k, n) + DataCompiler::OutputNames::kPartFile;
    }

    // Every shard of n run, each part saved whole.
    void RunShards(const std::string& output, unsigned int n, std::size_t& groups) const
    {
        groups = 0;
        for (unsigned int k = 0; k < n; ++k) {
            const SOrthophotoReport report = Shard(output, k, n);
            ASSERT_TRUE(report.started) << report.notStarted;
            EXPECT_TRUE(report.failedOutputs.empty()) << k;
            EXPECT_TRUE(fs::is_regular_file(PartPath(output, k, n))) << k;
            groups += report.groups;
        }
    }

    TestSupport::TempDir m_folder;
};

TEST_F(ShardedRun, ShardsThenStitchWriteWhatOneWholeRunWrites)
{
    const SOrthophotoReport whole = WholeRun(Output("whole"));
    ASSERT_TRUE(whole.Complete());
    ASSERT_GT(whole.blocks.size(), 1u);
    for (const unsigned int n : {1u, 3u, 7u}) {
        SCOPED_TRACE(n);
        const std::string output = Output("shards-" + std::to_string(n));
        std::size_t groups = 0;
        RunShards(output, n, groups);
        // Each tile in exactly one shard: the groups add up to the whole run's.
        EXPECT_EQ(groups, whole.groups);
        const SOrthophotoReport stitched = Stitch(output, n);
        ASSERT_TRUE(stitched.started) << stitched.notStarted;
        EXPECT_TRUE(stitched.Complete());
        EXPECT_EQ(stitched.groups, whole.groups);
        EXPECT_EQ(stitched.tilesRendered, whole.tilesRendered);
        EXPECT_EQ(stitched.blocks.size(), whole.blocks.size());
        // The temporary folder with the parts is gone as after the whole run, so the folders match.
        FastPathTesting::ExpectSameOutputs(Output("whole"), output);
    }
}

// Faults of a run of three shards, one after the other on the same folder.
TEST_F(ShardedRun, StitchRefusesPartsItCannotUseAndShardsReplaceOnlyTheirOwn)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 3, groups);
    // Which parts the stitch would take, as a submitter waiting for the shards asks it.
    const auto finished = [&] {
        return DataCompiler::FinishedOrthophotoShards(Dataset(), output, kResolution, kMaxSize, "png", 3,
                                                      SOrthophotoOptions{});
    };
    const std::vector<bool> onlyShard1Unusable{true, false, true};
    const auto expectRefused = [&](const std::string& why) {
        EXPECT_EQ(finished(), onlyShard1Unusable) << why;
        const SOrthophotoReport report = Stitch(output, 3, false);
        EXPECT_FALSE(report.started);
        EXPECT_TRUE(Contains(report.notStarted, "shard 1/3 " + why)) << report.notStarted;
        EXPECT_FALSE(Contains(report.notStarted, "shard 0/3")) << report.notStarted;
        EXPECT_FALSE(Contains(report.notStarted, "shard 2/3")) << report.notStarted;
        // Nothing written.
        EXPECT_FALSE(fs::exists(output + "report.txt"));
        EXPECT_FALSE(fs::exists(output + "0image.png"));
    };
    const std::string part1 = PartPath(output, 1, 3);
    const std::string whole1 = TestSupport::ReadFile(part1);

    // A shard never run, or killed before it saved its part.
    fs::remove(part1);
    expectRefused("missing");
    // A part cut short: every length short of the whole reads as unusable.
    for (const std::size_t cut : {whole1.size() - 1, whole1.size() - 9, whole1.size() / 2}) {
        TestSupport::WriteFile(part1, whole1.substr(0, cut));
        EXPECT_EQ(finished(), onlyShard1Unusable) << cut;
        const SOrthophotoReport report = Stitch(output, 3, false);
        EXPECT_FALSE(report.started) << cut;
        EXPECT_TRUE(Contains(report.notStarted, "shard 1/3 ")) << report.notStarted;
    }
    // A shard made at another resolution.
    ASSERT_TRUE(Shard(output, 1, 3, false, 2 * kResolution).started);
    expectRefused("made with other options");

    // Shard 1 run again with the run's options replaces its own part only; shard 0, already
    // whole, is skipped, and --force renders it again without touching the others.
    const std::string part0 = TestSupport::ReadFile(PartPath(output, 0, 3));
    const std::string part2 = TestSupport::ReadFile(PartPath(output, 2, 3));
    const fs::file_time_type time0 = fs::last_write_time(PartPath(output, 0, 3));
    ASSERT_TRUE(Shard(output, 1, 3).started);
    EXPECT_EQ(finished(), std::vector<bool>(3, true));
    EXPECT_EQ(TestSupport::ReadFile(part1), whole1);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 0, 3)), part0);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 2, 3)), part2);
    const SOrthophotoReport skipped = Shard(output, 0, 3);
    EXPECT_TRUE(skipped.started && skipped.partReused);
    EXPECT_EQ(fs::last_write_time(PartPath(output, 0, 3)), time0);
    const SOrthophotoReport forced = Shard(output, 0, 3, true);
    EXPECT_TRUE(forced.started && !forced.partReused);
    EXPECT_NE(fs::last_write_time(PartPath(output, 0, 3)), time0);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 0, 3)), part0);

    const SOrthophotoReport stitched = Stitch(output, 3);
    EXPECT_TRUE(stitched.Complete()) << stitched.notStarted;
    ASSERT_TRUE(WholeRun(Output("whole")).Complete());
    FastPathTesting::ExpectSameOutputs(Output("whole"), output);
}

// Shards of one run share the folder; a whole run or a stitch holds it alone, and a shard
// holds its own part alone.
TEST_F(ShardedRun, ShardsShareTheFolderAndEachHoldsItsPartAlone)
{
    const std::string output = Output("out");
    fs::create_directories(output + DataCompiler::OutputNames::ShardFolder(1, 2));
    {
        std::unique_ptr<Platform::FolderLock> shared;
        ASSERT_EQ(Platform::LockFolder(output, Platform::ELockMode::Shared, shared),
                  Platform::ELockResult::Held);
        EXPECT_TRUE(Shard(output, 0, 2).started);
        const SOrthophotoReport stitch = Stitch(output, 2);
        EXPECT_FALSE(stitch.started);
        EXPECT_TRUE(Contains(stitch.notStarted, "another run")) << stitch.notStarted;
        EXPECT_FALSE(WholeRun(output).started);

        std::unique_ptr<Platform::FolderLock> part;
        ASSERT_EQ(Platform::LockFolder(output + DataCompiler::OutputNames::ShardFolder(1, 2),
                                       Platform::ELockMode::Exclusive, part),
                  Platform::ELockResult::Held);
        const SOrthophotoReport busy = Shard(output, 1, 2);
        EXPECT_FALSE(busy.started);
        EXPECT_TRUE(Contains(busy.notStarted, "shard 1/2")) << busy.notStarted;
    }
    std::unique_ptr<Platform::FolderLock> exclusive;
    ASSERT_EQ(Platform::LockFolder(output, Platform::ELockMode::Exclusive, exclusive),
              Platform::ELockResult::Held);
    EXPECT_FALSE(Shard(output, 1, 2).started);
}

TEST(ShardDeal, EveryTileLandsInExactlyOneShardWhateverTheListingOrder)
{
    std::vector<std::string> names;
    std::vector<std::size_t> weights;
    for (int i = 0; i < 23; ++i) {
        names.push_back("Tile_" + std::to_string(i));
        weights.push_back(static_cast<std::size_t>((i * 37) % 11));  // zeros among them
    }
    std::vector<std::size_t> reversedOrder(names.size());
    std::iota(reversedOrder.rbegin(), reversedOrder.rend(), std::size_t{0});
    std::vector<std::string> reversedNames;
    std::vector<std::size_t> reversedWeights;
    for (const std::size_t i : reversedOrder) {
        reversedNames.push_back(names[i]);
        reversedWeights.push_back(weights[i]);
    }
    for (const std::size_t shards : {std::size_t{1}, std::size_t{4}, std::size_t{30}}) {
        SCOPED_TRACE(shards);
        std::vector<std::string> all;
        std::size_t lightest = SIZE_MAX;
        std::size_t heaviest = 0;
        for (std::size_t k = 0; k < shards; ++k) {
            const std::vector<std::string> mine = DataCompiler::TileFoldersOfShard(names, weights, k, shards);
            EXPECT_EQ(mine, DataCompiler::TileFoldersOfShard(reversedNames, reversedWeights, k, shards));
            all.insert(all.end(), mine.begin(), mine.end());
            std::size_t load = 0;
            for (const std::string& name : mine) {
                const auto at = std::find(names.begin(), names.end(), name) - names.begin();
                load += std::max<std::size_t>(1, weights[static_cast<std::size_t>(at)]);
            }
            lightest = std::min(lightest, load);
            heaviest = std::max(heaviest, load);
        }
        std::sort(all.begin(), all.end());
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        EXPECT_EQ(all, sorted);
        // Heaviest first to the lightest shard: no shard passes another by more than one tile's weight.
        if (shards <= names.size()) {
            EXPECT_LE(heaviest - lightest, 10u);
        }
    }
}

TEST(TileIndexPart, ReadsBackWhatWasWrittenAndOnlyAWholePartIsFinished)
{
    TestSupport::TempDir dir;
    DataCompiler::TileIndexPart part;
    part.options = DataCompiler::RunOptions{"/data/set\twith tab", 0.1, 8000, "png", 1u << 30, 7};
    part.shard = 3;
    part.groups = 5;
    part.tilesRendered = 3;
    part.index["temp/-1_20_50_50"] = DataCompiler::TileRect{-1, 20, 50, 50};
    part.index["temp/3_4_5_6"] = DataCompiler::TileRect{3, 4, 5, 6};
    part.skippedTiles.push_back(
        DataCompiler::SSkippedTile{"a\\b", DataCompiler::ETileSkip::OverBudget, "too big\nreally"});
    part.failedOutputs.push_back(DataCompiler::SFileProblem{"out/temp/x-image.png", "disk full"});
    part.finished = true;
    const std::string path = dir.Prefix() + "part.txt";
    ASSERT_TRUE(DataCompiler::WriteTileIndexPart(part, path));

    DataCompiler::TileIndexPart read;
    std::string problem;
    ASSERT_TRUE(DataCompiler::ReadTileIndexPart(path, read, problem)) << problem;
    EXPECT_TRUE(read.finished);
    EXPECT_TRUE(read.options == part.options);
    EXPECT_EQ(read.shard, 3u);
    EXPECT_EQ(read.groups, 5u);
    EXPECT_EQ(read.tilesRendered, 3u);
    EXPECT_EQ(read.index, part.index);
    ASSERT_EQ(read.skippedTiles.size(), 1u);
    EXPECT_EQ(read.skippedTiles[0].tile, "a\\b");
    EXPECT_EQ(read.skippedTiles[0].detail, "too big\nreally");
    EXPECT_EQ(read.skippedTiles[0].reason, DataCompiler::ETileSkip::OverBudget);
    ASSERT_EQ(read.failedOutputs.size(), 1u);
    EXPECT_EQ(read.failedOutputs[0].reason, "disk full");

    // Cut at any byte short of its last line end, the part is never taken as finished.
    const std::string whole = TestSupport::ReadFile(path);
    for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut) {
        TestSupport::WriteFile(path, whole.substr(0, cut));
        DataCompiler::TileIndexPart cutShort;
        DataCompiler::ReadTileIndexPart(path, cutShort, problem);
        EXPECT_FALSE(cutShort.finished) << cut;
    }
}

}  // namespace
