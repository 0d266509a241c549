/*
 * Writes a synthetic tiled dataset to disk: a metadata file and, for each tile, a folder of paged
 * scene files that refine a coarse ground step by step down to detailed leaves. WriteSampleDataset
 * checks the options, then gives each tile to a CTileWriter, which walks a quadtree from the root
 * file downwards and builds each patch as a textured height surface or as flat ground with
 * coloured boxes. Leaf vertices come from one grid shared by the whole dataset, and the noise is
 * hashed from position and seed instead of drawn from a running generator, so the result doesn't
 * depend on the order in which tiles are written. Each parent names its children's files before
 * they exist, so the naming and the recursion must agree.
 */
#include "SampleDataset.h"

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <osg/Geode>
#include <osg/Geometry>
#include <osg/Group>
#include <osg/Image>
#include <osg/PagedLOD>
#include <osg/Texture2D>
#include <osgDB/Options>
#include <osgDB/WriteFile>
#include <sstream>
#include <stdexcept>

namespace Tool {
namespace {

// A square patch of ground: lower-left corner and side, with its mesh grid.
struct SPatch {
    // The corner and size also anchor the texture: texture coordinates and texel positions are
    // both measured from here, so they must match where the vertices really lie.
    double minX = 0.0;
    double minY = 0.0;
    double size = 0.0;
    // Cells along one side; the mesh has one more vertex than this each way.
    int cells = 1;
    int textureSize = 8;
    // Leaves place their vertices on the dataset-wide grid (origin + index × step), so
    // neighbouring leaves share their edge vertices exactly; zero for coarse patches.
    long long firstColumn = 0;
    long long firstRow = 0;
    // A step above zero selects the shared grid in VertexPosition; zero makes it divide the patch
    // evenly instead.
    double step = 0.0;
    // Has an effect only together with a positive step.
    bool jitter = false;
};

// SplitMix64: a fixed, portable mix, so the same seed gives the same mesh everywhere.
std::uint64_t Mix(std::uint64_t value)
{
    // Unsigned arithmetic wraps by definition in C++, so the multiplications overflow the same way
    // on every platform.
    value += 0x9E3779B97F4A7C15ull;
    value = (value ^ (value >> 30)) * 0xBF58476D1CE4E5B9ull;
    value = (value ^ (value >> 27)) * 0x94D049BB133111EBull;
    return value ^ (value >> 31);
}

// A number in [-0.5, 0.5) fixed by the seed, a grid vertex and an axis.
double JitterFraction(std::uint32_t seed, long long column, long long row, int axis)
{
    // Each input goes through its own round of mixing, so exchanging column and row, or changing
    // just the axis, gives an unrelated number. Negative indices convert to unsigned values in a
    // defined way.
    std::uint64_t key = Mix(seed);
    key = Mix(key ^ static_cast<std::uint64_t>(column));
    key = Mix(key ^ static_cast<std::uint64_t>(row));
    key = Mix(key ^ static_cast<std::uint64_t>(axis));
    // The shift keeps the top 53 bits, which a double holds exactly, and the divisor is 2 to the
    // power 53, so the quotient lies in [0, 1). A shifted key of 2 to the power 52 gives 0.5 and
    // so returns 0.
    return static_cast<double>(key >> 11) / 9007199254740992.0 - 0.5;
}

// A number in [-0.5, 0.5) fixed by the patch, a texel and a channel: photo-like grain that
// compresses as poorly as real imagery.
double TexelNoise(const SPatch& patch, int s, int t, int channel)
{
    // The corner is hashed in steps of 1/1024 unit: 12.5 becomes 12800. Rounding gives the hash a
    // whole number and absorbs tiny differences in how a corner was computed.
    std::uint64_t key = Mix(static_cast<std::uint64_t>(std::llround(patch.minX * 1024.0)));
    key = Mix(key ^ static_cast<std::uint64_t>(std::llround(patch.minY * 1024.0)));
    // The texture size sits above bit 31, clear of the texel column, so a coarse patch and a leaf
    // with the same corner but different texture sizes get different grain.
    key = Mix(key ^ (static_cast<std::uint64_t>(patch.textureSize) << 32) ^ static_cast<std::uint64_t>(s));
    // Shifting the row by two leaves the low two bits for the channel, 0 to 2: row 5 and channel 2
    // give 22, which no other pair gives.
    key = Mix(key ^ (static_cast<std::uint64_t>(t) << 2) ^ static_cast<std::uint64_t>(channel));
    return static_cast<double>(key >> 11) / 9007199254740992.0 - 0.5;
}

// Colours the patch's ground texel by texel from the field. Row 0 lies at the patch's lower edge,
// matching texture coordinate 0 in MakeSurface. The image is returned without an owner; the
// texture that receives it takes the reference.
osg::Image* MakeTextureImage(const SSampleField& field, const SPatch& patch, const std::string& name,
                             double noise)
{
    osg::Image* image = new osg::Image;
    const int side = patch.textureSize;
    image->allocateImage(side, side, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    const double texel = patch.size / side;
    for (int t = 0; t < side; ++t) {
        unsigned char* row = image->data(0, t);
        for (int s = 0; s < side; ++s) {
            double rgb[3];
            // Sampled at the texel's centre: a patch of 64 units with 8 texels a side has texels
            // of 8 units, and the first is sampled 4 units in from the corner.
            field.TextureColour(patch.minX + (s + 0.5) * texel, patch.minY + (t + 0.5) * texel, rgb);
            for (int c = 0; c < 3; ++c) {
                const double noisy = rgb[c] + noise * TexelNoise(patch, s, t, c);
                // Noise can push a channel outside the range, and converting an unclamped value to
                // a byte would not keep it at the limit. A colour of 0.97 with 0.08 of noise gives
                // 1.05, is held at 1 and stored as 255.
                row[3 * s + c] = static_cast<unsigned char>(std::lround(std::clamp(noisy, 0.0, 1.0) * 255.0));
            }
        }
    }
    image->setFileName(name + ".png");
    return image;
}

// Ground position of mesh vertex (a, b) of the patch.
void VertexPosition(const SSampleOptions& options, const SPatch& patch, int a, int b, double& x, double& y)
{
    // Adjoining leaves reach their common edge with the same index: with 4 cells, the last vertex
    // of a leaf starting at column 0 and the first of the leaf starting at column 4 are both
    // column 4. The same arithmetic then gives exactly the same position, where adding up patch
    // sizes could differ in the last bits and open a crack.
    if (patch.step > 0.0) {
        const long long column = patch.firstColumn + a;
        const long long row = patch.firstRow + b;
        x = options.originX + static_cast<double>(column) * patch.step;
        y = options.originY + static_cast<double>(row) * patch.step;
        // Vertices on the border stay on the grid, because the neighbouring leaf has them too. A
        // leaf of one cell has no interior vertex and so no jitter.
        const bool interior = a > 0 && a < patch.cells && b > 0 && b < patch.cells;
        // The fraction is below 0.5 in size, so a vertex moves at most 0.3 of a step along each
        // axis. Two neighbours moving towards each other therefore keep at least 0.4 of a step
        // between them, and the triangles don't fold over.
        if (patch.jitter && interior) {
            // Irregular like a photogrammetric mesh, but never past a neighbouring vertex.
            x += 0.6 * patch.step * JitterFraction(options.seed, column, row, 0);
            y += 0.6 * patch.step * JitterFraction(options.seed, column, row, 1);
        }
        return;
    }
    // Coarse patches are divided evenly from corner to corner: a size of 100 with 2 cells puts
    // vertices at 0, 50 and 100 from the corner.
    x = patch.minX + patch.size * a / patch.cells;
    y = patch.minY + patch.size * b / patch.cells;
}

// Builds a grid of vertices lifted to the field's height, joins them into two triangles per cell
// and drapes one texture over the whole patch. The geode is returned without an owner, so the
// caller has to attach it to a node or hold it in a ref_ptr.
osg::Geode* MakeSurface(const SSampleOptions& options, const SSampleField& field, const SPatch& patch,
                        const std::string& name)
{
    const int side = patch.cells + 1;
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array;
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    vertices->reserve(static_cast<std::size_t>(side) * side);
    texCoords->reserve(static_cast<std::size_t>(side) * side);
    for (int b = 0; b < side; ++b) {
        for (int a = 0; a < side; ++a) {
            double x = 0.0;
            double y = 0.0;
            VertexPosition(options, patch, a, b, x, y);
            // The height is taken at the vertex's final position, after jitter, so the vertex lies
            // on the field's surface wherever it moved.
            vertices->push_back(osg::Vec3(static_cast<float>(x), static_cast<float>(y),
                                          static_cast<float>(field.Height(x, y))));
            // Texture coordinates follow the ground position, not the grid index; a jittered
            // vertex would otherwise drag the colours along with it.
            texCoords->push_back(osg::Vec2(static_cast<float>((x - patch.minX) / patch.size),
                                           static_cast<float>((y - patch.minY) / patch.size)));
        }
    }
    osg::ref_ptr<osg::DrawElementsUInt> triangles = new osg::DrawElementsUInt(GL_TRIANGLES);
    triangles->reserve(static_cast<std::size_t>(patch.cells) * patch.cells * 6);
    for (int b = 0; b < patch.cells; ++b) {
        for (int a = 0; a < patch.cells; ++a) {
            // Vertices are numbered row by row. With 2 cells a row has 3 vertices, so cell (1, 0)
            // has lower left 1 and upper left 4 and yields the triangles 1, 2, 5 and 1, 5, 4, both
            // counterclockwise seen from above.
            const unsigned int lowerLeft = static_cast<unsigned int>(b * side + a);
            const unsigned int upperLeft = lowerLeft + static_cast<unsigned int>(side);
            triangles->push_back(lowerLeft);
            triangles->push_back(lowerLeft + 1);
            triangles->push_back(upperLeft + 1);
            triangles->push_back(lowerLeft);
            triangles->push_back(upperLeft + 1);
            triangles->push_back(upperLeft);
        }
    }

    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get(), osg::Array::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(triangles.get());

    osg::ref_ptr<osg::Texture2D> texture =
        new osg::Texture2D(MakeTextureImage(field, patch, name, options.textureNoise));
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::LINEAR_MIPMAP_LINEAR);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::LINEAR);
    // Clamping keeps filtering at the patch's edge from blending in texels of the opposite edge,
    // which would show as a seam between patches.
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, texture.get(), osg::StateAttribute::ON);

