// A run split into shards and a stitch writes what one whole run writes; parts that are missing,
// cut short or made otherwise stop the stitch before it writes anything; a shard run again touches
// only its own part; the deal of tile folders puts every tile in exactly one shard.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <numeric>
#include <string>
#include <vector>

#include "DataCompiler/Common/OutputNames.h"
#include "DataCompiler/DataCompiler.h"
#include "DataCompiler/Dataset/DatasetTiles.h"
#include "DataCompiler/Run/TileIndexPart.h"
#include "DataCompiler/Stitching/BlockRecords.h"
#include "OutputComparison.h"
#include "Platform/Platform.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using DataCompiler::SOrthophotoOptions;
using DataCompiler::SOrthophotoReport;

// The expected messages below spell these two values out: "resolution 0.5 (this run 0.25)", "size
// limit 80 (this run 40)". The tool tests also repeat them as command line arguments and plan
// fields, so a change here has to be carried to all of those.
constexpr double kResolution = 0.25;
constexpr unsigned int kMaxSize = 40;  // several blocks from a few tiles

// Looks for a telling piece of a message, so a test pins down what a refusal names and leaves the
// rest of its wording free. The callers print the whole message when the piece isn't found.
bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// Google Test builds a new fixture for each test, so each starts with its own folder and a freshly
// written dataset. The helpers fix the image size limit and the extension and hand the report back
// by value; apart from RunShards they check nothing, because many tests expect the run they start
// to be refused.
class ShardedRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp returns from here and keeps the test body from running, so no dataset is
        // written on a machine that can't render.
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

    // Both paths end in a slash, because the tests build file names by plain concatenation, as in
    // output + "report.txt".
    std::string Dataset() const { return m_folder.Prefix() + "dataset/"; }
    std::string Output(const std::string& name) const { return m_folder.Prefix() + name + "/"; }

    // A second dataset with other tiles.
    std::string OtherDataset() const
    {
        // Two by two tiles in a folder of its own, so this dataset differs from the main one both
        // in its path and in its list of tiles. The refusal tests look for both differences.
        const std::string folder = m_folder.Prefix() + "other/";
        // Written at the first call only; later calls within the test get the same folder, so its
        // tile list stays as it was between two runs that use it.
        if (!fs::exists(folder)) {
            Tool::SSampleOptions sample;
            sample.tilesX = 2;
            sample.tilesY = 2;
            sample.tileSize = 16.0;
            sample.originX = Tool::DefaultSampleOrigin(sample.tileSize);
            sample.originY = sample.originX;
            sample.levels = 2;
            sample.textureSize = 16;
            sample.meshCells = 4;
            Tool::WriteSampleDataset(folder, sample);
        }
        return folder;
    }

    // The dataset and the resolution are parameters so that a test can start a run that differs
    // from the usual one in just that point.
    SOrthophotoReport WholeRunOf(const std::string& dataset, const std::string& output,
                                 bool removeTemporary = true, double resolution = kResolution) const
    {
        SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(dataset, output, resolution, kMaxSize, "png",
                                                       removeTemporary, SOrthophotoOptions{}, report);
        return report;
    }
    SOrthophotoReport WholeRun(const std::string& output, bool removeTemporary = true) const
    {
        return WholeRunOf(Dataset(), output, removeTemporary);
    }

    // k counts from zero and stays below n, so the shards of three are 0/3, 1/3 and 2/3, as the
    // messages write them. Without force a shard whose part is already whole is skipped, and its
    // report says partReused.
    SOrthophotoReport ShardOf(const std::string& dataset, const std::string& output, unsigned int k,
                              unsigned int n, bool force = false, double resolution = kResolution) const
    {
        SOrthophotoReport report;
        DataCompiler::RenderOrthophotoShard(dataset, output, resolution, kMaxSize, "png", k, n, force,
                                            SOrthophotoOptions{}, report);
        return report;
    }
    SOrthophotoReport Shard(const std::string& output, unsigned int k, unsigned int n, bool force = false,
                            double resolution = kResolution) const
    {
        return ShardOf(Dataset(), output, k, n, force, resolution);
    }

    // Takes no resolution: a stitch here is held to kResolution, and the tests change the saved
    // plan or the parts instead. n has to be the count the shards ran with, or the stitch is
    // refused.
    SOrthophotoReport StitchOf(const std::string& dataset, const std::string& output, unsigned int n,
                               bool removeTemporary = true) const
    {
        SOrthophotoReport report;
        DataCompiler::StitchOrthophotoShards(dataset, output, kResolution, kMaxSize, "png", n,
                                             removeTemporary, SOrthophotoOptions{}, report);
        return report;
    }
    SOrthophotoReport Stitch(const std::string& output, unsigned int n, bool removeTemporary = true) const
    {
        return StitchOf(Dataset(), output, n, removeTemporary);
    }

    // Shared by the slices, the finish and the whole run they are compared with. RunShards renders
    // without this setting, so the slice tests also rely on GeoTIFF output not counting as a
    // difference between a shard and the slices that use its part.
    static SOrthophotoOptions WithGeoTiff()
    {
        SOrthophotoOptions options;
        options.writeGeoTiff = true;
        return options;
    }
    // Two counts that are easily mixed up: n is how many shards rendered the tiles, k and m are
    // which slice of how many stitches the blocks. The two are chosen independently of each other.
    SOrthophotoReport Slice(const std::string& output, unsigned int n, unsigned int k, unsigned int m) const
    {
        SOrthophotoReport report;
        DataCompiler::StitchOrthophotoSlice(Dataset(), output, kResolution, kMaxSize, "png", n, k, m,
                                            WithGeoTiff(), report);
        return report;
    }
    // Gets the number of shards but not the number of slices; it has to learn that from what the
    // slices left in the folder. That is how it can name "slice 1/2" when only slice 0 of 2 has
    // run.
    SOrthophotoReport Finish(const std::string& output, unsigned int n) const
    {
        SOrthophotoReport report;
        DataCompiler::FinishOrthophotoSlices(Dataset(), output, kResolution, kMaxSize, "png", n, true,
                                             WithGeoTiff(), report);
        return report;
    }
    // The whole run the spread stitches are held against, GeoTIFFs and virtual mosaics included.
    SOrthophotoReport WholeGeoTiffRun(const std::string& output) const
    {
        SOrthophotoReport report;
        DataCompiler::ObliquePhotography2OrthophotoMap(Dataset(), output, kResolution, kMaxSize, "png", true,
                                                       WithGeoTiff(), report);
        return report;
    }

    // Holds together only if output ends in a slash, as Output() gives it. A part lies in a folder
    // named by both k and n, so the parts of runs with different shard counts have different
    // paths.
    static std::string PartPath(const std::string& output, unsigned int k, unsigned int n)
    {
        return output + DataCompiler::OutputNames::ShardFolder(k, n) + DataCompiler::OutputNames::kPartFile;
    }

    // Every shard of n run, each part saved whole.
    void RunShards(const std::string& output, unsigned int n, std::size_t& groups) const
    {
        // The sum goes out through a reference because ASSERT_TRUE needs a function that returns
        // void. A failed assertion leaves only this helper: the calling test goes on with the sum
        // reached so far.
        groups = 0;
        for (unsigned int k = 0; k < n; ++k) {
            const SOrthophotoReport report = Shard(output, k, n);
            ASSERT_TRUE(report.started) << report.notStarted;
            EXPECT_TRUE(report.failedOutputs.empty()) << k;
            // Checked for a shard without tiles too: with six tiles and seven shards at least one
            // has nothing to render, yet it still has to save a part, or a stitch couldn't tell it
            // from a shard that never ran.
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
    // With a single block the comparison would say nothing about how tiles from different shards
    // are sorted into blocks.
    ASSERT_GT(whole.blocks.size(), 1u);
    // One shard holds all six tiles, three share them, and seven leave at least one shard empty.
    for (const unsigned int n : {1u, 3u, 7u}) {
        SCOPED_TRACE(n);
        const std::string output = Output("shards-" + std::to_string(n));
        std::size_t groups = 0;
        RunShards(output, n, groups);
        // Each tile in exactly one shard: the groups add up to the whole run's.
        EXPECT_EQ(groups, whole.groups);
        // Removes the temporary files by default, the parts among them, so each shard count has an
        // output folder of its own.
        const SOrthophotoReport stitched = Stitch(output, n);
        ASSERT_TRUE(stitched.started) << stitched.notStarted;
        EXPECT_TRUE(stitched.Complete());
        EXPECT_EQ(stitched.groups, whole.groups);
        // The stitch renders nothing itself; it has to add this count up from the parts for its
        // report to match the whole run's.
        EXPECT_EQ(stitched.tilesRendered, whole.tilesRendered);
        EXPECT_EQ(stitched.blocks.size(), whole.blocks.size());
        // The temporary folder with the parts is gone as after the whole run, so the folders match.
        FastPathTesting::ExpectSameOutputs(Output("whole"), output);
    }
}

// The third way to the same outputs: shards render the tiles, slices stitch disjoint ranges of
// blocks, and one finish writes what covers all of them. The number of shards stays at two while
// the number of slices varies.
TEST_F(ShardedRun, SlicesOfTheBlocksThenTheFinishWriteWhatOneWholeRunWrites)
{
    const SOrthophotoReport whole = WholeGeoTiffRun(Output("whole"));
    ASSERT_TRUE(whole.Complete());
    // At least three blocks, so that two slices have more than one block between them to divide
    // and the last slice count below is clearly larger than the others.
    ASSERT_GT(whole.blocks.size(), 2u);
    // One slice, two, and more slices than blocks (some slices then have none).
    for (const unsigned int m : {1u, 2u, static_cast<unsigned int>(whole.blocks.size()) + 2}) {
        SCOPED_TRACE(m);
        const std::string output = Output("slices-" + std::to_string(m));
        std::size_t groups = 0;
        RunShards(output, 2, groups);
        std::size_t written = 0;
        for (unsigned int k = 0; k < m; ++k) {
            // With one or two slices the last has blocks: before it, the finish names what is
            // missing and writes nothing.
            if (k + 1 == m && m <= 2) {
                // Placed just before the last slice. For m = 1 no slice has run yet, so the finish
                // can only say "no slice"; for m = 2 slice 0/2 has left its mark, so it knows that
                // 1/2 is the one still to come.
                const SOrthophotoReport early = Finish(output, 2);
                EXPECT_FALSE(early.started);
                const std::string missing = m == 1 ? "no slice" : "slice 1/2";
                EXPECT_TRUE(Contains(early.notStarted, missing)) << early.notStarted;
                EXPECT_FALSE(fs::exists(output + "report.txt"));
                EXPECT_FALSE(fs::exists(output + "ortho.vrt"));
            }
            const SOrthophotoReport slice = Slice(output, 2, k, m);
            ASSERT_TRUE(slice.started) << slice.notStarted;
            EXPECT_TRUE(slice.failedOutputs.empty());
            // The folder is new and the slices don't overlap, so no block can be there already.
            // Together with the sum below, this shows that no block is stitched twice.
            EXPECT_EQ(slice.blocksReused, 0u);
            written += slice.blocks.size();
        }
        // Slices without blocks add zero, so the sum has to reach the whole run's count for every
        // m.
        EXPECT_EQ(written, whole.blocks.size());
        const SOrthophotoReport finished = Finish(output, 2);
        ASSERT_TRUE(finished.started) << finished.notStarted;
        EXPECT_TRUE(finished.Complete());
        EXPECT_EQ(finished.blocks.size(), whole.blocks.size());
        EXPECT_EQ(finished.tilesRendered, whole.tilesRendered);
        FastPathTesting::ExpectSameOutputs(Output("whole"), output);
    }
}

// A slice that is started again looks at each of its blocks and keeps those that are complete, so
// a stitch that was stopped doesn't cost the work it had done.
TEST_F(ShardedRun, ARerunOfASliceRestitchesOnlyTheBlocksThatAreNotWhole)
{
    ASSERT_TRUE(WholeGeoTiffRun(Output("whole")).Complete());
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 2, groups);
    // One slice of one: it covers all the blocks, so the counts below are those of the whole
    // output.
    const SOrthophotoReport first = Slice(output, 2, 0, 1);
    ASSERT_TRUE(first.started) << first.notStarted;
    const std::size_t blocks = first.blocks.size();
    // Two blocks are damaged below; a third has to stay intact, or nothing would be left to show
    // reuse.
    ASSERT_GT(blocks, 2u);
    // As a stitch stopped midway leaves them: one block without its image (a block never shows
    // up whole without all its files), another without its record, and the rest whole.
    fs::remove(output + "1image.png");
    // The image of block 2 stays, only its record goes. Without the record the block doesn't count
    // as done, even though its files are there.
    fs::remove(output + DataCompiler::OutputNames::BlockRecordFolder(2) +
               DataCompiler::OutputNames::kBlockRecordFile);
    const SOrthophotoReport rerun = Slice(output, 2, 0, 1);
    ASSERT_TRUE(rerun.started) << rerun.notStarted;
    // With 6 blocks, blocks 1 and 2 are stitched again and the other 4 are reused. The list of
    // blocks holds only those made in this call; reused ones appear just in the count.
    EXPECT_EQ(rerun.blocks.size(), 2u);
    EXPECT_EQ(rerun.blocksReused, blocks - 2);
    // Run once more with nothing damaged, the slice has no work left, which shows that the rerun
    // repaired both the image and the record.
    const SOrthophotoReport again = Slice(output, 2, 0, 1);
    EXPECT_EQ(again.blocks.size(), 0u);
    EXPECT_EQ(again.blocksReused, blocks);
    ASSERT_TRUE(Finish(output, 2).Complete());
    FastPathTesting::ExpectSameOutputs(Output("whole"), output);
}

