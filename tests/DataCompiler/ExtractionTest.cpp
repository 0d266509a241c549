/*
 * Runs dataset extraction and recursive folder copying on small trees built in temporary folders
 * and compares what arrives with what was there. A fixture lays out four tiles and some odd
 * entries; a test passes a callback that takes the place of the preview, receives the root files
 * and returns the selection box. That box decides which tiles are copied, and the tests check both
 * the returned report and the target on disk. Snapshots turn a folder into a map, so two trees
 * compare in one step; a snapshot of a source must be taken before the call that might change it.
 */
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <limits>
#include <map>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "DataCompiler/Extraction/Extraction.h"
#include "Scene/SceneText.h"
#include "support/TestSupport.h"

namespace fs = std::filesystem;

namespace {

// A sloping quad whose bounds are exactly `box`.
osg::ref_ptr<osg::Geode> SurfaceSpanning(const osg::BoundingBox& box)
{
    // Height follows x alone: the left edge lies at zMin and the right edge at zMax, so the four
    // corners together reach all six bounds. A level quad would lose one of the two heights.
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    vertices->push_back({box.xMin(), box.yMin(), box.zMin()});
    vertices->push_back({box.xMax(), box.yMin(), box.zMax()});
    vertices->push_back({box.xMin(), box.yMax(), box.zMin()});
    vertices->push_back({box.xMax(), box.yMax(), box.zMax()});
    osg::ref_ptr<osg::Geometry> quad = new osg::Geometry;
    quad->setVertexArray(vertices);
    // The corners zigzag left, right, left, right, so the strip's triangles 0-1-2 and 1-2-3 cover
    // the quad. Listing them around the outline would leave part of it uncovered.
    quad->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLE_STRIP, 0, 4));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(quad);
    return geode;
}

// A tile as datasets hold them: a paged root file linking to a finer file one folder down,
// a side file and an empty folder, all of which a copy must carry.
void WriteTile(const fs::path& dataFolder, const std::string& name, const osg::BoundingBox& box)
{
    // A failed ASSERT leaves this helper but not its caller, and the helper has to return void for
    // it to compile. When SetUp is the caller, the fatal failure still keeps GoogleTest from
    // running the test body.
    const fs::path tile = dataFolder / name;
    fs::create_directories(tile / "L1");
    fs::create_directories(tile / "empty");
    ASSERT_TRUE(osgDB::writeNodeFile(*SurfaceSpanning(box), (tile / "L1" / (name + "_L1.osgb")).string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    // Child 0 is stored within the root file, while child 1 is there as a relative name, so a copy
    // without the L1 folder would hold a broken link.
    root->addChild(SurfaceSpanning(box), 0.0f, 100.0f);
    root->setFileName(1, "L1/" + name + "_L1.osgb");
    root->setRange(1, 100.0f, FLT_MAX);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (tile / (name + ".osgb")).string()));
    TestSupport::WriteFile(tile / "notes.txt", "tile " + name);
}

// Every entry below `folder` by relative path: a file's content, or "<folder>".
std::map<std::string, std::string> TreeOf(const fs::path& folder)
{
    // Directory iteration has no fixed order; map keys make two snapshots equal whenever paths and
    // contents agree.
    std::map<std::string, std::string> tree;
    // The iterator does not descend into linked folders, yet `is_directory` follows links, so a
    // link to a folder is recorded like a folder without contents. Telling the two apart takes
    // `symlink_status`.
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        const std::string relative = fs::relative(entry.path(), folder).string();
        tree[relative] = entry.is_directory() ? "<folder>" : TestSupport::ReadFile(entry.path());
    }
    return tree;
}