    osg::Geode* geode = new osg::Geode;
    geode->addDrawable(geometry.get());
    return geode;
}

// A texture of one colour, sampled without blending, so every pixel of its face shows exactly it.
osg::Texture2D* MakeFlatTexture(const SSampleColour& colour, const std::string& name)
{
    osg::Image* image = new osg::Image;
    // All texels are equal, so the size has no influence on the colour shown.
    constexpr int kSide = 2;
    image->allocateImage(kSide, kSide, 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    for (int t = 0; t < kSide; ++t) {
        for (int s = 0; s < kSide; ++s) {
            unsigned char* texel = image->data(s, t);
            texel[0] = colour.r;
            texel[1] = colour.g;
            texel[2] = colour.b;
        }
    }
    image->setFileName(name + ".png");
    osg::Texture2D* texture = new osg::Texture2D(image);
    texture->setFilter(osg::Texture::MIN_FILTER, osg::Texture::NEAREST);
    texture->setFilter(osg::Texture::MAG_FILTER, osg::Texture::NEAREST);
    texture->setWrap(osg::Texture::WRAP_S, osg::Texture::CLAMP_TO_EDGE);
    texture->setWrap(osg::Texture::WRAP_T, osg::Texture::CLAMP_TO_EDGE);
    return texture;
}

// A flat quad through four corners in order around it, in one colour.
osg::Geometry* MakeFlatQuad(const osg::Vec3 (&corners)[4], const SSampleColour& colour,
                            const std::string& name)
{
    osg::ref_ptr<osg::Vec3Array> vertices = new osg::Vec3Array(4, corners);
    osg::ref_ptr<osg::Vec2Array> texCoords = new osg::Vec2Array;
    for (const osg::Vec2 uv : {osg::Vec2(0, 0), osg::Vec2(1, 0), osg::Vec2(1, 1), osg::Vec2(0, 1)}) {
        texCoords->push_back(uv);
    }
    osg::ref_ptr<osg::DrawElementsUInt> triangles = new osg::DrawElementsUInt(GL_TRIANGLES);
    // The two triangles share the diagonal from corner 0 to corner 2 and keep the winding of the
    // corners, so the caller's corner order decides which way the quad faces.
    for (const unsigned int index : {0u, 1u, 2u, 0u, 2u, 3u}) {
        triangles->push_back(index);
    }
    osg::Geometry* geometry = new osg::Geometry;
    geometry->setVertexArray(vertices.get());
    geometry->setTexCoordArray(0, texCoords.get(), osg::Array::BIND_PER_VERTEX);
    geometry->addPrimitiveSet(triangles.get());
    geometry->getOrCreateStateSet()->setTextureAttributeAndModes(0, MakeFlatTexture(colour, name),
                                                                 osg::StateAttribute::ON);
    return geometry;
}

// The roof and the four walls of a box, each in its colour.
void AddBox(osg::Geode& geode, const SSampleBox& box, const std::string& name)
{
    const float x0 = static_cast<float>(box.minX);
    const float y0 = static_cast<float>(box.minY);
    const float x1 = static_cast<float>(box.maxX);
    const float y1 = static_cast<float>(box.maxY);
    const float h = static_cast<float>(box.height);
    // Each face lists its corners counterclockwise as seen from outside the box, so all five turn
    // their front outwards. There is no floor: the walls start at height 0, on the ground quad.
    const osg::Vec3 roof[4] = {{x0, y0, h}, {x1, y0, h}, {x1, y1, h}, {x0, y1, h}};
    const osg::Vec3 north[4] = {{x1, y1, 0}, {x0, y1, 0}, {x0, y1, h}, {x1, y1, h}};
    const osg::Vec3 south[4] = {{x0, y0, 0}, {x1, y0, 0}, {x1, y0, h}, {x0, y0, h}};
    const osg::Vec3 east[4] = {{x1, y0, 0}, {x1, y1, 0}, {x1, y1, h}, {x1, y0, h}};
    const osg::Vec3 west[4] = {{x0, y1, 0}, {x0, y0, 0}, {x0, y0, h}, {x0, y1, h}};
    geode.addDrawable(MakeFlatQuad(roof, kBoxRoofColour, name + "_roof"));
    geode.addDrawable(MakeFlatQuad(north, kBoxNorthColour, name + "_north"));
    geode.addDrawable(MakeFlatQuad(south, kBoxSouthColour, name + "_south"));
    geode.addDrawable(MakeFlatQuad(east, kBoxEastColour, name + "_east"));
    geode.addDrawable(MakeFlatQuad(west, kBoxWestColour, name + "_west"));
}

// Flat grey ground over the patch at height 0, with the boxes whose middle lies on it.
osg::Geode* MakeBoxesGround(const SSampleOptions& options, const SPatch& patch,
                            const std::vector<SSampleBox>& boxes, const std::string& name)
{
    double x0 = 0.0;
    double y0 = 0.0;
    double x1 = 0.0;
    double y1 = 0.0;
    // The corners come from the same grid as the vertices of a surface leaf, so neighbouring
    // ground quads meet exactly. Corner vertices are never jittered.
    VertexPosition(options, patch, 0, 0, x0, y0);
    VertexPosition(options, patch, patch.cells, patch.cells, x1, y1);
    const float fx0 = static_cast<float>(x0);
    const float fy0 = static_cast<float>(y0);
    const float fx1 = static_cast<float>(x1);
    const float fy1 = static_cast<float>(y1);
    const osg::Vec3 ground[4] = {{fx0, fy0, 0}, {fx1, fy0, 0}, {fx1, fy1, 0}, {fx0, fy1, 0}};
    osg::Geode* geode = new osg::Geode;
    geode->addDrawable(MakeFlatQuad(ground, kSampleGroundColour, name + "_ground"));
    int number = 0;
    for (const SSampleBox& box : boxes) {
        const double middleX = 0.5 * (box.minX + box.maxX);
        const double middleY = 0.5 * (box.minY + box.maxY);
        // The lower edges count as inside and the upper edges as outside, so a box whose middle
        // falls right on a shared edge goes to one patch, not to both. The box is drawn whole,
        // even where it reaches past the patch.
        if (middleX >= x0 && middleX < x1 && middleY >= y0 && middleY < y1) {
            // The number grows only for boxes placed here, which keeps their texture names
            // distinct within the patch.
            AddBox(*geode, box, name + "_box" + std::to_string(number++));
        }
    }
    return geode;
}

// Coarse levels keep a lighter mesh and texture in memory, as real tiles do.
SPatch CoarsePatch(const SSampleOptions& options, double minX, double minY, double size)
{
    SPatch patch;
    patch.minX = minX;
    patch.minY = minY;
    patch.size = size;
    // A quarter of the leaf's cells, but at least 2: 32 cells become 8, and 10 become 2. The
    // texture is treated likewise with a floor of 8, so 256 texels become 64. The step stays 0,
    // which selects the even division in VertexPosition.
    patch.cells = options.meshCells / 4 > 2 ? options.meshCells / 4 : 2;
    patch.textureSize = options.textureSize / 4 > 8 ? options.textureSize / 4 : 8;
    return patch;
}

// Writes the files of one tile as a quadtree. The root and every inner level hold coarse patches
// wrapped in paged nodes that name the next finer file, and the last level holds the leaves. A
// block is known by its string of quadrant digits, which gives the file name, and by its
// lower-left leaf index, which gives its place on the ground; both are passed down the recursion
// together.
class CTileWriter {
public:
    CTileWriter(const SSampleOptions& options, const std::string& tileFolder, const std::string& tileName,
                int tileI, int tileJ)
        : m_options(options),
          m_field(options.seed),
          m_folder(tileFolder),
          m_name(tileName),
          m_tileI(tileI),
          m_tileJ(tileJ)
    {
        m_writeOptions = new osgDB::Options;
        // Real tiles carry their textures inside the scene files.
        m_writeOptions->setPluginStringData("WriteImageHint", "IncludeData");
    }

    // Writes the root, a coarse patch over the whole tile, and then everything below it. With 3
    // levels that makes 22 files: the root, 1 and 4 inner files, and 16 leaves.
    void WriteTile(SSampleSummary& summary)
    {
        const double minX = TileMinX(m_options, m_tileI);
        const double minY = TileMinY(m_options, m_tileJ);
        const std::string firstLevel = LevelFileName(1, "0");
        osg::ref_ptr<osg::PagedLOD> root = MakePagedNode(
            CoarsePatch(m_options, minX, minY, m_options.tileSize), firstLevel, m_name + "_coarse");
        Write(*root, m_name + ".osgb", summary);
        // The level and digits have to be the ones used for firstLevel above, or the root would
        // point to a file that is never written.
        WriteLevel(1, "0", 0, 0, summary);
    }

private:
    // There is one digit per level: level 1 with digits 0 ends in _L16_0, and its quadrant 2 on
    // level 2 ends in _L17_02.
    std::string LevelStem(int level, const std::string& digits) const
    {
        // Real datasets number the first paged level below the root 16.
        return m_name + "_L" + std::to_string(15 + level) + "_" + digits;
    }
    // The name carries no folder, since all files of a tile lie side by side and the paged
    // reference is resolved from the file that holds it.
    std::string LevelFileName(int level, const std::string& digits) const
    {
        return LevelStem(level, digits) + ".osgb";
    }

    // The ground of a patch: the sample's fields, or for a boxes sample the flat ground with the
    // tile's boxes that stand on it (none on the coarse levels).
    osg::Geode* MakeGround(const SPatch& patch, const std::string& name, bool leaf) const
    {
        if (!m_options.boxes) {
            return MakeSurface(m_options, m_field, patch, name);
        }
        // Coarse patches get an empty list, so the boxes appear only once the viewer has paged in
        // the leaves.
        const std::vector<SSampleBox> boxes =
            leaf ? SampleBoxesOfTile(m_options, m_tileI, m_tileJ) : std::vector<SSampleBox>();
        return MakeBoxesGround(m_options, patch, boxes, name);
    }

    // Pairs a coarse patch, stored in the node itself, with the name of the file that replaces it
    // when seen closer. The finer file is not opened here and need not exist yet.
    osg::PagedLOD* MakePagedNode(const SPatch& coarse, const std::string& finerFile,
                                 const std::string& textureName)
    {
        osg::PagedLOD* node = new osg::PagedLOD;
        node->addChild(MakeGround(coarse, textureName, false));
        const double half = 0.5 * coarse.size;
        // A fixed centre and radius make the size on screen independent of which child is loaded,
        // so the switch doesn't shift when the finer file arrives.
        node->setCenterMode(osg::LOD::USER_DEFINED_CENTER);
        node->setCenter(
            osg::Vec3(static_cast<float>(coarse.minX + half), static_cast<float>(coarse.minY + half), 10.0f));
        // The distance from centre to corner is about 1.414 times half the side, so 1.5 covers the
        // square, and the extra 30 units leave room for height. A patch of 100 units gets 50 x 1.5
        // + 30 = 105, against 70.7 to its corner.
        node->setRadius(static_cast<float>(half * 1.5 + 30.0));
        node->setRangeMode(osg::LOD::PIXEL_SIZE_ON_SCREEN);
        // The coarse child serves below 256 pixels on screen and the paged one from 256 up. The
        // two ranges meet without overlap, so one size never selects both.
        node->setRange(0, 0.0f, 256.0f);
        node->setFileName(0, "");
        node->setRange(1, 256.0f, FLT_MAX);
        node->setFileName(1, finerFile);
        return node;
    }

    // The file of `level` for the leaf block whose lower-left leaf is (leafI, leafJ).
    void WriteLevel(int level, const std::string& digits, int leafI, int leafJ, SSampleSummary& summary)
    {
        const int leaves = LeavesPerSide(m_options);
        // Halves with each level: with 4 leaves a side, the blocks of levels 1, 2 and 3 span 4, 2
        // and 1 leaves.
        const int span = leaves >> (level - 1);  // leaves along each side of this block
        const std::string fileName = LevelFileName(level, digits);
        // The last level ends the recursion. With a single level this is already the first call,
        // and the tile consists of the root and one leaf.
        if (level == m_options.levels) {
            osg::ref_ptr<osg::Geode> leaf =
                MakeGround(LeafPatch(leafI, leafJ), LevelStem(level, digits), true);
            Write(*leaf, fileName, summary);
            ++summary.leafFiles;
            return;
        }
        const int half = span / 2;
        const double leafSize = m_options.tileSize / leaves;
        osg::ref_ptr<osg::Group> group = new osg::Group;
        // Quadrants: 0 lower left, 1 lower right, 2 upper left, 3 upper right.
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            // The remainder picks the column and the quotient the row: from leaf (0, 0) with half
            // 2, quadrant 1 starts at (2, 0), quadrant 2 at (0, 2) and quadrant 3 at (2, 2).
            const int childI = leafI + (quadrant % 2) * half;
            const int childJ = leafJ + (quadrant / 2) * half;
            const std::string childDigits = digits + std::to_string(quadrant);
            const SPatch coarse =
                CoarsePatch(m_options, TileMinX(m_options, m_tileI) + childI * leafSize,
                            TileMinY(m_options, m_tileJ) + childJ * leafSize, half * leafSize);
            // Names the file that the second loop is going to write for this quadrant.
            group->addChild(MakePagedNode(coarse, LevelFileName(level + 1, childDigits),
                                          LevelStem(level + 1, childDigits) + "_coarse"));
        }
        Write(*group, fileName, summary);
        // The digits and leaf corner must be formed as in the loop above; otherwise a paged node
        // would load the wrong ground or find no file.
        for (int quadrant = 0; quadrant < 4; ++quadrant) {
            WriteLevel(level + 1, digits + std::to_string(quadrant), leafI + (quadrant % 2) * half,
                       leafJ + (quadrant / 2) * half, summary);
        }
    }

    // Places a leaf on the dataset-wide grid by counting all cells before it, across tiles.
    SPatch LeafPatch(int leafI, int leafJ) const
    {
        const int leaves = LeavesPerSide(m_options);
        SPatch patch;
        patch.cells = m_options.meshCells;
        patch.textureSize = m_options.textureSize;
        // A tile of 100 units with 4 leaves a side and 5 cells per leaf has a step of 5. Leaf 2 of
        // tile 1 then starts at column (1 x 4 + 2) x 5 = 30, which is 150 units from the origin.
        patch.step = m_options.tileSize / (static_cast<double>(leaves) * m_options.meshCells);
        patch.firstColumn = (static_cast<long long>(m_tileI) * leaves + leafI) * m_options.meshCells;
        patch.firstRow = (static_cast<long long>(m_tileJ) * leaves + leafJ) * m_options.meshCells;
        // Computed by the same expression as in VertexPosition, so the leaf's first vertex gets a
        // texture coordinate of exactly 0.
        patch.minX = m_options.originX + static_cast<double>(patch.firstColumn) * patch.step;
        patch.minY = m_options.originY + static_cast<double>(patch.firstRow) * patch.step;
        patch.size = patch.cells * patch.step;
        patch.jitter = true;
        return patch;
    }

    void Write(const osg::Node& node, const std::string& fileName, SSampleSummary& summary)
    {
        // The folder must end in a separator, because the two strings are simply joined.
        const std::string path = m_folder + fileName;
        if (!osgDB::writeNodeFile(node, path, m_writeOptions.get())) {
            throw std::runtime_error("cannot write " + path);
        }
        // Counted only after a successful write; a failure throws and ends the whole run.
        ++summary.files;
    }

    // Held by reference, so the caller's options must outlive the writer.
    const SSampleOptions& m_options;
    SSampleField m_field;
    std::string m_folder;
    std::string m_name;
    int m_tileI;
    int m_tileJ;
    osg::ref_ptr<osgDB::Options> m_writeOptions;
};

