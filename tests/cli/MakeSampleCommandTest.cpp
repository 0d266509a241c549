/*
 * Runs make-sample into a temporary folder, reads back what it wrote and compares it with the
 * formulas in Tool's sample code. The metadata is read with tinyxml2 and the tile trees with
 * OpenSceneGraph; CollectLeaves follows the paged links to the leaf files whose vertices, texels
 * and boxes the tests measure. SmallOptions and SmallArguments describe the same dataset, once for
 * computing expected values and once for the command line, and must change together. The table at
 * the end holds command lines that must fail, run through the shared CommandCase check.
 */
#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cmath>
#include <filesystem>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osgDB/ReadFile>
#include <set>
#include <string>
#include <vector>

#include "CommandCases.h"
#include "cli/SampleDataset.h"
#include "support/TestSupport.h"

namespace {

using CommandCases::CommandCase;

namespace fs = std::filesystem;

// A small dataset: two tiles side by side, three levels (16 leaves per tile).
Tool::SSampleOptions SmallOptions()
{
    // Three levels split a 16 m tile into 4 x 4 leaves of 4 m; four mesh cells then measure 1 m
    // each and 16 texels 0.25 m each. The tests below use these figures as literals.
    Tool::SSampleOptions options;
    options.tilesX = 2;
    options.tilesY = 1;
    options.tileSize = 16.0;
    options.levels = 3;
    options.textureSize = 16;
    options.meshCells = 4;
    options.seed = 7;
    // SmallArguments passes no --origin, so this is the start the command must choose by itself:
    // half of a 16 m tile below zero on both axes.
    options.originX = -8.0;
    options.originY = -8.0;
    return options;
}

std::vector<std::string> SmallArguments(const std::string& folder)
{
    return {"make-sample", folder,      "--tiles", "2",      "1", "--tile-size", "16", "--levels",
            "3",           "--texture", "16",      "--mesh", "4", "--seed",      "7"};
}

// Gives null when the file cannot be read, so callers test valid() before using the node.
osg::ref_ptr<osg::Node> Read(const fs::path& path) { return osgDB::readNodeFile(path.string()); }

struct SLeaf {
    fs::path path;
    // This reference keeps the geode alive after CollectLeaves lets go of the node it read.
    osg::ref_ptr<osg::Geode> geode;
};

// Follows the range-1 links from a file down to the files that hold a bare Geode.
void CollectLeaves(const fs::path& file, std::vector<SLeaf>& leaves)
{
    // A failed ASSERT leaves only this call, since the function returns void: callers up the
    // recursion carry on, and a tree cut short shows up in the leaf count the tests require.
    osg::ref_ptr<osg::Node> node = Read(file);
    ASSERT_TRUE(node.valid()) << file;
    if (osg::Geode* geode = node->asGeode()) {
        leaves.push_back({file, geode});
        return;
    }
    std::vector<osg::PagedLOD*> paged;
    // Two shapes are accepted above the leaves: a bare PagedLOD, or a group of four. Sixteen
    // leaves therefore mean two rounds of four on the way down.
    if (auto* rootLod = dynamic_cast<osg::PagedLOD*>(node.get())) {
        paged.push_back(rootLod);
    } else {
        osg::Group* group = node->asGroup();
        ASSERT_NE(group, nullptr) << file;
        for (unsigned int c = 0; c < group->getNumChildren(); ++c) {
            auto* childLod = dynamic_cast<osg::PagedLOD*>(group->getChild(c));
            ASSERT_NE(childLod, nullptr) << file << " child " << c;
            paged.push_back(childLod);
        }
        EXPECT_EQ(paged.size(), 4u) << file;
    }
    for (osg::PagedLOD* lod : paged) {
        // There are two ranges but one loaded child: range 0 has no file name because its geometry
        // lies in this file, and range 1 names the finer file.
        ASSERT_EQ(lod->getNumFileNames(), 2u) << file;
        EXPECT_EQ(lod->getFileName(0), "") << file;
        ASSERT_EQ(lod->getNumChildren(), 1u) << file;
        EXPECT_NE(lod->getChild(0)->asGeode(), nullptr) << "range 0 holds the coarse geometry in " << file;
        // The stored link is relative to the folder of the file that holds it.
        CollectLeaves(file.parent_path() / lod->getFileName(1), leaves);
    }
}

TEST(MakeSampleCommand, WritesPagedTileTreesWithTheRealLayout)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    const TestSupport::ToolResult result = TestSupport::RunTool(SmallArguments(dataset.string()));
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("2 tiles (32 leaf files"), std::string::npos) << result.out;

    tinyxml2::XMLDocument metadata;
    ASSERT_EQ(metadata.LoadFile((dataset / "metadata.xml").string().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = metadata.FirstChildElement("ModelMetadata");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->FirstChildElement("SRS")->GetText(), "EPSG:4547");
    EXPECT_STREQ(root->FirstChildElement("SRSOrigin")->GetText(), "500000,3320000,0");

    // The expected index is the tile's lower edge over its size, rounded down: -8 / 16 = -0.5
    // gives -001 and 8 / 16 = 0.5 gives +000.
    std::set<std::string> tiles;
    for (const fs::directory_entry& entry : fs::directory_iterator(dataset / "Data")) {
        tiles.insert(entry.path().filename().string());
    }
    // Tile numbers count tiles from the local origin: the first tile starts half a tile below it.
    EXPECT_EQ(tiles, (std::set<std::string>{"Tile_-001_-001", "Tile_+000_-001"}));

    const Tool::SSampleOptions options = SmallOptions();
    for (int i = 0; i < 2; ++i) {
        const std::string name = Tool::SampleTileName(options, i, 0);
        std::vector<SLeaf> leaves;
        CollectLeaves(dataset / "Data" / name / (name + ".osgb"), leaves);
        ASSERT_EQ(leaves.size(), 16u) << name;
        EXPECT_EQ(leaves.front().path.filename().string(), name + "_L18_000.osgb");

        // The leaves tile the tile's square exactly, on the 4 m leaf grid.
        osg::BoundingBox unionBox;
        // Sixteen 4 m squares have the 256 square metres of one 16 m tile, so on the leaf grid
        // distinct corners and a union equal to the tile mean neither gap nor overlap.
        std::set<std::pair<float, float>> corners;
        for (const SLeaf& leaf : leaves) {
            const osg::BoundingBox& box = leaf.geode->getBoundingBox();
            unionBox.expandBy(box);
            EXPECT_FLOAT_EQ(box.xMax() - box.xMin(), 4.0f) << leaf.path;
            EXPECT_FLOAT_EQ(box.yMax() - box.yMin(), 4.0f) << leaf.path;
            corners.insert({box.xMin(), box.yMin()});
        }
        EXPECT_EQ(corners.size(), 16u) << "no two leaves cover the same ground";
        // TileMinX is -8 for tile 0 and 8 for tile 1, so the boxes run from -8 to 8 and from 8 to
        // 24.
        EXPECT_FLOAT_EQ(unionBox.xMin(), static_cast<float>(Tool::TileMinX(options, i)));
        EXPECT_FLOAT_EQ(unionBox.xMax(), static_cast<float>(Tool::TileMinX(options, i) + 16.0));
        EXPECT_FLOAT_EQ(unionBox.yMin(), -8.0f);
        EXPECT_FLOAT_EQ(unionBox.yMax(), 8.0f);
    }
}