// Lists the direct entries by name, plain files included, in sorted order. A missing folder gives
// an empty list, so a test that expects no tiles passes whether or not the Data folder was
// created.
std::vector<std::string> FoldersIn(const fs::path& folder)
{
    std::vector<std::string> names;
    if (fs::is_directory(folder)) {
        for (const fs::directory_entry& entry : fs::directory_iterator(folder)) {
            names.push_back(entry.path().filename().string());
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Works on its own copy, so a report's list keeps its order. The tests use it where the order of
// tiles or files is not part of what they check.
std::vector<std::string> Sorted(std::vector<std::string> names)
{
    std::sort(names.begin(), names.end());
    return names;
}

// Takes the minimum corner first, then the maximum corner.
osg::BoundingBox Box(float x0, float y0, float z0, float x1, float y1, float z1)
{
    return osg::BoundingBox(x0, y0, z0, x1, y1, z1);
}

// Builds the callback that extraction calls with the root files: it stores the list in `shown`, if
// given, and answers with `box`. The box is captured by value but `shown` as a bare pointer, so
// the vector must outlive the extraction call.
DataCompiler::SelectBoxFn Select(const osg::BoundingBox& box, std::vector<std::string>* shown = nullptr)
{
    return [box, shown](std::vector<std::string> files) {
        if (shown != nullptr) {
            *shown = files;
        }
        return box;
    };
}

// Four tiles: A and B share the face x = 10, D touches B at x = 20, C lies 15 units above
// them; the data folder also holds a plain file and a folder without a root file.
class ExtractionDataset : public testing::Test {
protected:
    void SetUp() override
    {
        // The trailing slash matters, since names such as `Data/` are appended to this string
        // directly.
        source = root.Prefix() + "source/";
        const fs::path data = fs::path(source) / "Data";
        WriteTile(data, "A", Box(0, 0, 0, 10, 10, 5));
        WriteTile(data, "B", Box(10, 0, 0, 20, 10, 5));
        WriteTile(data, "C", Box(0, 10, 20, 10, 20, 25));
        WriteTile(data, "D", Box(20, 0, 0, 30, 10, 5));
        // Neither this folder nor the text file below counts as a tile, even for a box around
        // everything, yet both turn up in the list handed to the preview.
        fs::create_directories(data / "NoRoot" / "inner");
        TestSupport::WriteFile(data / "readme.txt", "not a tile");
        TestSupport::WriteFile(fs::path(source) / "metadata.xml", "<ModelMetadata/>");
    }

    // `tiles` must be sorted, because it is compared with the sorted listing of the target's Data
    // folder; that comparison also catches tiles that should not be there. The trees must match
    // exactly, so it does not suit a target tile that holds extra files.
    void ExpectTilesCopied(const std::string& target, const std::vector<std::string>& tiles)
    {
        EXPECT_EQ(FoldersIn(fs::path(target) / "Data"), tiles);
        for (const std::string& tile : tiles) {
            EXPECT_EQ(TreeOf(fs::path(target) / "Data" / tile), TreeOf(fs::path(source) / "Data" / tile))
                << "tile " << tile;
        }
    }

    TestSupport::TempDir root;
    std::string source;
};

// `name` becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. `copied` has to be in sorted order.
struct SelectionCase {
    const char* name;
    osg::BoundingBox box;
    std::vector<std::string> copied;
};

// Builds the whole dataset anew for each box, so the cases cannot affect one another.
class ExtractionSelection : public ExtractionDataset, public testing::WithParamInterface<SelectionCase> {};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failures, where it would otherwise dump the struct's bytes.
void PrintTo(const SelectionCase& selection, std::ostream* out) { *out << selection.name; }

TEST_P(ExtractionSelection, CopiesExactlyTheTilesMeetingTheBox)
{
    const std::string target = root.Prefix() + "target/";
    std::vector<std::string> shown;
    const DataCompiler::SExtractionReport report =
        DataCompiler::ExtractTiles(source, target, Select(GetParam().box, &shown));

    EXPECT_EQ(Sorted(report.copiedTiles), GetParam().copied);
    ExpectTilesCopied(target, GetParam().copied);
    // The description is expected in the cases with no selected tile as well.
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "metadata.xml"), "<ModelMetadata/>");
    // Every listed entry is shown as its root file, plain files and rootless folders too.
    const std::string data = source + "Data/";
    EXPECT_EQ(Sorted(shown), (std::vector<std::string>{
                                 data + "A/A.osgb", data + "B/B.osgb", data + "C/C.osgb", data + "D/D.osgb",
                                 data + "NoRoot/NoRoot.osgb", data + "readme.txt/readme.txt.osgb"}));
}

// Boxes are closed on both sides, so equal bounds meet. With x from 20 to 25, B (10 to 20) and D
// (20 to 30) are taken and A (0 to 10) is not; starting at 30.001 misses D. All three axes must
// meet: the box reaching y 18 overlaps C in x and y, but its z ends at 4 while C starts at 20. A
// default box has its minimum above its maximum, so it meets no tile.
const SelectionCase kSelections[] = {
    {"InsideOneTile", Box(2, 2, 1, 8, 8, 4), {"A"}},
    {"TouchingFacesCount", Box(20, 2, 1, 25, 8, 4), {"B", "D"}},
    {"FlatBoxOnSharedFace", Box(10, 2, 1, 10, 8, 4), {"A", "B"}},
    {"TileAboveHeightRangeIsLeftOut", Box(2, 8, 1, 8, 18, 4), {"A"}},
    {"TouchingCornerCounts", Box(30, 10, 5, 40, 40, 40), {"D"}},
    {"JustMissingIsLeftOut", Box(30.001f, 2, 1, 40, 8, 4), {}},
    {"EverythingSelected", Box(-1, -1, -1, 31, 21, 26), {"A", "B", "C", "D"}},
    {"EmptyBoxMeetsNothing", osg::BoundingBox(), {}},
    // Every comparison with a NaN fails, whichever of the two boxes holds it.
    {"NaNBoundMeetsNothing", Box(std::numeric_limits<float>::quiet_NaN(), -1, -1, 31, 21, 26), {}},
};

INSTANTIATE_TEST_SUITE_P(Boxes, ExtractionSelection, testing::ValuesIn(kSelections),
                         [](const testing::TestParamInfo<SelectionCase>& param) { return param.param.name; });

// Opening a file for writing truncates it, so a copy onto itself could wipe the dataset. The tiles
// are still expected in the report as copied.
TEST_F(ExtractionDataset, TargetEqualToSourceLeavesEveryFileIntact)
{
    const std::map<std::string, std::string> before = TreeOf(source);
    const DataCompiler::SExtractionReport report =
        DataCompiler::ExtractTiles(source, source, Select(Box(-1, -1, -1, 31, 21, 26)));
    EXPECT_EQ(Sorted(report.copiedTiles), (std::vector<std::string>{"A", "B", "C", "D"}));
    EXPECT_EQ(TreeOf(source), before);
}

TEST_F(ExtractionDataset, TwoRunsAddTilesAndOverwriteTheSharedOnes)
{
    const std::string target = root.Prefix() + "target/";
    fs::create_directories(target);
    TestSupport::WriteFile(fs::path(target) / "keep.txt", "mine");
    // This box lies inside A alone; the second one spans x from 5 to 15 and so takes A again and B
    // for the first time.
    DataCompiler::ExtractTiles(source, target, Select(Box(2, 2, 1, 8, 8, 4)));
    ExpectTilesCopied(target, {"A"});

    // The source changes after the first copy, so the second run must overwrite to pass. The extra
    // file exists in the target alone and shows that a run merges into a tile folder without
    // clearing it.
    TestSupport::WriteFile(fs::path(source) / "Data" / "A" / "notes.txt", "changed");
    TestSupport::WriteFile(fs::path(target) / "Data" / "A" / "extra.txt", "left by hand");
    DataCompiler::ExtractTiles(source, target, Select(Box(5, 2, 1, 15, 8, 4)));

    EXPECT_EQ(FoldersIn(fs::path(target) / "Data"), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "Data" / "A" / "notes.txt"), "changed");
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "Data" / "A" / "extra.txt"), "left by hand");
    // B can be compared as a whole tree; A cannot, because of its extra file.
    EXPECT_EQ(TreeOf(fs::path(target) / "Data" / "B"), TreeOf(fs::path(source) / "Data" / "B"));
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "keep.txt"), "mine");
}