// Both texts are checked before (an EPSG key and numbers), so neither needs XML escaping.
void WriteMetadata(const std::string& path, const SSampleOptions& options)
{
    // A failed open is not tested here: the stream then ignores the output, and the check after
    // the flush reports it together with any write error.
    std::ofstream out(path, std::ios::trunc);
    out << "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<ModelMetadata version=\"1\">\n"
           "\t<SRS>"
        << options.srs
        << "</SRS>\n"
           "\t<SRSOrigin>"
        << options.srsOrigin
        << "</SRSOrigin>\n"
           "\t<Texture>\n"
           "\t\t<ColorSource>Visible</ColorSource>\n"
           "\t</Texture>\n"
           "</ModelMetadata>\n";
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path);
    }
}

}  // namespace

bool IsEpsgKey(const std::string& text)
{
    const std::string prefix = "EPSG:";
    // At most nine digits are allowed, so the largest code, 999999999, fits even a 32-bit long and
    // the conversion below cannot overflow.
    if (text.size() <= prefix.size() || text.size() > prefix.size() + 9 ||
        text.compare(0, prefix.size(), prefix) != 0) {
        return false;
    }
    const std::string code = text.substr(prefix.size());
    // The digit test runs first and stops the expression on failure, so stol never sees text it
    // would throw on. EPSG:0 consists of digits but is refused by the last test.
    return std::all_of(code.begin(), code.end(), [](char c) { return c >= '0' && c <= '9'; }) &&
           std::stol(code) > 0;
}