// A missing tile image doesn't keep the stitch from starting; it ends incomplete and reports the
// problems. Here a slice finds them and the finish reports them, so they have to travel between
// the two through the folder.
TEST_F(ShardedRun, TheFinishReportsAnOutputMissingATileImageAsTheSingleStitchDoes)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 2, groups);
    std::string tile;
    // The order of a directory listing is unspecified, so which tile is picked may change from run
    // to run. Any will do, because both ways of stitching get the same gap.
    for (const auto& entry : fs::directory_iterator(output + "temp")) {
        if (Contains(entry.path().filename().string(), "-image.png")) {
            tile = entry.path().string();
            break;
        }
    }
    // Without this check a change of the naming of tile images would leave the path empty, and the
    // test would go on with nothing removed.
    ASSERT_FALSE(tile.empty());
    fs::remove(tile);
    // Copied after the image is removed and before anything is stitched: both folders then miss
    // the same tile, and neither holds blocks the other way made. The copy is recursive because
    // the shards' parts lie in subfolders.
    fs::copy(output, Output("single"), fs::copy_options::recursive);
    const SOrthophotoReport single = Stitch(Output("single"), 2);
    ASSERT_TRUE(single.started) << single.notStarted;
    ASSERT_TRUE(Slice(output, 2, 0, 1).started);
    const SOrthophotoReport finished = Finish(output, 2);
    ASSERT_TRUE(finished.started) << finished.notStarted;
    EXPECT_FALSE(finished.Complete());
    // Compares by file name, since the two outputs lie in different folders and their full paths
    // could never match. The order is kept, so both ways must list the problems in the same
    // sequence.
    const auto names = [](const std::vector<DataCompiler::SFileProblem>& problems) {
        std::vector<std::string> found;
        for (const DataCompiler::SFileProblem& problem : problems) {
            found.push_back(fs::path(problem.path).filename().string());
        }
        return found;
    };
    // Two empty lists would be equal too; this makes sure there is a failure to compare.
    ASSERT_FALSE(single.failedOutputs.empty());
    EXPECT_EQ(names(finished.failedOutputs), names(single.failedOutputs));
    EXPECT_EQ(names(finished.skippedFiles), names(single.skippedFiles));
}

