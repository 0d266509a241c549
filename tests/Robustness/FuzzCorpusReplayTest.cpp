// Replays the fuzzers' seed corpus and the inputs of mended faults through the fuzz targets.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/Dataset/MetadataReader.h"
#include "FuzzTargets.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"
#include "TestConfig.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

using FuzzTarget = const char* (*)(const std::uint8_t*, std::size_t);

// Inputs under regressions/osgb-reader make OpenSceneGraph's reader crash, loop or claim all
// memory, and those under regressions/osgb-allocation make it ask for more memory than the
// machine has (compressed-vertex-bomb.osgb is a small file whose scene takes 24 MB). Those under
// regressions/image-reader do the same to the image readers. The library reads every scene and
// image file in a checker process first, so replaying them here ends with files that cannot be
// read, never with the end of this process.
std::vector<std::string> TileInspectionFolders()
{
    return {"corpus/osgb", "regressions/osgb", "regressions/osgb-reader", "regressions/osgb-allocation"};
}

struct SReplayCase {
    const char* name;
    FuzzTarget target;
    // Folders under fuzz/ whose files are replayed; the first one must not be empty.
    std::vector<std::string> folders;
};

std::vector<fs::path> FilesIn(const fs::path& folder)
{
    std::vector<fs::path> files;
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator(folder, error)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    return files;
}

void PrintTo(const SReplayCase& replayCase, std::ostream* out) { *out << replayCase.name; }

class FuzzCorpusReplay : public ::testing::TestWithParam<SReplayCase> {};

TEST_P(FuzzCorpusReplay, EveryInputKeepsTheReadersPromises)
{
    const SReplayCase& replay = GetParam();
    const fs::path fuzzFolder = fs::path(VANTREL_SOURCE_DIR) / "fuzz";
    ASSERT_FALSE(FilesIn(fuzzFolder / replay.folders.front()).empty())
        << "no seed inputs in " << (fuzzFolder / replay.folders.front());
    for (const std::string& folder : replay.folders) {
        for (const fs::path& file : FilesIn(fuzzFolder / folder)) {
            const std::string bytes = TestSupport::ReadFile(file);
            const char* broken =
                replay.target(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
            EXPECT_EQ(broken, nullptr) << file << ": " << (broken ? broken : "");
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpusReplay,
                         ::testing::Values(SReplayCase{"MetadataReader",
                                                       VantrelFuzz::FuzzMetadataReader,
                                                       {"corpus/metadata", "regressions/metadata"}},
                                           SReplayCase{"TileInspection", VantrelFuzz::FuzzTileInspection,
                                                       TileInspectionFolders()},
                                           SReplayCase{"ImageReader",
                                                       VantrelFuzz::FuzzImageReader,
                                                       {"corpus/image", "regressions/image-reader"}}),
                         [](const ::testing::TestParamInfo<SReplayCase>& replayCase) {
                             return std::string(replayCase.param.name);
                         });

// The loaders read leaf groups on their own threads, where an exception would end the process.
TEST(DamagedTileInput, ReadsThatRunOutOfMemoryGiveNothing)
{
    const std::string file =
        (fs::path(VANTREL_SOURCE_DIR) / "fuzz/regressions/osgb-allocation/huge-vertex-count.osgb").string();
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFile(file)), nullptr);
    EXPECT_EQ(osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles({file, file})), nullptr);
    EXPECT_TRUE(Vantrel::GetGeodeFileInfo(file, false).empty());
}

// Generated rather than kept in the corpus: the file is megabytes long.
TEST(MetadataReaderInput, DeeplyNestedElementsAreRefusedWithoutExhaustingTheStack)
{
    constexpr int kDepth = 300000;
    std::string xml = "<ModelMetadata>";
    for (int i = 0; i < kDepth; ++i) {
        xml += "<a>";
    }
    for (int i = 0; i < kDepth; ++i) {
        xml += "</a>";
    }
    xml += "<SRS>EPSG:4547</SRS><SRSOrigin>0,0</SRSOrigin></ModelMetadata>";
    TestSupport::TempDir dir;
    TestSupport::WriteFile(dir.Path() / "metadata.xml", xml);

    std::string srs;
    std::string srsOrigin;
    EXPECT_FALSE(DataCompiler::ReadModelMetadata(srs, srsOrigin, (dir.Path() / "metadata.xml").string()));
    EXPECT_EQ(srs, "");
    EXPECT_EQ(srsOrigin, "");
}

}  // namespace