// Walks the text once, number by number, and accepts it only if exactly three numbers and two
// commas use it up.
bool IsSrsOrigin(const std::string& text)
{
    const char* position = text.data();
    const char* const end = text.data() + text.size();
    for (int axis = 0; axis < 3; ++axis) {
        // The end is tested before the character is read, so a text that stops after one or two
        // numbers is refused without reading past it.
        if (axis > 0 && (position == end || *position++ != ',')) {
            return false;
        }
        double value = 0.0;
        // from_chars ignores the locale and skips no spaces, so the decimal mark is always a point
        // and "1, 2,3" is refused. It does accept inf and nan, which is why the value is tested
        // for being finite.
        const std::from_chars_result parsed = std::from_chars(position, end, value);
        if (parsed.ec != std::errc() || !std::isfinite(value)) {
            return false;
        }
        position = parsed.ptr;
    }
    // Anything left over, such as a fourth number or a unit, makes the text invalid.
    return position == end;
}

// Returns the first broken rule as a message, or an empty text when the options can be used. The
// tests for tile size and noise are negated comparisons so that NaN fails them; an infinite tile
// size needs the separate finite test.
std::string CheckSampleOptions(const SSampleOptions& options)
{
    // Rules: at least one tile each way and at most 999 (three-digit names); a positive, finite
    // tile size; 1 to 8 levels; textures of 2 to 4096 texels; 1 to 1024 mesh cells; a finite origin;
    // noise from 0 to 1; an EPSG key; an SRS origin of three finite numbers.
    std::ostringstream problem;
    if (options.tilesX < 1 || options.tilesY < 1 || options.tilesX > 999 || options.tilesY > 999) {
        problem << "--tiles needs two whole numbers from 1 to 999";
    } else if (!(options.tileSize > 0.0) || !std::isfinite(options.tileSize)) {
        problem << "--tile-size must be a positive number of metres";
    } else if (options.levels < 1 || options.levels > 8) {
        problem << "--levels must be from 1 to 8";
    } else if (options.textureSize < 2 || options.textureSize > 4096) {
        problem << "--texture must be from 2 to 4096 texels";
    } else if (options.meshCells < 1 || options.meshCells > 1024) {
        problem << "--mesh must be from 1 to 1024 cells";
    } else if (!std::isfinite(options.originX) || !std::isfinite(options.originY)) {
        problem << "--origin must be two finite numbers";
    } else if (!(options.textureNoise >= 0.0 && options.textureNoise <= 1.0)) {
        problem << "--noise must be from 0 to 1";
    } else if (!IsEpsgKey(options.srs)) {
        problem << "--srs must be EPSG: and a code, such as EPSG:4547, not \"" << options.srs << '"';
    } else if (!IsSrsOrigin(options.srsOrigin)) {
        problem << "--srs-origin must be three finite numbers X,Y,Z, such as 500000,3320000,0, not \""
                << options.srsOrigin << '"';
    }
    return problem.str();
}

SSampleSummary WriteSampleDataset(const std::string& folder, const SSampleOptions& options)
{
    // Checked before any folder is created, so bad options leave the disk untouched.
    const std::string problem = CheckSampleOptions(options);
    if (!problem.empty()) {
        throw std::invalid_argument(problem);
    }
    const std::filesystem::path root(folder);
    // Creates the dataset folder itself along with Data, accepts folders that exist already, and
    // throws when one cannot be made.
    std::filesystem::create_directories(root / "Data");
    WriteMetadata((root / "metadata.xml").string(), options);

    SSampleSummary summary;
    for (int j = 0; j < options.tilesY; ++j) {
        for (int i = 0; i < options.tilesX; ++i) {
            const std::string name = SampleTileName(options, i, j);
            const std::filesystem::path tileFolder = root / "Data" / name;
            std::filesystem::create_directories(tileFolder);
            // The added slash is the separator that CTileWriter relies on when it joins folder and
            // file name.
            CTileWriter writer(options, tileFolder.string() + "/", name, i, j);
            writer.WriteTile(summary);
            // Reached only when all files of the tile were written, since a failed write throws.
            ++summary.tiles;
        }
    }
    return summary;
}

}  // namespace Tool