// Two levels of locks are at work: slices hold the output folder shared and each block's record
// folder exclusively, while the finish needs the output folder for itself.
TEST_F(ShardedRun, SlicesShareTheFolderEachBlockIsHeldAloneAndTheFinishWaitsForAll)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 2, groups);
    const std::string blockFolder = output + DataCompiler::OutputNames::BlockRecordFolder(0);
    // Made by hand because no slice has run yet and the lock below needs a folder to hold.
    fs::create_directories(blockFolder);
    {
        // Another slice's process: the folder shared, block 0 held.
        std::unique_ptr<Platform::FolderLock> shared;
        // Taken in this process in place of another slice's. A shared hold lets further slices in
        // but keeps out whoever wants the folder alone.
        ASSERT_EQ(Platform::LockFolder(output, Platform::ELockMode::Shared, shared),
                  Platform::ELockResult::Held);
        std::unique_ptr<Platform::FolderLock> block;
        ASSERT_EQ(Platform::LockFolder(blockFolder, Platform::ELockMode::Exclusive, block),
                  Platform::ELockResult::Held);
        // Slice 0 of 2 includes block 0, so it doesn't start at all instead of stitching its other
        // blocks around the held one. Slice 1 has none of the held blocks and runs beside it.
        const SOrthophotoReport busy = Slice(output, 2, 0, 2);
        EXPECT_FALSE(busy.started);
        EXPECT_TRUE(Contains(busy.notStarted, "block 0")) << busy.notStarted;
        EXPECT_TRUE(Slice(output, 2, 1, 2).started);
        // Refused because of the shared hold on the folder, and the message says so; it doesn't
        // get as far as naming slice 0/2 as missing.
        const SOrthophotoReport finish = Finish(output, 2);
        EXPECT_FALSE(finish.started);
        EXPECT_TRUE(Contains(finish.notStarted, "another run")) << finish.notStarted;
    }
    // Both locks were released at the end of the scope above, so the slice that was refused now
    // runs and the finish has all it needs.
    EXPECT_TRUE(Slice(output, 2, 0, 2).started);
    EXPECT_TRUE(Finish(output, 2).Complete());
}

// Faults of a run of three shards, one after the other on the same folder.
TEST_F(ShardedRun, StitchRefusesPartsItCannotUseAndShardsReplaceOnlyTheirOwn)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 3, groups);
    // Which parts the stitch would take, as a submitter waiting for the shards asks it.
    const auto finished = [&] {
        // One entry per shard, in shard order, true where the part can be used. It has to agree
        // with the stitch, or a submitter would go ahead on parts the stitch then refuses.
        return DataCompiler::FinishedOrthophotoShards(Dataset(), output, kResolution, kMaxSize, "png", 3,
                                                      SOrthophotoOptions{});
    };
    const std::vector<bool> onlyShard1Unusable{true, false, true};
    // Expects shard 1 alone to be unusable and no stitch of this folder to have succeeded yet,
    // since it also checks that the outputs don't exist. The text passed in has to follow directly
    // after "shard 1/3 " in the message.
    const auto expectRefused = [&](const std::string& why) {
        EXPECT_EQ(finished(), onlyShard1Unusable) << why;
        // Keeps the temporary files, so that a stitch that went through by mistake wouldn't also
        // take away the parts the next steps work on.
        const SOrthophotoReport report = Stitch(output, 3, false);
        EXPECT_FALSE(report.started);
        EXPECT_TRUE(Contains(report.notStarted, "shard 1/3 " + why)) << report.notStarted;
        // The message has to name the unusable part and leave out the good ones, so that the
        // reader knows exactly which shard to run again.
        EXPECT_FALSE(Contains(report.notStarted, "shard 0/3")) << report.notStarted;
        EXPECT_FALSE(Contains(report.notStarted, "shard 2/3")) << report.notStarted;
        // Nothing written.
        EXPECT_FALSE(fs::exists(output + "report.txt"));
        EXPECT_FALSE(fs::exists(output + "0image.png"));
    };
    const std::string part1 = PartPath(output, 1, 3);
    // Kept in memory for two uses: the damaged parts below are derived from it, and shard 1's
    // rerun has to reproduce it byte for byte.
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
    // A shard at another resolution joins no run of this folder, naming what differs.
    const SOrthophotoReport otherResolution = Shard(output, 1, 3, false, 2 * kResolution);
    EXPECT_FALSE(otherResolution.started);
    EXPECT_TRUE(Contains(otherResolution.notStarted, "resolution 0.25 (this run 0.5)"))
        << otherResolution.notStarted;
    // A part made at another resolution all the same (an older program's): the stitch refuses it.
    std::string otherPart = whole1;
    const std::string resolutionLine = "resolution\t0.25\n";
    // Guards the replace below, which would throw if the line weren't found. It also fixes how the
    // part writes its options: name, tab, value, line end.
    ASSERT_NE(otherPart.find(resolutionLine), std::string::npos);
    // Only this one line changes and the end of the file stays, so the part still reads as whole
    // and is refused for its options alone.
    otherPart.replace(otherPart.find(resolutionLine), resolutionLine.size(), "resolution\t0.5\n");
    TestSupport::WriteFile(part1, otherPart);
    // Here the part's value comes first and the stitch's own in brackets, the other way round from
    // the refused shard above.
    expectRefused("made with other options: resolution 0.5 (this run 0.25)");

    // Shard 1 run again with the run's options replaces its own part only; shard 0, already
    // whole, is skipped, and --force renders it again without touching the others.
    const std::string part0 = TestSupport::ReadFile(PartPath(output, 0, 3));
    const std::string part2 = TestSupport::ReadFile(PartPath(output, 2, 3));
    // The time of the last write is what tells a skipped shard from one rendered again, since both
    // leave the same bytes.
    const fs::file_time_type time0 = fs::last_write_time(PartPath(output, 0, 3));
    // Needs no force: the part lying there was made with another resolution, so it doesn't count
    // as done.
    ASSERT_TRUE(Shard(output, 1, 3).started);
    EXPECT_EQ(finished(), std::vector<bool>(3, true));
    // Rendering the same shard twice gives an identical file, so a part can't hold anything that
    // changes between runs, such as a time or a process number.
    EXPECT_EQ(TestSupport::ReadFile(part1), whole1);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 0, 3)), part0);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 2, 3)), part2);
    const SOrthophotoReport skipped = Shard(output, 0, 3);
    // A skipped shard still reports started: it counts as a success, and only partReused tells
    // that nothing was rendered.
    EXPECT_TRUE(skipped.started && skipped.partReused);
    EXPECT_EQ(fs::last_write_time(PartPath(output, 0, 3)), time0);
    const SOrthophotoReport forced = Shard(output, 0, 3, true);
    EXPECT_TRUE(forced.started && !forced.partReused);
    // A new time with the same contents: the part was really written again, and forcing it changed
    // nothing in the result.
    EXPECT_NE(fs::last_write_time(PartPath(output, 0, 3)), time0);
    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 0, 3)), part0);

    // After all the refusals, the cuts and the reruns, the folder still gives the whole run's
    // outputs, so none of the refused steps left anything behind that counts.
    const SOrthophotoReport stitched = Stitch(output, 3);
    EXPECT_TRUE(stitched.Complete()) << stitched.notStarted;
    ASSERT_TRUE(WholeRun(Output("whole")).Complete());
    FastPathTesting::ExpectSameOutputs(Output("whole"), output);
}