// Every path below `folder` whose name holds the partial-file infix.
std::vector<std::string> PartialFilesIn(const fs::path& folder)
{
    std::vector<std::string> partial;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder)) {
        // Matches the infix anywhere in the last path component, for folders as well as files.
        if (entry.path().filename().string().find(".partial") != std::string::npos) {
            partial.push_back(entry.path().string());
        }
    }
    return partial;
}

// A target on a small tmpfs: each tile is copied whole or not at all, and those that are not are
// reported and gone from the target.
TEST_F(ExtractionDataset, FullDiskLeavesEveryTileWholeOrAbsent)
{
    const std::vector<std::string> all{"A", "B", "C", "D"};
    // Room in pages of 4 KiB: each file takes at least one, a tile has three.
    for (const int pages : {4, 7, 11}) {
        // Four tiles of three files need at least 12 pages and the description one more, so even
        // 11 pages cannot hold everything; 4 pages are 16384 bytes.
        SCOPED_TRACE(pages);
        const fs::path target = root.Path() / ("small" + std::to_string(pages));
        fs::create_directories(target);
        // Mounting needs privileges, so a refusal skips the test. From here to the unmount the
        // checks are EXPECTs: a failed ASSERT would return and leave the tmpfs mounted.
        if (::mount("tmpfs", target.c_str(), "tmpfs", 0, ("size=" + std::to_string(pages * 4096)).c_str()) !=
            0) {
            GTEST_SKIP() << "cannot mount a small tmpfs here (needs root)";
        }
        const DataCompiler::SExtractionReport report =
            DataCompiler::ExtractTiles(source, target.string() + "/", Select(Box(-1, -1, -1, 31, 21, 26)));

        // Joining both lists and comparing with the four names proves that each tile is reported
        // once, either as copied or as failed. A tile in both lists would appear twice and break
        // the equality.
        std::vector<std::string> handled = report.copiedTiles;
        for (const auto& failed : report.failedTiles) {
            handled.push_back(failed.tile);
            // `symlink_status` does not follow links, so even a dangling link left under the
            // tile's name would count as present.
            EXPECT_FALSE(fs::exists(fs::symlink_status(target / "Data" / failed.tile))) << failed.tile;
            EXPECT_NE(failed.reason, "") << failed.tile;
        }
        EXPECT_EQ(Sorted(handled), all);
        EXPECT_FALSE(report.failedTiles.empty()) << "the disk held every tile: the fault never struck";
        ExpectTilesCopied(target.string(), Sorted(report.copiedTiles));
        EXPECT_EQ(PartialFilesIn(target), std::vector<std::string>{});
        ::umount2(target.c_str(), MNT_DETACH);
    }
}