TEST(MakeSampleCommand, LeavesCarryTheKnownHeightsAndEmbeddedTexture)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    ASSERT_EQ(TestSupport::RunTool(SmallArguments(dataset.string())).exitCode, 0);

    const Tool::SSampleOptions options = SmallOptions();
    const Tool::SSampleField field(options.seed);
    const fs::path leafFile = dataset / "Data" / "Tile_+000_-001" / "Tile_+000_-001_L18_003.osgb";
    osg::ref_ptr<osg::Node> node = Read(leafFile);
    ASSERT_TRUE(node.valid());
    osg::Geode* geode = node->asGeode();
    ASSERT_NE(geode, nullptr);
    osg::Geometry* geometry = geode->getDrawable(0)->asGeometry();
    ASSERT_NE(geometry, nullptr);

    const auto* vertices = dynamic_cast<const osg::Vec3Array*>(geometry->getVertexArray());
    const auto* texCoords = dynamic_cast<const osg::Vec2Array*>(geometry->getTexCoordArray(0));
    ASSERT_NE(vertices, nullptr);
    ASSERT_NE(texCoords, nullptr);
    ASSERT_EQ(vertices->size(), 25u);  // a 4 x 4 cell grid
    // Jitter leaves the outline alone, so the box edges are the leaf's true edges and serve as the
    // origin for the texture and grid positions below.
    const osg::BoundingBox box = geode->getBoundingBox();
    bool jittered = false;
    for (std::size_t v = 0; v < vertices->size(); ++v) {
        const osg::Vec3& p = (*vertices)[v];
        // The height is the field's at the vertex (up to the float position).
        EXPECT_NEAR(p.z(), field.Height(p.x(), p.y()), 1e-4) << v;
        // Texture coordinates are the position within the leaf.
        EXPECT_NEAR((*texCoords)[v].x(), (p.x() - box.xMin()) / 4.0, 1e-5) << v;
        EXPECT_NEAR((*texCoords)[v].y(), (p.y() - box.yMin()) / 4.0, 1e-5) << v;
        // Vertices run row by row with x fastest, five to a row and 1 m apart: vertex 7 is in
        // column 2, so its grid x is xMin + 2. Edge vertices may stay on the grid; one vertex off
        // by more than 1 mm is enough.
        const float gridX = box.xMin() + static_cast<float>(v % 5);
        jittered = jittered || std::fabs(p.x() - gridX) > 1e-3f;
    }
    EXPECT_TRUE(jittered) << "interior vertices are moved off the regular grid";

    auto* texture = dynamic_cast<osg::Texture2D*>(
        geometry->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
    ASSERT_NE(texture, nullptr);
    const osg::Image* image = texture->getImage();
    ASSERT_NE(image, nullptr);
    ASSERT_NE(image->data(), nullptr) << "the texture's pixels are stored in the scene file";
    ASSERT_EQ(image->s(), 16);
    ASSERT_EQ(image->t(), 16);
    ASSERT_EQ(image->getPixelFormat(), static_cast<GLenum>(GL_RGB));
    const double texel = 4.0 / 16;
    for (int t = 0; t < 16; t += 3) {
        for (int s = 0; s < 16; s += 3) {
            double rgb[3];
            // Colours are taken at texel centres: texel 3 lies 3.5 * 0.25 = 0.875 m from the edge.
            // Row t rises with y, so row 0 lies along the leaf's lower y edge.
            field.TextureColour(box.xMin() + (s + 0.5) * texel, box.yMin() + (t + 0.5) * texel, rgb);
            const unsigned char* pixel = image->data(s, t);
            for (int c = 0; c < 3; ++c) {
                // Rounding a channel to the nearest byte is off by at most 0.5; the extra 0.0001
                // absorbs floating-point noise.
                EXPECT_NEAR(pixel[c], rgb[c] * 255.0, 0.5001)
                    << "texel " << s << "," << t << " channel " << c;
            }
        }
    }
}