// The output folder may hold a temp/ of the user's own, as a dataset folder used as the output
// does: every kind of run puts its files beside the user's and takes away only its own, while a
// temp/ the run made goes whole, unless kept.
// The plan saved in temp/ is what the stitch holds its own options against: one option swapped in
// it, and the stitch writes nothing and names that option; the plan as saved stitches.
TEST_F(ShardedRun, StitchRefusesASavedPlanWithOneOptionSwappedNamingIt)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 2, groups);
    const std::string planPath =
        output + DataCompiler::OutputNames::kTempFolder + DataCompiler::OutputNames::kRunPlanFile;
    const std::string saved = TestSupport::ReadFile(planPath);
    // Each swap below starts from this parsed copy, so just one option is off at a time and the
    // message can be traced to it.
    const nlohmann::json plan = nlohmann::json::parse(saved);

    // The key in the saved plan, the value put there, and the text the refusal has to contain. The
    // text shows the saved value first and the stitch's own in brackets.
    struct SSwap {
        const char* field;
        nlohmann::json value;
        const char* named;
    };
    // 1 << 30 is the 1073741824 in the tile memory text, set against the default of 0. The tile
    // list is checked only up to the swapped value, because the run's own value depends on the
    // dataset and isn't known here.
    const SSwap swaps[] = {
        {"resolution", 0.5, "resolution 0.5 (this run 0.25)"},
        {"maxImageSize", 80, "size limit 80 (this run 40)"},
        {"imageExtension", "jpg", "extension jpg (this run png)"},
        {"tileMemoryBudget", 1 << 30, "tile memory 1073741824 (this run 0)"},
        {"shards", 3, "shards 3 (this run 2)"},
        {"tileList", "0123456789abcdef", "tile list 0123456789abcdef"},
        // A vertical plan names no view; one that does is another run's.
        {"view", {{"direction", "north"}, {"tilt", 30}}, "view north 30 (this run vertical)"},
    };
    for (const SSwap& swap : swaps) {
        nlohmann::json changed = plan;
        // A key that isn't in the plan would be added, not swapped, and would test nothing; a
        // renamed key is caught here. The view is the exception, because a vertical plan doesn't
        // have it.
        ASSERT_TRUE(changed.contains(swap.field) || std::string(swap.field) == "view") << swap.field;
        changed[swap.field] = swap.value;
        TestSupport::WriteFile(planPath, changed.dump(2));
        // The temporary files are kept, as each round needs the shards' parts and the plan file
        // again.
        const SOrthophotoReport report = Stitch(output, 2, false);
        EXPECT_FALSE(report.started) << swap.field;
        EXPECT_TRUE(Contains(report.notStarted, swap.named)) << report.notStarted;
        EXPECT_FALSE(fs::exists(output + "report.txt")) << swap.field;
    }
    // Puts the original text back, which shows that the refusals came from the plan alone and that
    // the parts are still usable.
    TestSupport::WriteFile(planPath, saved);
    const SOrthophotoReport report = Stitch(output, 2);
    EXPECT_TRUE(report.started) << report.notStarted;
    EXPECT_TRUE(report.Complete());
}

TEST_F(ShardedRun, AUsersTempFolderIsKeptAndTheRunsOwnRemoved)
{
    // The photo has the name of a tile image but lies one folder deeper and isn't an image. A
    // cleanup that went by name through all subfolders would delete it.
    const auto putUsersFiles = [](const std::string& output) {
        fs::create_directories(output + "temp/photos");
        TestSupport::WriteFile(output + "temp/notes.txt", "mine");
        TestSupport::WriteFile(output + "temp/photos/0_0_4_4-image.png", "not a tile");
    };
    // Lists folders as well as files, relative to the given folder and with forward slashes on
    // every platform. Sorted, because the order of a directory listing is unspecified.
    const auto entriesOf = [](const std::string& folder) {
        std::vector<std::string> names;
        for (const auto& entry : fs::recursive_directory_iterator(folder)) {
            names.push_back(fs::relative(entry.path(), folder).generic_string());
        }
        std::sort(names.begin(), names.end());
        return names;
    };
    // Has to stay in sorted order, as it is compared directly with the sorted listing.
    const std::vector<std::string> usersEntries{"notes.txt", "photos", "photos/0_0_4_4-image.png"};
    const auto expectOnlyUsersFiles = [&](const std::string& output) {
        // Works in both directions: nothing of the user's is missing, and nothing of the run's is
        // left.
        EXPECT_EQ(entriesOf(output + "temp"), usersEntries);
        EXPECT_EQ(TestSupport::ReadFile(output + "temp/notes.txt"), "mine");
        EXPECT_EQ(TestSupport::ReadFile(output + "temp/photos/0_0_4_4-image.png"), "not a tile");
        EXPECT_TRUE(fs::exists(output + "report.txt"));
    };

    // The case without a user's folder: the run makes temp/ itself and removes it entirely. Its
    // report also serves as the model for the next case.
    const std::string fresh = Output("fresh");
    ASSERT_TRUE(WholeRun(fresh).Complete());
    EXPECT_FALSE(fs::exists(fresh + "temp"));

    const std::string whole = Output("whole");
    putUsersFiles(whole);
    ASSERT_TRUE(WholeRun(whole).Complete());
    expectOnlyUsersFiles(whole);
    // The user's files must not show up in the report as skipped or failed, although they lie
    // where the run works.
    EXPECT_EQ(TestSupport::ReadFile(whole + "report.txt"), TestSupport::ReadFile(fresh + "report.txt"));

    const std::string sharded = Output("sharded");
    putUsersFiles(sharded);
    std::size_t groups = 0;
    RunShards(sharded, 2, groups);
    ASSERT_TRUE(Stitch(sharded, 2).Complete());
    expectOnlyUsersFiles(sharded);

    // Kept, the tile images stay beside the user's files; a later run removes them with its own.
    const std::string kept = Output("kept");
    putUsersFiles(kept);
    const SOrthophotoReport first = WholeRun(kept, false);
    ASSERT_TRUE(first.Complete());
    // The user's files, the plan and two images per tile.
    EXPECT_EQ(entriesOf(kept + "temp").size(), usersEntries.size() + 1 + 2 * first.tilesRendered);
    // A whole run of another plan takes the place of the first one's tile images.
    const SOrthophotoReport coarser = WholeRunOf(Dataset(), kept, false, 2 * kResolution);
    ASSERT_TRUE(coarser.Complete());
    // Uses the second run's own tile count; images left over from the first under other names
    // would push the number up.
    EXPECT_EQ(entriesOf(kept + "temp").size(), usersEntries.size() + 1 + 2 * coarser.tilesRendered);
    // Back at the first resolution and with removal on, this run has to clear what the kept run
    // before it left, not just what it made itself.
    ASSERT_TRUE(WholeRun(kept).Complete());
    expectOnlyUsersFiles(kept);
    // A temp/ the run made and kept holds its tile images.
    ASSERT_TRUE(WholeRun(fresh, false).Complete());
    EXPECT_GT(entriesOf(fresh + "temp").size(), 2u);
}

