// What `vantrel ortho` says about a run: it learns what was written from the library's report, not
// by reading report.txt back, so metadata written in other layouts changes nothing; tiles too large
// for the memory budget are left out and named; an empty map names its cause.
#include <gtest/gtest.h>

#include <cfloat>
#include <filesystem>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "OrthoTestSupport.h"

namespace {

namespace fs = std::filesystem;
using OrthoTest::Contains;

class RunReport : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!TestSupport::HaveRendering()) {
            GTEST_SKIP() << "no rendering context (EGL or an X display)";
        }
        // Four 20 m tiles from (-10, -10).
        Tool::SSampleOptions options;
        options.tileSize = 20.0;
        options.levels = 1;
        options.textureSize = 16;
        options.meshCells = 4;
        options.originX = -10.0;
        options.originY = -10.0;
        ASSERT_EQ(OrthoTest::MakeSample(m_dataset, options).exitCode, 0);
    }

    TestSupport::ToolResult Ortho(const std::vector<std::string>& options)
    {
        std::vector<std::string> args{"ortho", m_dataset.string(), m_output.string()};
        args.insert(args.end(), options.begin(), options.end());
        return TestSupport::RunTool(args);
    }

    void ExpectBlockZeroWritten(const TestSupport::ToolResult& run)
    {
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(Contains(run.err, "vantrel: 1 block written (6 files) into " + m_output.string()))
            << run.err;
        for (const char* name : {"0image.png", "0image.pnw", "0image.txt", "report.txt"}) {
            EXPECT_TRUE(fs::is_regular_file(m_output / name)) << name;
        }
    }

    TestSupport::TempDir m_dir;
    fs::path m_dataset = m_dir.Path() / "sample";
    fs::path m_output = m_dir.Path() / "out";
};

TEST_F(RunReport, MetadataLayoutDoesNotMatter)
{
    struct SLayout {
        const char* what;
        const char* text;
    };
    const SLayout layouts[] = {
        {"pretty-printed, line breaks inside SRS",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ModelMetadata version=\"1\">\n  <SRS>\n    EPSG:4547\n"
         "  </SRS>\n  <SRSOrigin>\n    500000,3320000,0\n  </SRSOrigin>\n</ModelMetadata>\n"},
        {"CR LF line ends",
         "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ModelMetadata "
         "version=\"1\">\r\n\t<SRS>EPSG:4547</SRS>\r\n"
         "\t<SRSOrigin>500000,3320000,0</SRSOrigin>\r\n</ModelMetadata>\r\n"},
    };
    for (const SLayout& layout : layouts) {
        SCOPED_TRACE(layout.what);
        fs::remove_all(m_output);
        TestSupport::WriteFile(m_dataset / "metadata.xml", layout.text);
        ExpectBlockZeroWritten(Ortho({"--resolution", "0.5"}));
    }
}

// A tile of one triangle whose third vertex lies 5,477 m off: at 0.1 m its image would be
// 54,770 pixels square, 12.0 GB of RGBA, over the default budget on any machine.
TEST_F(RunReport, TileWithAnOutlierVertexIsLeftOutAndNamed)
{
    const fs::path folder = m_dataset / "Data" / "Outlier";
    const fs::path outlier = folder / "Outlier_L1.osgb";
    fs::create_directories(folder);
    ASSERT_TRUE(osgDB::writeNodeFile(
        *TestSupport::TriangleGeode(osg::Vec3f(0.0f, 0.0f, 0.0f), osg::Vec3f(5477.0f, 5477.0f, 1.0f)),
        outlier.string()));
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->addChild(TestSupport::TriangleGeode(osg::Vec3f(0.0f, 0.0f, 0.0f), osg::Vec3f(1.0f, 1.0f, 1.0f)), 0,
                   100);
    root->setFileName(1, "Outlier_L1.osgb");
    root->setRange(1, 100, FLT_MAX);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (folder / "Outlier.osgb").string()));
    struct SBudgetCase {
        const char* what;
        std::vector<std::string> options;
        const char* size;
    };
    const SBudgetCase cases[] = {
        {"default budget",
         {"--resolution", "0.1", "--verbose"},
         "54770 x 54770 pixel image (12.0 GB), over the tile memory budget of "},
        {"budget of 1 MiB",
         {"--resolution", "0.5", "--tile-memory", "1", "--verbose"},
         "10954 x 10954 pixel image (480 MB), over the tile memory budget of 1.05 MB"},
    };
    for (const SBudgetCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(m_output);
        const TestSupport::ToolResult run = Ortho(c.options);
        EXPECT_TRUE(Contains(run.err, "warning: tile left out: " + outlier.string() + " needs a " + c.size))
            << run.err;
        // A verbose run logs each stage's counts.
        EXPECT_TRUE(Contains(run.err, "groups rendered: 5 of 5 (100%), 1 tile left out")) << run.err;
        EXPECT_TRUE(Contains(run.err, "; 1 of 5 tiles left out (1 over the tile memory budget)")) << run.err;
        // The other four tiles make the map, and it is whole.
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_TRUE(fs::is_regular_file(m_output / "0image.png"));
    }
}

TEST_F(RunReport, ResolutionTooFineForAnyTileSaysSo)
{
    const TestSupport::ToolResult run = Ortho({"--resolution", "1e-12"});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_TRUE(Contains(run.err, "every tile's image is too large at --resolution 1e-12")) << run.err;
    EXPECT_TRUE(Contains(run.err, "choose a coarser --resolution")) << run.err;
    EXPECT_FALSE(Contains(run.err, "could be read")) << run.err;
}

}  // namespace