TEST(MakeSampleCommand, FieldsSpanNegativeAndPositiveHeightsWithDarkGridLines)
{
    const Tool::SSampleField field(1);
    double lowest = 1e9;
    double highest = -1e9;
    for (double x = -200.0; x <= 200.0; x += 0.5) {
        for (double y = -200.0; y <= 200.0; y += 0.5) {
            lowest = std::min(lowest, field.Height(x, y));
            highest = std::max(highest, field.Height(x, y));
        }
    }
    // The sampled extremes must come near both limits without passing them: lowest between -20 and
    // -15, highest between 35 and 40.
    EXPECT_LT(lowest, -15.0);
    EXPECT_GT(highest, 35.0);
    EXPECT_GE(lowest, -20.0);
    EXPECT_LE(highest, 40.0);

    double onLine[3];
    double offLine[3];
    // At x = 30.2 the point is on a grid line, where each channel is a quarter of the ramp: a ramp
    // value of 0.8 becomes 0.2.
    field.TextureColour(30.2, 4.0, onLine);
    field.RampColour(30.2, 4.0, offLine);
    for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(onLine[c], offLine[c] * 0.25, 1e-12);
    }
    // Three metres from the nearest line the texture is the plain ramp.
    field.TextureColour(33.0, 4.0, onLine);
    // Here onLine holds the texture colour away from the line. It must equal the ramp exactly, so
    // no tolerance is used, unlike for the scaled value above.
    field.RampColour(33.0, 4.0, offLine);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(onLine[c], offLine[c]);
    }
}