// Dataset A split in two into OUT: a shard or stitch of dataset B, or of another shard count, is
// refused naming what differs, and A's stitch takes A's tiles alone.
TEST_F(ShardedRun, AnotherRunsShardsAreNeitherJoinedNorStitched)
{
    const std::string output = Output("out");
    std::size_t groups = 0;
    RunShards(output, 2, groups);
    // The bytes of both parts before any refusal, compared again further down to show that no
    // refused run touched them.
    const std::string parts =
        TestSupport::ReadFile(PartPath(output, 0, 2)) + TestSupport::ReadFile(PartPath(output, 1, 2));

    // Differs in dataset, tile list and shard count at once; the message has to name all three,
    // not stop at the first.
    const SOrthophotoReport otherShard = ShardOf(OtherDataset(), output, 0, 4);
    EXPECT_FALSE(otherShard.started);
    for (const char* difference : {"dataset ", "tile list ", "shards 2 (this run 4)"}) {
        EXPECT_TRUE(Contains(otherShard.notStarted, difference)) << otherShard.notStarted;
    }
    // The refusal comes before the shard makes its folder, so a run that doesn't belong here
    // leaves no trace.
    EXPECT_FALSE(fs::exists(output + DataCompiler::OutputNames::ShardFolder(0, 4)));

    // The braces run the three calls from left to right, and the checks below pick the reports by
    // position: another dataset, another shard count, a whole run.
    const std::vector<SOrthophotoReport> refused{StitchOf(OtherDataset(), output, 2), Stitch(output, 3),
                                                 WholeRunOf(OtherDataset(), output)};
    for (const SOrthophotoReport& report : refused) {
        EXPECT_FALSE(report.started);
        EXPECT_TRUE(Contains(report.notStarted, "another run")) << report.notStarted;
        EXPECT_FALSE(fs::exists(output + "report.txt"));
    }
    EXPECT_TRUE(Contains(refused[0].notStarted, "dataset ")) << refused[0].notStarted;
    EXPECT_TRUE(Contains(refused[1].notStarted, "shards 2 (this run 3)")) << refused[1].notStarted;
    EXPECT_TRUE(Contains(refused[2].notStarted, "shards 2 (this run none, a whole run)"))
        << refused[2].notStarted;

    // The dataset's tiles changed since the shards ran: its stitch is refused too.
    fs::create_directory(Dataset() + "Data/Tile_added");
    const SOrthophotoReport changed = Stitch(output, 2);
    EXPECT_FALSE(changed.started);
    EXPECT_TRUE(Contains(changed.notStarted, "tile list ")) << changed.notStarted;
    // Works because the folder is still empty. The tile list is then the old one again, and the
    // stitch further down is accepted.
    fs::remove(Dataset() + "Data/Tile_added");

    EXPECT_EQ(TestSupport::ReadFile(PartPath(output, 0, 2)) + TestSupport::ReadFile(PartPath(output, 1, 2)),
              parts);
    ASSERT_TRUE(Stitch(output, 2).Complete());
    ASSERT_TRUE(WholeRun(Output("whole")).Complete());
    FastPathTesting::ExpectSameOutputs(Output("whole"), output);
}

// Shards are dealt by the scene files a tile's folder tree holds, whether the folder, its files or
// its subfolders are links; a loop of links is listed once.
TEST_F(ShardedRun, LinkedTilesWeighWhatTheirLinksReach)
{
    const std::string tiles = Dataset() + "Data/";
    // Mirrors the dataset's tile folders, but with links in place of the real entries, so each
    // tile can be weighed both ways under the same name.
    const std::string linked = m_folder.Prefix() + "linked/Data/";
    // Three more scene files, reached through a folder link.
    const std::string more = m_folder.Prefix() + "more/";
    fs::create_directories(linked);
    fs::create_directories(more);
    std::vector<std::string> names = DataCompiler::ListTileFolders(tiles);
    // Sorted so that the tile linked as a whole folder is the same one on every machine.
    std::sort(names.begin(), names.end());
    // The first tile tests a link to the folder, the others test links inside it; with one tile
    // the second half would never run.
    ASSERT_GE(names.size(), 2u);
    for (const char* name : {"a.osgb", "b.osgb", "c.osgb"}) {
        // Copies of a real root file under three new names, so they count as scene files and add
        // exactly three to a tile's weight.
        fs::copy_file(DataCompiler::TileRootFile(tiles, names[0]), more + name);
    }
    for (std::size_t i = 0; i < names.size(); ++i) {
        SCOPED_TRACE(names[i]);
        // Made absolute because a link with a relative target is resolved from the folder the link
        // lies in, not from the working folder.
        const fs::path original = fs::absolute(tiles + names[i]);
        const std::size_t weight = DataCompiler::TileWeight(tiles, names[i]);
        // A tile holds a root and its leaves. A weight of 1 could also come from a count that
        // never looked past the folder's top, and the comparisons below would prove little.
        EXPECT_GT(weight, 1u);
        if (i == 0) {
            fs::create_directory_symlink(original, linked + names[i]);
            EXPECT_EQ(DataCompiler::TileWeight(linked, names[i]), weight);
            continue;
        }
        fs::create_directory(linked + names[i]);
        // Each entry becomes a link of its own, files and subfolders alike, so the weight has to
        // be found through both kinds.
        for (const auto& entry : fs::directory_iterator(original)) {
            fs::create_symlink(entry.path(), linked + names[i] + "/" + entry.path().filename().string());
        }
        fs::create_directory_symlink(fs::absolute(more), linked + names[i] + "/more");
        // Points at the folder it lies in. Followed without a check it would never end, and
        // counted twice it would give more than weight + 3.
        fs::create_directory_symlink(".", linked + names[i] + "/loop");
        EXPECT_EQ(DataCompiler::TileWeight(linked, names[i]), weight + 3);
    }
}

