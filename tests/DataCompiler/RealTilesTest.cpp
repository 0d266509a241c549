// Real photogrammetry tiles through `vantrel tiles` and `vantrel ortho`.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <osg/PagedLOD>
#include <osgDB/WriteFile>

#include "OrthoTestSupport.h"
#include "TestConfig.h"

namespace {

namespace fs = std::filesystem;

struct SRealTile {
    const char* folder;  // the tile folder written by the test
    const char* file;    // the real file, one level below the folder's root
    float minX, minY, minZ, maxX, maxY, maxZ;
};

const SRealTile kRealTiles[] = {
    {"RealA", "Tile_+000_+000.osgb", -168.054f, -225.001f, 434.867f, -119.201f, -170.813f, 441.958f},
    {"RealB", "Tile_+003_+003_L18_000.osgb", -125.126f, -102.078f, 98.9253f, -64.1017f, -59.9337f, 112.506f},
};

// Data/<folder>/<folder>.osgb: a root paged node whose range 1 names the real file beside it.
void WriteRealTile(const fs::path& data, const SRealTile& tile)
{
    const fs::path folder = data / tile.folder;
    fs::create_directories(folder);
    fs::copy_file(fs::path(VANTREL_SHARED_FIXTURES_DIR) / "real-osgb" / tile.file, folder / tile.file);
    osg::ref_ptr<osg::PagedLOD> root = new osg::PagedLOD;
    root->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
    root->setCenter(osg::Vec3((tile.minX + tile.maxX) / 2, (tile.minY + tile.maxY) / 2, (tile.minZ + tile.maxZ) / 2));
    root->setRadius(60.0f);
    root->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
    root->setFileName(0, "");
    root->setRange(0, 0.0f, 300.0f);
    root->setFileName(1, tile.file);
    root->setRange(1, 300.0f, 1e30f);
    ASSERT_TRUE(osgDB::writeNodeFile(*root, (folder / (std::string(tile.folder) + ".osgb")).string()));
}

TEST(RealTiles, InspectAndRenderSoundly)
{
    if (!TestSupport::HaveRendering()) {
        GTEST_SKIP() << "no rendering context (EGL or an X display)";
    }
    if (!TestSupport::HaveRealTileFixtures()) {
        GTEST_SKIP() << "no real tile files in " VANTREL_SHARED_FIXTURES_DIR;
    }
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "real";
    for (const SRealTile& tile : kRealTiles) {
        WriteRealTile(dataset / "Data", tile);
    }
    TestSupport::WriteFile(dataset / "metadata.xml",
                           "<ModelMetadata><SRS>EPSG:4547</SRS><SRSOrigin>0,0,0</SRSOrigin></ModelMetadata>");

    // The walk reports each real file by its own name, with the bounds of its in-memory level.
    for (const SRealTile& tile : kRealTiles) {
        const fs::path root = dataset / "Data" / tile.folder / (std::string(tile.folder) + ".osgb");
        const TestSupport::ToolResult listing = TestSupport::RunTool({"tiles", root.string()});
        ASSERT_EQ(listing.exitCode, 0) << listing.err;
        const std::vector<std::string> lines = OrthoTest::SplitLines(listing.out);
        ASSERT_EQ(lines.size(), 1u) << listing.out;
        std::istringstream fields(lines[0]);
        std::string name;
        float bounds[6] = {};
        fields >> name >> bounds[0] >> bounds[1] >> bounds[2] >> bounds[3] >> bounds[4] >> bounds[5];
        EXPECT_EQ(name, tile.file);
        const float expected[6] = {tile.minX, tile.minY, tile.minZ, tile.maxX, tile.maxY, tile.maxZ};
        for (int i = 0; i < 6; ++i) {
            EXPECT_NEAR(bounds[i], expected[i], 1e-3) << tile.file << " bound " << i;
        }
    }

    const fs::path output = dir.Path() / "out";
    constexpr double kResolution = 0.25;
    // The real files' finer levels are not among the fixtures: both tiles are drawn by the level
    // in hand, and the run says it is partial, naming each missing level.
    const TestSupport::ToolResult run = TestSupport::RunTool(
        {"ortho", dataset.string(), output.string(), "--resolution", "0.25"});
    EXPECT_EQ(run.exitCode, 1) << run.err;
    EXPECT_NE(run.err.find("; 2 files skipped\n"), std::string::npos) << run.err;
    for (const char* finer : {"RealA/Tile_+000_+000_L16_0.osgb", "RealB/Tile_+003_+003_L19_0000.osgb"}) {
        EXPECT_NE(run.err.find("tile drawn without " + (dataset / "Data" / finer).string()), std::string::npos)
            << run.err;
    }
    for (const char* name : {"report.txt", "0image.png", "0image.pnw", "0image.txt"}) {
        EXPECT_TRUE(fs::exists(output / name)) << name;
    }
    EXPECT_FALSE(fs::exists(output / "1image.png"));

    // One block over both tiles: each tile's rectangle is mostly drawn surface, and that surface
    // shows its photographic texture (an untextured mesh would render in shades of one grey).
    const OrthoTest::SBlockOutput block = OrthoTest::ReadBlock(output, 0);
    ASSERT_TRUE(block.image.valid());
    const OrthoTest::SFrame frame = OrthoTest::FrameOf(-168.054f, -225.001f, -64.1017f, -59.9337f, kResolution);
    EXPECT_NEAR(block.image->s(), frame.width, 1);
    EXPECT_NEAR(block.image->t(), frame.height, 1);
    for (const SRealTile& tile : kRealTiles) {
        const int firstColumn = static_cast<int>(std::floor(tile.minX / kResolution)) - frame.x0;
        const int firstRow = static_cast<int>(std::floor(tile.minY / kResolution)) - frame.y0;
        const int columns = static_cast<int>((tile.maxX - tile.minX) / kResolution);
        const int rows = static_cast<int>((tile.maxY - tile.minY) / kResolution);
        int drawn = 0;
        int coloured = 0;
        std::set<std::uint32_t> colours;
        for (int row = firstRow; row < firstRow + rows && row < block.image->t(); ++row) {
            for (int column = firstColumn; column < firstColumn + columns && column < block.image->s(); ++column) {
                const unsigned char* pixel = block.image->data(column, row);
                if (pixel[3] != 255) {
                    continue;
                }
                ++drawn;
                const auto [low, high] = std::minmax({pixel[0], pixel[1], pixel[2]});
                coloured += high - low >= 8 ? 1 : 0;
                colours.insert(static_cast<std::uint32_t>(pixel[0]) << 16 | pixel[1] << 8 | pixel[2]);
            }
        }
        EXPECT_GT(drawn, columns * rows / 2) << tile.file << ": " << drawn << " of " << columns * rows;
        EXPECT_GT(coloured, drawn / 4) << tile.file << ": " << coloured << " coloured of " << drawn;
        EXPECT_GT(colours.size(), 1000u) << tile.file;
    }

    // Every height sample lies within the height range of the tile under it (the tiles' y ranges
    // are disjoint), allowing for the encoding's precision.
    constexpr double kHeightTolerance = 0.05;
    std::istringstream samples(block.heightText);
    double x = 0.0;
    double y = 0.0;
    double h = 0.0;
    int count[2] = {0, 0};
    int outside = 0;
    while (samples >> x >> y >> h) {
        const int which = y < (kRealTiles[0].maxY + kRealTiles[1].minY) / 2 ? 0 : 1;
        const SRealTile& tile = kRealTiles[which];
        ++count[which];
        if (h < tile.minZ - kHeightTolerance || h > tile.maxZ + kHeightTolerance) {
            if (++outside <= 5) {
                ADD_FAILURE() << "height " << h << " at " << x << ", " << y << " outside " << tile.file << "'s "
                              << tile.minZ << " to " << tile.maxZ;
            }
        }
    }
    EXPECT_GT(count[0], 1000);
    EXPECT_GT(count[1], 1000);
    EXPECT_EQ(outside, 0);
}

}  // namespace