TEST(MakeSampleCommand, SameSeedWritesTheSameFilesAndAnotherSeedOtherHeights)
{
    TestSupport::TempDir dir;
    const std::string a = (dir.Path() / "a").string();
    const std::string b = (dir.Path() / "b").string();
    const std::string c = (dir.Path() / "c").string();
    // Runs a and b take the same arguments in different folders, so neither the path nor the time
    // of writing may enter a leaf file.
    ASSERT_EQ(TestSupport::RunTool({"make-sample", a, "--tiles", "1", "1", "--texture", "8", "--mesh", "4"})
                  .exitCode,
              0);
    ASSERT_EQ(TestSupport::RunTool({"make-sample", b, "--tiles", "1", "1", "--texture", "8", "--mesh", "4"})
                  .exitCode,
              0);
    ASSERT_EQ(TestSupport::RunTool(
                  {"make-sample", c, "--tiles", "1", "1", "--texture", "8", "--mesh", "4", "--seed", "99"})
                  .exitCode,
              0);
    const std::string leaf = "/Data/Tile_-001_-001/Tile_-001_-001_L17_02.osgb";
    const std::string first = TestSupport::ReadFile(a + leaf);
    // Two empty reads would compare equal and prove nothing.
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first, TestSupport::ReadFile(b + leaf));
    EXPECT_NE(first, TestSupport::ReadFile(c + leaf));
    // The files could differ in colour alone, so the heights are compared on the fields
    // themselves.
    EXPECT_NE(Tool::SSampleField(1).Height(3.0, 4.0), Tool::SSampleField(99).Height(3.0, 4.0));
}

TEST(MakeSampleCommand, WritesTheGivenSrsAndOriginIntoTheMetadata)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "sample";
    // The origin starts with a minus sign, yet must be taken as the option's value and not as
    // another option.
    const TestSupport::ToolResult result = TestSupport::RunTool(
        {"make-sample", dataset.string(), "--tiles", "1", "1", "--levels", "1", "--texture", "8", "--mesh",
         "2", "--srs", "EPSG:32650", "--srs-origin", "-500123.456,3320456.789,1e-3"});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("EPSG:32650"), std::string::npos) << result.out;

    tinyxml2::XMLDocument metadata;
    ASSERT_EQ(metadata.LoadFile((dataset / "metadata.xml").string().c_str()), tinyxml2::XML_SUCCESS);
    const tinyxml2::XMLElement* root = metadata.FirstChildElement("ModelMetadata");
    ASSERT_NE(root, nullptr);
    EXPECT_STREQ(root->FirstChildElement("SRS")->GetText(), "EPSG:32650");
    // The text goes in as typed: 1e-3 is not rewritten as 0.001.
    EXPECT_STREQ(root->FirstChildElement("SRSOrigin")->GetText(), "-500123.456,3320456.789,1e-3");

    const TestSupport::ToolResult help = TestSupport::RunTool({"make-sample", "--help"});
    // The defaults promised by --help are the ones the first test finds in the metadata when
    // neither option is given.
    EXPECT_NE(help.out.find("default EPSG:4547"), std::string::npos) << help.out;
    EXPECT_NE(help.out.find("default 500000,3320000,0"), std::string::npos) << help.out;
}