// Shards of one run share the folder; a whole run or a stitch holds it alone, and a shard
// holds its own part alone.
TEST_F(ShardedRun, ShardsShareTheFolderAndEachHoldsItsPartAlone)
{
    const std::string output = Output("out");
    // Made in advance so that there is a folder to lock for shard 1, which hasn't run.
    fs::create_directories(output + DataCompiler::OutputNames::ShardFolder(1, 2));
    {
        std::unique_ptr<Platform::FolderLock> shared;
        ASSERT_EQ(Platform::LockFolder(output, Platform::ELockMode::Shared, shared),
                  Platform::ELockResult::Held);
        EXPECT_TRUE(Shard(output, 0, 2).started);
        // Shard 1's part is missing as well, but the message speaks of another run: the lock is
        // tried before the parts are looked at.
        const SOrthophotoReport stitch = Stitch(output, 2);
        EXPECT_FALSE(stitch.started);
        EXPECT_TRUE(Contains(stitch.notStarted, "another run")) << stitch.notStarted;
        EXPECT_FALSE(WholeRun(output).started);

        std::unique_ptr<Platform::FolderLock> part;
        // Shard 0 ran under the same shared lock a moment ago, so the refusal that follows is due
        // to this lock on the part alone.
        ASSERT_EQ(Platform::LockFolder(output + DataCompiler::OutputNames::ShardFolder(1, 2),
                                       Platform::ELockMode::Exclusive, part),
                  Platform::ELockResult::Held);
        const SOrthophotoReport busy = Shard(output, 1, 2);
        EXPECT_FALSE(busy.started);
        EXPECT_TRUE(Contains(busy.notStarted, "shard 1/2")) << busy.notStarted;
    }
    std::unique_ptr<Platform::FolderLock> exclusive;
    // Can be taken only because the shared hold ended with the scope above. With the folder held
    // alone, shard 1 is kept out although its own part is free again.
    ASSERT_EQ(Platform::LockFolder(output, Platform::ELockMode::Exclusive, exclusive),
              Platform::ELockResult::Held);
    EXPECT_FALSE(Shard(output, 1, 2).started);
}

// A plan saved for a run's processes reads back with every setting it was given, and a folder
// holding another run's plan is refused, naming what differs.
TEST_F(ShardedRun, ASavedPlanReadsBackWithEverySettingAndAnotherRunsIsRefused)
{
    // Sets the fields one by one so that a setting lost in saving or reading shows up below. A
    // setting added to the plan needs a line here and one among the comparisons.
    DataCompiler::SOrthophotoPlan plan;
    plan.dataFolder = Dataset();
    plan.outputFolder = Output("out");
    plan.resolution = 0.25;
    plan.maxImageSize = 77;
    plan.imageExtension = "jpg";
    plan.removeTemporary = false;
    plan.shards = 3;
    DataCompiler::SOrthophotoOptions& options = plan.options;
    options.writeGeoTiff = true;
    options.writeMosaic = true;
    options.straightforward = true;
    options.pngCompression = DataCompiler::EPngCompression::OneCoreZlib;
    // 5 << 20 is 5242880 bytes and the scene budget below is 7340032; they differ so that the two
    // can't be swapped unnoticed.
    options.tileMemoryBudget = 5u << 20;
    options.uncheckedReads = true;
    options.sceneMemoryBudget = 7u << 20;
    options.threads = 3;
    options.geoTiffCreationOptions = {"COMPRESS=ZSTD", "LEVEL=9"};
    options.view.direction = DataCompiler::EViewDirection::East;
    options.view.tiltDegrees = 30.0;
    options.view.hasReferenceHeight = true;
    // Negative and with a fraction, so both the sign and the decimals have to survive the file.
    options.view.referenceHeight = -2.5;
    plan.hostSettings = {"--config", "GDAL_CACHEMAX", "64"};
    std::string problem;
    ASSERT_TRUE(DataCompiler::SaveOrthophotoPlan(plan, problem)) << problem;

    DataCompiler::SOrthophotoPlan read;
    ASSERT_TRUE(
        DataCompiler::ReadOrthophotoPlan(DataCompiler::OrthophotoPlanFile(plan.outputFolder), read, problem))
        << problem;
    // Saved as absolute paths, so that a process started in another working folder still finds the
    // same dataset and output.
    EXPECT_EQ(read.dataFolder, fs::absolute(plan.dataFolder).string());
    EXPECT_EQ(read.outputFolder, fs::absolute(plan.outputFolder).string());
    EXPECT_EQ(read.resolution, plan.resolution);
    EXPECT_EQ(read.maxImageSize, plan.maxImageSize);
    EXPECT_EQ(read.imageExtension, plan.imageExtension);
    EXPECT_EQ(read.removeTemporary, plan.removeTemporary);
    EXPECT_EQ(read.shards, plan.shards);
    const DataCompiler::SOrthophotoOptions& got = read.options;
    EXPECT_EQ(got.writeGeoTiff, options.writeGeoTiff);
    EXPECT_EQ(got.writeMosaic, options.writeMosaic);
    EXPECT_EQ(got.straightforward, options.straightforward);
    EXPECT_EQ(got.pngCompression, options.pngCompression);
    EXPECT_EQ(got.tileMemoryBudget, options.tileMemoryBudget);
    EXPECT_EQ(got.uncheckedReads, options.uncheckedReads);
    EXPECT_EQ(got.sceneMemoryBudget, options.sceneMemoryBudget);
    EXPECT_EQ(got.threads, options.threads);
    EXPECT_EQ(got.geoTiffCreationOptions, options.geoTiffCreationOptions);
    EXPECT_EQ(got.view.direction, options.view.direction);
    EXPECT_EQ(got.view.tiltDegrees, options.view.tiltDegrees);
    EXPECT_EQ(got.view.hasReferenceHeight, options.view.hasReferenceHeight);
    EXPECT_EQ(got.view.referenceHeight, options.view.referenceHeight);
    EXPECT_EQ(read.hostSettings, plan.hostSettings);

    // The same run saved again takes its new settings; another run's is refused.
    plan.options.threads = 5;
    ASSERT_TRUE(DataCompiler::SaveOrthophotoPlan(plan, problem)) << problem;
    ASSERT_TRUE(
        DataCompiler::ReadOrthophotoPlan(DataCompiler::OrthophotoPlanFile(plan.outputFolder), read, problem));
    EXPECT_EQ(read.options.threads, 5u);
    DataCompiler::SOrthophotoPlan other = plan;
    // The resolution does belong to what makes a run, so this plan is refused. The folder's value
    // comes first in the message, as with a refused shard.
    other.resolution = 0.5;
    EXPECT_FALSE(DataCompiler::SaveOrthophotoPlan(other, problem));
    EXPECT_TRUE(Contains(problem, "resolution 0.25 (this run 0.5)")) << problem;
    // A plan that isn't there is an ordinary false, not an exception.
    EXPECT_FALSE(DataCompiler::ReadOrthophotoPlan(Output("out") + "no-plan.json", read, problem));
}

