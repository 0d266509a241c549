/*
 * Runs the tool's tiles command on small scenes and checks its exit code and what it writes to
 * each output stream. The scenes are built on disk in a temporary folder: a root with coarse
 * geometry of its own that refers by file name to a finer level beside it. Each record on standard
 * output is that file name followed by the lowest and the highest corner of a leaf's box. A table
 * of failing command lines runs through the shared CommandCase suite.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>
#include <string>

#include "CommandCases.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

using CommandCases::CommandCase;

TEST(TilesCommand, PrintsEachLeafWithItsBounds)
{
    TestSupport::TempDir dir;
    osg::ref_ptr<osg::Group> leaves = new osg::Group;
    leaves->addChild(TestSupport::TriangleGeode({0.5f, 1, 2}, {3, 4, 5.25f}).get());
    // Both leaves come from one file, so the expected records share a name and differ only in
    // their bounds. Numbers carry six significant digits, which turns 1234567 into 1.23457e+06.
    // The root's own unit triangle must not appear, because its finer level can be read.
    leaves->addChild(TestSupport::TriangleGeode({-1, -2, -3}, {1234567, 0, 0}).get());
    ASSERT_TRUE(osgDB::writeNodeFile(*leaves, dir.Prefix() + "fine.osgb"));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}).get(), 0, 100);
    root->setFileName(1, "fine.osgb");
    root->setRange(1, 100, 1000);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, dir.Prefix() + "root.osgb"));

    const TestSupport::ToolResult result = TestSupport::RunTool({"tiles", dir.Prefix() + "root.osgb"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out,
              "fine.osgb 0.5 1 2 3 4 5.25\n"
              "fine.osgb -1 -2 -3 1.23457e+06 0 0\n");
    EXPECT_EQ(result.err, "");
}

TEST(TilesCommand, CorruptFinerLevelLeavesOnlyRecordsOnStandardOutput)
{
    TestSupport::TempDir dir;
    osg::ref_ptr<osg::Group> leaves = new osg::Group;
    for (int i = 0; i < 50; ++i) {
        leaves->addChild(TestSupport::TriangleGeode({0, 0, 0}, {1.0f + i, 1, 1}).get());
    }
    ASSERT_TRUE(osgDB::writeNodeFile(*leaves, dir.Prefix() + "fine.osgb"));
    // Cut after writing and before the tool runs, so the file exists but cannot be read whole. The
    // single record then names fine.osgb with the bounds of the root's own geometry, 0 0 0 to 2 3
    // 4, which none of the 50 leaves has. The exit code stays 0.
    std::filesystem::resize_file(dir.Path() / "fine.osgb",
                                 std::filesystem::file_size(dir.Path() / "fine.osgb") / 2);
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(TestSupport::TriangleGeode({0, 0, 0}, {2, 3, 4}).get(), 0, 100);
    root->setFileName(1, "fine.osgb");
    root->setRange(1, 100, 1000);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, dir.Prefix() + "root.osgb"));

    // The reader's complaints about the truncated file go to stderr, the fallback record to stdout.
    const TestSupport::ToolResult result = TestSupport::RunTool({"tiles", dir.Prefix() + "root.osgb"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "fine.osgb 0 0 0 2 3 4\n");
    EXPECT_NE(result.err.find("fine.osgb"), std::string::npos) << result.err;
}

TEST(TilesCommand, RealTileNamesItsMissingFinerLevel)
{
    if (!TestSupport::HaveRealTileFixtures()) {
        GTEST_SKIP() << "no real tile files in " VANTREL_SHARED_FIXTURES_DIR;
    }
    // A finer level that is not there is no failure either: the exit code is 0 and one record
    // still names it.
    const TestSupport::ToolResult result = TestSupport::RunTool(
        {"tiles", std::string(VANTREL_SHARED_FIXTURES_DIR) + "/real-osgb/Tile_+000_+000.osgb"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "Tile_+000_+000_L16_0.osgb -168.054 -225.001 434.867 -119.201 -170.813 441.958\n");
}

// A scene that refers to no finer file has no records, and that counts as success.
TEST(TilesCommand, FileWithoutLeavesPrintsNothing)
{
    TestSupport::TempDir dir;
    ASSERT_TRUE(
        osgDB::writeNodeFile(*TestSupport::TriangleGeode({0, 0, 0}, {1, 1, 1}), dir.Prefix() + "leaf.osgb"));
    const TestSupport::ToolResult result = TestSupport::RunTool({"tiles", dir.Prefix() + "leaf.osgb"});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(result.out, "");
}

TEST(TilesCommand, HelpDescribesTheArguments)
{
    const TestSupport::ToolResult help = TestSupport::RunTool({"tiles", "--help"});
    EXPECT_EQ(help.exitCode, 0);
    EXPECT_NE(help.out.find("finest-level leaves"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("Scene file to inspect"), std::string::npos) << help.out;
}

// Failures end with one line naming the file and an exit code.
const CommandCases::SCommandCase kTilesCases[] = {
    {"WithoutFile", {"tiles"}, 2},
    {"MissingFile", {"tiles", "{missing}"}, 1, {"no such file", "{missing}"}},
    {"Folder", {"tiles", "{folder}"}, 1, {"is a folder", "{folder}"}},
    {"FolderWithSeparator", {"tiles", "{folder}/"}, 1, {"is a folder", "{folder}/"}},
    {"TextFile", {"tiles", "{file}"}, 1},
    {"NotAScene", {"tiles", "{broken}"}, 1, {"cannot read", "{broken}"}},
    {"DamagedScene", {"tiles", "{damaged}"}, 1},
    {"UnknownOption", {"tiles", "{file}", "--frobnicate"}, 2},
};

// Each row becomes a test of its own, named by CaseName. Rows with an unusable command line expect
// exit code 2, those with an unusable file 1. The prefix Tiles keeps row names such as MissingFile
// apart from the same names in other tables.
INSTANTIATE_TEST_SUITE_P(Tiles, CommandCase, ::testing::ValuesIn(kTilesCases),
                         CommandCases::CaseName);

}  // namespace