// With --boxes every leaf is flat grey ground at height 0; each tile's three boxes stand in the
// leaves that hold their middles, roofs at their heights, and no box reaches past its tile, so
// tiles still meet edge to edge seen from above.
TEST(MakeSampleCommand, ABoxesSampleHoldsEachTilesBoxesOnFlatGroundWithinTheTile)
{
    TestSupport::TempDir dir;
    const fs::path dataset = dir.Path() / "boxes";
    std::vector<std::string> args = SmallArguments(dataset.string());
    args.push_back("--boxes");
    const TestSupport::ToolResult result = TestSupport::RunTool(args);
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("boxes: flat ground at height 0"), std::string::npos) << result.out;

    const Tool::SSampleOptions options = SmallOptions();
    for (int i = 0; i < options.tilesX; ++i) {
        const std::string tile = Tool::SampleTileName(options, i, 0);
        std::vector<SLeaf> leaves;
        CollectLeaves(dataset / "Data" / tile / (tile + ".osgb"), leaves);
        ASSERT_EQ(leaves.size(), 16u) << tile;
        // A multiset keeps repeats, so the number of roof corners is checked along with their
        // heights. For a 16 m tile one roof at 16 / 8 = 2 gives four 2s, and two roofs at 16 / 2 =
        // 8 give eight 8s.
        std::multiset<float> roofs;
        osg::BoundingBox tileBox;
        for (const SLeaf& leaf : leaves) {
            tileBox.expandBy(leaf.geode->getBoundingBox());
            for (unsigned int d = 0; d < leaf.geode->getNumDrawables(); ++d) {
                const osg::Geometry* face = leaf.geode->getDrawable(d)->asGeometry();
                ASSERT_NE(face, nullptr);
                const auto* vertices = dynamic_cast<const osg::Vec3Array*>(face->getVertexArray());
                const auto* texture = dynamic_cast<const osg::Texture2D*>(
                    face->getStateSet()->getTextureAttribute(0, osg::StateAttribute::TEXTURE));
                ASSERT_TRUE(vertices != nullptr && texture != nullptr && texture->getImage() != nullptr);
                // One texel stands for the whole face, so each face is classed by a single colour:
                // roof by all three channels, ground by red alone. Walls must therefore have
                // another red, or their raised vertices would fail the height check.
                const unsigned char* texel = texture->getImage()->data(0, 0);
                const bool roof = texel[0] == Tool::kBoxRoofColour.r && texel[1] == Tool::kBoxRoofColour.g &&
                                  texel[2] == Tool::kBoxRoofColour.b;
                const bool ground = texel[0] == Tool::kSampleGroundColour.r;
                for (const osg::Vec3& vertex : *vertices) {
                    if (ground) {
                        EXPECT_EQ(vertex.z(), 0.0f) << leaf.path;
                    }
                    if (roof) {
                        roofs.insert(vertex.z());
                    }
                }
            }
        }
        // Four corners for each roof, the boxes s / 8 and s / 2 high.
        EXPECT_EQ(roofs, (std::multiset<float>{2, 2, 2, 2, 8, 8, 8, 8, 8, 8, 8, 8})) << tile;
        const double minX = Tool::TileMinX(options, i);
        // Exact comparison works because -8, 8 and 24 are exact as floats. Walls and roofs are in
        // this box too, so a box reaching over the tile's edge would widen it.
        EXPECT_EQ(tileBox.xMin(), static_cast<float>(minX)) << tile;
        EXPECT_EQ(tileBox.xMax(), static_cast<float>(minX + options.tileSize)) << tile;
        EXPECT_EQ(tileBox.zMin(), 0.0f) << tile;
        EXPECT_EQ(tileBox.zMax(), 8.0f) << tile;
    }
}