// Tasks given only the plan's path run with the plan's settings, the same outputs as a run in one
// process with them, and refuse settings of their own.
TEST_F(ShardedRun, ToolTasksGivenThePlanRunWithItsSettingsAndNoneOfTheirOwn)
{
    // The same settings appear twice in this test, here as arguments and below as plan fields. The
    // comparison at the end holds only while the two lists agree.
    const std::vector<std::string> settings{"--resolution",      "0.25", "--max-size", "40", "--geotiff",
                                            "--png-compression", "fast"};
    std::vector<std::string> local{"ortho", Dataset(), Output("local")};
    local.insert(local.end(), settings.begin(), settings.end());
    const TestSupport::ToolResult localRun = TestSupport::RunTool(local);
    ASSERT_EQ(localRun.exitCode, 0) << localRun.err;

    DataCompiler::SOrthophotoPlan plan;
    plan.dataFolder = Dataset();
    plan.outputFolder = Output("tasks");
    plan.resolution = 0.25;
    plan.maxImageSize = 40;
    plan.imageExtension = "png";
    plan.shards = 2;
    plan.options.writeGeoTiff = true;
    plan.options.pngCompression = DataCompiler::EPngCompression::Fast;
    std::string problem;
    // Saved by the test in place of a submitting process; the tasks below get nothing but the path
    // of this file.
    ASSERT_TRUE(DataCompiler::SaveOrthophotoPlan(plan, problem)) << problem;
    const std::string planFile = DataCompiler::OrthophotoPlanFile(plan.outputFolder);

    struct SRefusal {
        std::vector<std::string> arguments;
        int exitCode;
        const char* says;
    };
    // Exit code 2 stands for arguments that don't fit together, 1 for a plan that can't be found.
    // The third and fourth rows show that the shard count given must match the plan's 2, and the
    // last that without a plan both folders are needed.
    const SRefusal refusals[] = {
        {{"--plan", planFile, "--shard", "0/2", "--resolution", "1"}, 2, "not --resolution"},
        {{"--plan", planFile, "--shard", "0/2", Dataset(), Output("elsewhere")}, 2, "not DATASET, OUTPUT"},
        {{"--plan", planFile, "--shard", "0/3"}, 2, "a run of 2 shards"},
        {{"--plan", planFile, "--stitch", "3"}, 2, "a run of 2 shards"},
        {{"--plan", Output("tasks") + "none.json", "--stitch", "2"}, 1, "no run plan"},
        {{"--shard", "0/2"}, 2, "DATASET and OUTPUT are required"},
    };
    for (const SRefusal& refusal : refusals) {
        std::vector<std::string> arguments{"ortho"};
        arguments.insert(arguments.end(), refusal.arguments.begin(), refusal.arguments.end());
        const TestSupport::ToolResult result = TestSupport::RunTool(arguments);
        EXPECT_EQ(result.exitCode, refusal.exitCode) << refusal.says << "\n" << result.err;
        EXPECT_TRUE(Contains(result.err, refusal.says)) << result.err;
    }
    // The refused task named this folder as its output; the refusal has to come before anything is
    // made there.
    EXPECT_FALSE(fs::exists(Output("elsewhere")));

    // Order matters: both shards have to be done before the stitch. Only the first entry spells
    // out its type, and the compiler takes the type of the list from it.
    for (const std::vector<std::string>& task :
         {std::vector<std::string>{"--shard", "0/2"}, {"--shard", "1/2"}, {"--stitch", "2"}}) {
        std::vector<std::string> arguments{"ortho", "--plan", planFile};
        arguments.insert(arguments.end(), task.begin(), task.end());
        const TestSupport::ToolResult result = TestSupport::RunTool(arguments);
        ASSERT_EQ(result.exitCode, 0) << task.front() << "\n" << result.err;
    }
    FastPathTesting::ExpectSameOutputs(Output("local"), Output("tasks"));
}

// An oblique view split across shards on a named plane, then stitched, is the view one process
// makes on that plane, its map page's data included.
TEST_F(ShardedRun, AnObliqueViewOfShardsIsTheViewOfOneProcess)
{
    // The reference height is given outright, so that the whole run and each shard, every one a
    // process of its own, work on the same plane.
    const std::vector<std::string> view{"--resolution", "0.25",  "--max-size",         "40",
                                        "--oblique",    "north", "--reference-height", "0"};
    // Adds the shared view arguments to each call, so the whole run and the tasks can differ only
    // in the task itself. An empty task makes a whole run.
    const auto run = [&](const std::string& output, std::vector<std::string> task) {
        std::vector<std::string> arguments{"ortho", Dataset(), output};
        arguments.insert(arguments.end(), view.begin(), view.end());
        arguments.insert(arguments.end(), task.begin(), task.end());
        const TestSupport::ToolResult result = TestSupport::RunTool(arguments);
        EXPECT_EQ(result.exitCode, 0) << result.err;
    };
    run(Output("whole"), {});
    for (const std::vector<std::string>& task :
         {std::vector<std::string>{"--shard", "0/2"}, {"--shard", "1/2"}, {"--stitch", "2"}}) {
        run(Output("shards"), task);
    }
    // Makes sure the height data is there in the first place; if both runs left it out, the
    // comparison alone would still pass.
    ASSERT_TRUE(fs::exists(Output("whole") + "north/0height.tif"));
    FastPathTesting::ExpectSameOutputs(Output("whole") + "north", Output("shards") + "north");
}

// Every shard works out the deal for itself, with no word from the others. The result must
// therefore depend on names and weights alone and not on the order in which a file system lists
// the folders.
TEST(ShardDeal, EveryTileLandsInExactlyOneShardWhateverTheListingOrder)
{
    std::vector<std::string> names;
    std::vector<std::size_t> weights;
    for (int i = 0; i < 23; ++i) {
        names.push_back("Tile_" + std::to_string(i));
        // Gives 0, 4, 8, 1, 5, 9, 2 and so on: each weight from 0 to 10 turns up, with 0 at tiles
        // 0, 11 and 22. The many equal weights also put the breaking of ties to the test.
        weights.push_back(static_cast<std::size_t>((i * 37) % 11));  // zeros among them
    }
    std::vector<std::size_t> reversedOrder(names.size());
    // Filling from the back gives 22, 21, down to 0, so the names and their weights are reversed
    // together and stay paired.
    std::iota(reversedOrder.rbegin(), reversedOrder.rend(), std::size_t{0});
    std::vector<std::string> reversedNames;
    std::vector<std::size_t> reversedWeights;
    for (const std::size_t i : reversedOrder) {
        reversedNames.push_back(names[i]);
        reversedWeights.push_back(weights[i]);
    }
    // One shard takes everything, four share it, and 30 are more than the 23 tiles, so some get
    // none.
    for (const std::size_t shards : {std::size_t{1}, std::size_t{4}, std::size_t{30}}) {
        SCOPED_TRACE(shards);
        std::vector<std::string> all;
        std::size_t lightest = SIZE_MAX;
        std::size_t heaviest = 0;
        for (std::size_t k = 0; k < shards; ++k) {
            const std::vector<std::string> mine = DataCompiler::TileFoldersOfShard(names, weights, k, shards);
            // Compares the lists as they are, so the order within a shard must not depend on the
            // listing either.
            EXPECT_EQ(mine, DataCompiler::TileFoldersOfShard(reversedNames, reversedWeights, k, shards));
            all.insert(all.end(), mine.begin(), mine.end());
            std::size_t load = 0;
            for (const std::string& name : mine) {
                const auto at = std::find(names.begin(), names.end(), name) - names.begin();
                // Looked up by name, because the shard returns names only. A weight of 0 counts as
                // 1, so that tiles without scene files are spread out too instead of all being
                // free.
                load += std::max<std::size_t>(1, weights[static_cast<std::size_t>(at)]);
            }
            lightest = std::min(lightest, load);
            heaviest = std::max(heaviest, load);
        }
        std::sort(all.begin(), all.end());
        std::vector<std::string> sorted = names;
        std::sort(sorted.begin(), sorted.end());
        // Equal after sorting means that no tile is missing and none is dealt twice; either would
        // change the list's length or its entries.
        EXPECT_EQ(all, sorted);
        // Heaviest first to the lightest shard: no shard passes another by more than one tile's weight.
        if (shards <= names.size()) {
            // 10 is the largest weight above. A shard gets a tile only while it is the lightest,
            // so right after that it leads the lightest by no more than this tile's weight.
            EXPECT_LE(heaviest - lightest, 10u);
        }
    }
}