// A tile folder that is a link is copied as the link, like links inside tiles; a link already
// standing where a real tile folder goes is replaced, never written through.
TEST_F(ExtractionDataset, LinkedTileFoldersAreCopiedAsLinks)
{
    const fs::path elsewhere = root.Path() / "elsewhere";
    // L fills the same box as A, so the selection below takes both.
    WriteTile(elsewhere, "L", Box(0, 0, 0, 10, 10, 5));
    fs::create_directory_symlink(elsewhere / "L", fs::path(source) / "Data" / "L");
    const std::string target = root.Prefix() + "target/";
    const fs::path victim = root.Path() / "victim";
    fs::create_directories(victim);
    // The file shares its name with one in tile A: a copy written through the link would replace
    // its text with A's.
    TestSupport::WriteFile(victim / "notes.txt", "untouched");
    fs::create_directories(fs::path(target) / "Data");
    fs::create_directory_symlink(victim, fs::path(target) / "Data" / "A");
    const std::map<std::string, std::string> linkedBefore = TreeOf(elsewhere);

    const DataCompiler::SExtractionReport report =
        DataCompiler::ExtractTiles(source, target, Select(Box(2, 2, 1, 8, 8, 4)));

    EXPECT_EQ(Sorted(report.copiedTiles), (std::vector<std::string>{"A", "L"}));
    EXPECT_TRUE(report.failedTiles.empty());
    // `symlink_status` looks at the entry itself; `status` would follow the link and report a
    // folder.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(fs::path(target) / "Data" / "L")));
    EXPECT_EQ(fs::read_symlink(fs::path(target) / "Data" / "L"), elsewhere / "L");
    EXPECT_EQ(TreeOf(elsewhere), linkedBefore);
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(fs::path(target) / "Data" / "A")));
    EXPECT_EQ(TreeOf(fs::path(target) / "Data" / "A"), TreeOf(fs::path(source) / "Data" / "A"));
    EXPECT_EQ(TestSupport::ReadFile(victim / "notes.txt"), "untouched");
    // One entry means that nothing of tile A was added beside the note.
    EXPECT_EQ(TreeOf(victim).size(), 1u);
}