// Unusable options are a usage error, and nothing is written.
const CommandCases::SCommandCase kMakeSampleCases[] = {
    {"WithoutFolder", {"make-sample"}, 2},
    {"OntoAFile", {"make-sample", "{file}"}, 2},
    {"UnderAFile",
     {"make-sample", "{file}/dataset"},
     1,
     {"vantrel: cannot create the folder {file}/dataset", ": {file} is a file, not a folder"}},
    {"IntoAFolderThatHoldsSomething", {"make-sample", "{full}"}, 2, {"not empty"}},
    {"NoTiles", {"make-sample", "{out}", "--tiles", "0", "1"}, 2, {"--tiles"}},
    {"TooManyTiles", {"make-sample", "{out}", "--tiles", "1000", "1"}, 2, {"--tiles"}},
    {"TileSizeNegative", {"make-sample", "{out}", "--tile-size", "-1"}, 2, {"--tile-size"}},
    {"TileSizeNaN", {"make-sample", "{out}", "--tile-size", "nan"}, 2, {"--tile-size"}},
    {"TileSizeInfinite", {"make-sample", "{out}", "--tile-size", "inf"}, 2},
    {"LevelsNoNumber", {"make-sample", "{out}", "--levels", "two"}, 2},
    {"LevelsZero", {"make-sample", "{out}", "--levels", "0"}, 2, {"--levels"}},
    {"TooManyLevels", {"make-sample", "{out}", "--levels", "9"}, 2, {"--levels"}},
    {"LevelsBeyondInt", {"make-sample", "{out}", "--levels", "99999999999"}, 2},
    {"OneTexelTexture", {"make-sample", "{out}", "--texture", "1"}, 2, {"--texture"}},
    {"NoMeshCells", {"make-sample", "{out}", "--mesh", "0"}, 2, {"--mesh"}},
    {"InfiniteOrigin", {"make-sample", "{out}", "--origin", "inf", "0"}, 2, {"--origin"}},
    {"UnknownOption", {"make-sample", "{out}", "--frobnicate"}, 2},
    {"SrsMisspelt",
     {"make-sample", "{out}", "--srs", "EPGS:4547"},
     2,
     {"--srs must be", "not \"EPGS:4547\""}},
    {"SrsWithoutCode", {"make-sample", "{out}", "--srs", "EPSG:"}, 2, {"--srs must be"}},
    {"SrsCodeZero", {"make-sample", "{out}", "--srs", "EPSG:0"}, 2, {"--srs must be"}},
    {"SrsWithMarkup", {"make-sample", "{out}", "--srs", "EPSG:1</SRS>"}, 2, {"--srs must be"}},
    {"SrsOriginTwoNumbers",
     {"make-sample", "{out}", "--srs-origin", "500000,3320000"},
     2,
     {"--srs-origin must be three finite numbers X,Y,Z"}},
    {"SrsOriginFourNumbers",
     {"make-sample", "{out}", "--srs-origin", "1,2,3,4"},
     2,
     {"--srs-origin must be"}},
    {"SrsOriginTrailingComma",
     {"make-sample", "{out}", "--srs-origin", "1,2,3,"},
     2,
     {"--srs-origin must be"}},
    {"SrsOriginWord", {"make-sample", "{out}", "--srs-origin", "1,north,3"}, 2, {"--srs-origin must be"}},
    {"SrsOriginInfinite", {"make-sample", "{out}", "--srs-origin", "inf,0,0"}, 2, {"--srs-origin must be"}},
    {"SrsOriginSpaces", {"make-sample", "{out}", "--srs-origin", "1, 2, 3"}, 2, {"--srs-origin must be"}},
};

// Exit code 2 marks a command line that cannot be used, 1 a run that failed: {file}/dataset is an
// acceptable argument whose folder cannot be created, hence the 1 in UnderAFile. Rows without
// error parts still need exactly one line on stderr. CommandCase has to be named without its
// namespace, because the macro pastes the name into identifiers.
INSTANTIATE_TEST_SUITE_P(MakeSample, CommandCase, ::testing::ValuesIn(kMakeSampleCases),
                         CommandCases::CaseName);

}  // namespace