// Slices must be ranges without gaps or overlaps, and they are balanced by pixels, not by the
// number of blocks.
TEST(BlockSlices, EveryBlockLandsInOneSliceOfConsecutiveBlocksOfAboutEqualPixels)
{
    // Blocks of 1, 4, 1, 1, 9 and 0 (no frame) pixel units at resolution 1.
    const DataCompiler::BlockBoxes boxes = {
        osg::BoundingBox(0, 0, 0, 10, 10, 0), osg::BoundingBox(0, 0, 0, 20, 20, 0),
        osg::BoundingBox(0, 0, 0, 10, 10, 0), osg::BoundingBox(0, 0, 0, 10, 10, 0),
        osg::BoundingBox(0, 0, 0, 30, 30, 0), osg::BoundingBox()};
    // The blocks add up to 16 units. Two slices get 7 and 9; three get 5, 2 and 9, since the block
    // of 9 can't be split. With eight, slices 4 and 6 stay empty beside the large block, and the
    // block without a frame still goes to the last.
    const struct {
        std::size_t slices;
        std::vector<std::pair<std::size_t, std::size_t>> expected;
    } cases[] = {{1, {{0, 6}}},
                 {2, {{0, 4}, {4, 6}}},
                 {3, {{0, 2}, {2, 4}, {4, 6}}},
                 {8, {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {0, 0}, {4, 5}, {0, 0}, {5, 6}}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slices);
        // The first block no slice has taken yet. Each range that isn't empty has to begin exactly
        // here, which rules out gaps and overlaps at once.
        std::size_t next = 0;
        for (std::size_t k = 0; k < c.slices; ++k) {
            const auto range = DataCompiler::BlocksOfSlice(boxes, 1.0, k, c.slices);
            EXPECT_EQ(range, c.expected[k]) << k;
            // An empty slice is {0, 0} wherever it stands, so its start says nothing about the
            // order and isn't checked.
            if (range.first < range.second) {
                EXPECT_EQ(range.first, next) << k;
                next = range.second;
            }
        }
        EXPECT_EQ(next, boxes.size());
    }
    // Slice 3 of 3 is one past the last; it gets the empty range.
    EXPECT_EQ(DataCompiler::BlocksOfSlice(boxes, 1.0, 3, 3), (std::pair<std::size_t, std::size_t>{0, 0}));
}

TEST(TileIndexPart, ReadsBackWhatWasWrittenAndOnlyAWholePartIsFinished)
{
    TestSupport::TempDir dir;
    DataCompiler::TileIndexPart part;
    // The tab in the path is also the character that separates a part's fields, so it has to be
    // escaped. 0.1 has no exact binary form, which tests whether the written digits give an equal
    // value back.
    part.options = DataCompiler::RunOptions{
        "/data/set\twith tab", "3:00ff00ff00ff00ff", 0.1, 8000, "png", 1u << 30, 7, {}};
    part.shard = 3;
    part.groups = 5;
    part.tilesRendered = 3;
    // A negative coordinate, since tiles may lie on either side of the origin.
    part.index["temp/-1_20_50_50"] = DataCompiler::TileRect{-1, 20, 50, 50};
    part.index["temp/3_4_5_6"] = DataCompiler::TileRect{3, 4, 5, 6};
    // A backslash and a line break inside the texts: unescaped, the one could be read as an escape
    // and the other would end the line early.
    part.skippedTiles.push_back(
        DataCompiler::SSkippedTile{"a\\b", DataCompiler::ETileSkip::OverBudget, "too big\nreally"});
    part.failedOutputs.push_back(DataCompiler::SFileProblem{"out/temp/x-image.png", "disk full"});
    part.skippedFiles.push_back(DataCompiler::SFileProblem{"Data/T/t\tleaf.osgb", "cannot be read"});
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
    ASSERT_EQ(read.skippedFiles.size(), 1u);
    EXPECT_EQ(read.skippedFiles[0].path, "Data/T/t\tleaf.osgb");
    EXPECT_EQ(read.skippedFiles[0].reason, "cannot be read");

    // Cut at any byte short of its last line end, the part is never taken as finished.
    const std::string whole = TestSupport::ReadFile(path);
    // The longest cut leaves off the last line end and the character before it. A file short of
    // the line end alone isn't reached by this loop; the stitch test above covers that with its
    // cut at size - 1.
    for (std::size_t cut = 0; cut + 1 < whole.size(); ++cut) {
        TestSupport::WriteFile(path, whole.substr(0, cut));
        // New for each cut, so that a finished flag from an earlier round can't carry over.
        DataCompiler::TileIndexPart cutShort;
        // The return value is left alone on purpose: a cut part may fail to read or may read as
        // unfinished. What counts is that it never claims to be finished.
        DataCompiler::ReadTileIndexPart(path, cutShort, problem);
        EXPECT_FALSE(cutShort.finished) << cut;
    }
}

// An oblique part reads back with its view, and a part of another view is another run's; a
// vertical part has no view line at all, as parts had before there were other views.
TEST(TileIndexPart, CarriesItsViewAndAnotherViewIsAnotherRun)
{
    using DataCompiler::EViewDirection;
    using DataCompiler::SOrthophotoView;
    TestSupport::TempDir dir;
    const DataCompiler::RunOptions vertical{"/data", "1:00", 0.5, 4000, "png", 0, 0, {}};
    struct SCase {
        SOrthophotoView view;
        const char* line;  // the part's view line; empty for none
        const char* named;
    };
    // The vertical case carries a tilt and a reference height that must have no effect: no line,
    // no difference. North has no reference height, so its line ends after the tilt; West has one,
    // which adds a fourth field, -3.25.
    const SCase cases[] = {
        {{EViewDirection::Vertical, 30.0, true, 7.0}, "", ""},
        {{EViewDirection::North, 30.0, false, 0.0}, "view\tnorth\t30\n", "view north 30 (this run vertical)"},
        {{EViewDirection::West, 12.5, true, -3.25},
         "view\twest\t12.5\t-3.25\n",
         "view west 12.5 -3.25 (this run vertical)"},
    };
    for (const SCase& c : cases) {
        DataCompiler::TileIndexPart part;
        part.options = vertical;
        part.options.view = c.view;
        part.finished = true;
        const std::string path = dir.Prefix() + "part.txt";
        ASSERT_TRUE(DataCompiler::WriteTileIndexPart(part, path));
        const std::string text = TestSupport::ReadFile(path);
        // The first "view" in the file has to be the start of the expected line. An empty search
        // text would be found at position 0, so for the vertical case the test asks for npos
        // instead. The path and the other options must not contain the word.
        EXPECT_EQ(text.find("view"), *c.line ? text.find(c.line) : std::string::npos) << c.line;

        DataCompiler::TileIndexPart read;
        std::string problem;
        ASSERT_TRUE(DataCompiler::ReadTileIndexPart(path, read, problem)) << problem;
        EXPECT_TRUE(read.options == part.options) << c.line;
        // Equal to the plain vertical options only in the first case, although its tilt and height
        // differ from theirs.
        EXPECT_EQ(read.options == vertical, *c.line == '\0') << c.line;
        // No difference gives an empty description, so the text and the comparison agree on what
        // counts as the same run.
        EXPECT_EQ(DataCompiler::DescribeDifferences(read.options, vertical), c.named);
    }
    DataCompiler::RunOptions tilted = vertical;
    tilted.view = {EViewDirection::North, 30.0, false, 0.0};
    DataCompiler::RunOptions steeper = tilted;
    // The same direction at another tilt is another picture, so its parts can't be mixed with the
    // first one's.
    steeper.view.tiltDegrees = 45.0;
    EXPECT_FALSE(tilted == steeper);
    DataCompiler::RunOptions placed = tilted;
    // Only the flag changes, the height stays 0.0: a plane set at 0 is not the same as no plane
    // set.
    placed.view.hasReferenceHeight = true;
    EXPECT_FALSE(tilted == placed);
}

}  // namespace