TEST(Extraction, PathsWithBlanksAndShellCharactersAreCopiedWithoutRunningAnything)
{
    TestSupport::TempDir root;
    const std::string source = root.Prefix() + "my source data/";
    const std::string target = root.Prefix() + "the target 'x' & y/";
    // A name that would run commands if it ever reached a shell command line.
    const std::string tile = "Tile \"q\" 'a'&touch pwned;touch pwned2 $(touch pwned3)";
    WriteTile(fs::path(source) / "Data", tile, Box(0, 0, 0, 1, 1, 1));
    TestSupport::WriteFile(fs::path(source) / "metadata.xml", "m");

    char cwd[4096];
    // The working directory moves into the temporary folder so that files made by a stray `touch`
    // would land where the scan below finds them. It is restored before the checks run.
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.Path().c_str()), 0);
    const DataCompiler::SExtractionReport report =
        DataCompiler::ExtractTiles(source, target, Select(Box(0, 0, 0, 1, 1, 1)));
    ASSERT_EQ(chdir(cwd), 0);

    EXPECT_EQ(report.copiedTiles, std::vector<std::string>{tile});
    EXPECT_EQ(TreeOf(fs::path(target) / "Data" / tile), TreeOf(fs::path(source) / "Data" / tile));
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root.Path())) {
        // `rfind` with position 0 tests for a prefix. A search anywhere in the name would hit the
        // tile itself, whose name contains the word but begins with "Tile".
        EXPECT_EQ(entry.path().filename().string().rfind("pwned", 0), std::string::npos) << entry.path();
    }
}

TEST_F(ExtractionDataset, MissingDescriptionStopsBeforeThePreview)
{
    fs::remove(fs::path(source) / "metadata.xml");
    // Set by the callback through a reference, so it tells whether extraction got as far as asking
    // for a box.
    bool shown = false;
    const std::string target = root.Prefix() + "target/";
    EXPECT_THROW(DataCompiler::ExtractTiles(source, target,
                                            [&shown](std::vector<std::string>) {
                                                shown = true;
                                                // The box covers the four tiles, so reaching the
                                                // callback could not pass unnoticed as an empty
                                                // selection.
                                                return Box(-1, -1, -1, 31, 21, 26);
                                            }),
                 fs::filesystem_error);
    EXPECT_FALSE(shown);
    EXPECT_TRUE(FoldersIn(fs::path(target) / "Data").empty());
}

TEST_F(ExtractionDataset, TargetThatIsAFileStopsBeforeAnyCopy)
{
    const std::string target = root.Prefix() + "file";
    TestSupport::WriteFile(target, "x");
    // A plain file stands where the target folder should be. This is expected as an exception,
    // unlike a tile that fails to copy, which goes into the report.
    EXPECT_THROW(DataCompiler::ExtractTiles(source, target + "/", Select(Box(-1, -1, -1, 31, 21, 26))),
                 fs::filesystem_error);
}

// Without a Data folder the preview has nothing to show, so no window opens and only the
// description arrives.
TEST(Extraction, DatasetWithoutTilesCopiesOnlyTheDescription)
{
    // Uses a bare folder instead of the fixture, whose SetUp would create Data.
    TestSupport::TempDir root;
    const std::string source = root.Prefix() + "source/";
    const std::string target = root.Prefix() + "target/";
    fs::create_directories(source);
    TestSupport::WriteFile(fs::path(source) / "metadata.xml", "m");
    // Capturing has to start before the call; the comparison then demands that the one message is
    // the whole output.
    testing::internal::CaptureStdout();
    DataCompiler::SExtractionReport report;
    DataCompiler::ExtractObliquePhotographyFile(source, target, report);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), std::string(ConsoleText::kNoDataLoaded) + "\n");
    // No box was chosen, so the report's box stays invalid.
    EXPECT_FALSE(report.selectionBox.valid());
    EXPECT_TRUE(report.copiedTiles.empty());
    EXPECT_EQ(TestSupport::ReadFile(fs::path(target) / "metadata.xml"), "m");
    EXPECT_FALSE(fs::exists(fs::path(target) / "Data"));
}

TEST(CopyFolderTree, CopiesEveryFileAndFolderAndOverwrites)
{
    TestSupport::TempDir root;
    const fs::path from = root.Path() / "from";
    fs::create_directories(from / "a" / "b" / "empty");
    fs::create_directories(from / "also empty");
    // The explicit length is needed because the content starts with a zero byte; built from the
    // literal alone, the string would be empty.
    TestSupport::WriteFile(from / "top.bin", std::string("\0\1\2", 3));
    TestSupport::WriteFile(from / "a" / "b" / "deep.txt", "deep");
    const fs::path to = root.Path() / "new" / "parents" / "to";
    fs::create_directories(to / "a");
    TestSupport::WriteFile(to / "a" / "old.txt", "old");
    TestSupport::WriteFile(to / "top.bin", "to be replaced");

    EXPECT_TRUE(DataCompiler::CopyFolderTree(from, to));
    // The expected result is the source tree plus the file that only the destination had. Since
    // `top.bin` comes from the source snapshot, its old content must be gone.
    std::map<std::string, std::string> expected = TreeOf(from);
    expected["a/old.txt"] = "old";
    EXPECT_EQ(TreeOf(to), expected);
}

TEST(CopyFolderTree, OntoItselfOrIntoItselfEnds)
{
    TestSupport::TempDir root;
    const fs::path from = root.Path() / "tile";
    fs::create_directories(from / "sub");
    TestSupport::WriteFile(from / "sub" / "f.txt", "content");
    const std::map<std::string, std::string> before = TreeOf(from);

    // This spelling adds a dot and a trailing slash, so comparing the paths as text would not
    // reveal that both name the same folder.
    EXPECT_TRUE(DataCompiler::CopyFolderTree(from, root.Path() / "." / "tile" / ""));
    EXPECT_EQ(TreeOf(from), before);

    // A destination inside the source is not copied into itself again and again.
    EXPECT_TRUE(DataCompiler::CopyFolderTree(from, from / "sub" / "copy"));
    EXPECT_EQ(TestSupport::ReadFile(from / "sub" / "copy" / "sub" / "f.txt"), "content");
    // The copy holds `sub` as it was, without the `copy` folder that came into being inside it.
    EXPECT_FALSE(fs::exists(from / "sub" / "copy" / "sub" / "copy"));
}

TEST(CopyFolderTree, LinksAreCopiedAsLinks)
{
    TestSupport::TempDir root;
    const fs::path from = root.Path() / "tile";
    fs::create_directories(from);
    TestSupport::WriteFile(from / "f.txt", "content");
    // `up` leads to the folder that holds both the tile and its copy; a copy that followed it
    // would meet the tile again and again.
    fs::create_directory_symlink("..", from / "up");
    fs::create_symlink("f.txt", from / "alias.txt");
    const fs::path to = root.Path() / "copy";

    EXPECT_TRUE(DataCompiler::CopyFolderTree(from, to));
    // The stored text must stay relative, so `alias.txt` in the copy resolves to the copied
    // `f.txt` beside it.
    EXPECT_EQ(fs::read_symlink(to / "up"), fs::path(".."));
    EXPECT_EQ(TestSupport::ReadFile(to / "alias.txt"), "content");
    // A second copy replaces the links in place.
    EXPECT_TRUE(DataCompiler::CopyFolderTree(from, to));
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(to / "alias.txt")));
}

TEST(CopyFolderTree, FailuresAreReportedNotThrown)
{
    TestSupport::TempDir root;
    EXPECT_FALSE(DataCompiler::CopyFolderTree(root.Path() / "missing", root.Path() / "to"));
    // A missing source must not leave an empty destination behind.
    EXPECT_FALSE(fs::exists(root.Path() / "to"));

    const fs::path from = root.Path() / "from";
    fs::create_directories(from / "sub");
    TestSupport::WriteFile(from / "sub" / "f.txt", "f");
    // The destination's parent is a file: nothing can be created.
    TestSupport::WriteFile(root.Path() / "plain", "x");
    EXPECT_FALSE(DataCompiler::CopyFolderTree(from, root.Path() / "plain" / "to"));
    // A file where a subfolder must go: the rest is still copied.
    const fs::path to = root.Path() / "to";
    fs::create_directories(to);
    TestSupport::WriteFile(to / "sub", "in the way");
    TestSupport::WriteFile(from / "g.txt", "g");
    // False stands for a partly failed copy too, so a caller cannot take it to mean that nothing
    // was written.
    EXPECT_FALSE(DataCompiler::CopyFolderTree(from, to));
    EXPECT_EQ(TestSupport::ReadFile(to / "g.txt"), "g");
}

}  // namespace
