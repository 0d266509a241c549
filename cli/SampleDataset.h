#pragma once

// A synthetic oblique-photography dataset whose heights and texture are known functions of
// the ground position, so every pixel and height sample of an orthophoto made from it can
// be predicted. The field formulas are inline here so tests can evaluate them.

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace Tool {

inline constexpr const char* kDefaultSampleSrs = "EPSG:4547";
inline constexpr const char* kDefaultSampleSrsOrigin = "500000,3320000,0";

struct SSampleOptions {
    int tilesX = 2;           // tiles along x
    int tilesY = 2;           // tiles along y
    double tileSize = 40.0;   // side of one square tile, metres
    int levels = 2;           // paged levels below the root file; 4^(levels-1) leaves per tile
    int textureSize = 256;    // side of each leaf's texture, texels
    int meshCells = 32;       // grid cells along each side of a leaf mesh
    std::uint32_t seed = 1;   // phases of the height and colour fields, mesh jitter
    double textureNoise = 0;  // spread of per-texel noise on each channel, 0..1 of full scale
    double originX = -20.0;   // local position of the lower-left corner of tile (0, 0)
    double originY = -20.0;
    // Written into metadata.xml: the spatial reference and where the local frame lies in it
    // (CGCS2000 / 3-degree Gauss-Kruger CM 114E by default).
    std::string srs = kDefaultSampleSrs;
    std::string srsOrigin = kDefaultSampleSrsOrigin;
    // Flat ground at height 0 in one grey with boxes on it (SampleBoxesOfTile) instead of the
    // height and colour fields.
    bool boxes = false;
};

// Tile (0, 0) centred on the local origin, so a dataset has negative and positive coordinates.
inline double DefaultSampleOrigin(double tileSize) { return -0.5 * tileSize; }

// Heights and colours of the sample terrain, in local metres. Heights span -20..+40 m.
struct SSampleField {
    double phaseX = 0.0;
    double phaseY = 0.0;

    static constexpr double kTwoPi = 6.283185307179586;
    // Dark grid lines every kGridSpacing metres, kGridHalfWidth either side of the line.
    static constexpr double kGridSpacing = 10.0;
    static constexpr double kGridHalfWidth = 0.5;
    static constexpr double kGridDarkening = 0.25;

    explicit SSampleField(std::uint32_t seed)
        : phaseX(kTwoPi * static_cast<double>(seed % 1000u) / 1000.0),
          phaseY(kTwoPi * static_cast<double>((seed / 1000u) % 1000u + seed % 7u) / 1007.0)
    {
    }

    double Height(double x, double y) const
    {
        return 10.0 + 18.0 * std::sin(x / 17.0 + phaseX) * std::cos(y / 23.0 + phaseY) +
               12.0 * std::sin((x + y) / 41.0 + 0.5 * phaseX);
    }

    // Smooth colour ramp, channels in 0..1, before the grid lines are drawn.
    void RampColour(double x, double y, double rgb[3]) const
    {
        rgb[0] = 0.5 + 0.35 * std::sin(kTwoPi * x / 160.0 + phaseY);
        rgb[1] = 0.5 + 0.35 * std::sin(kTwoPi * y / 130.0 + phaseX);
        rgb[2] = 0.45 + 0.25 * std::cos(kTwoPi * (x - y) / 110.0);
    }

    // Distance from (x, y) to the nearest grid line.
    static double GridLineDistance(double x, double y)
    {
        const double dx = std::fabs(x - kGridSpacing * std::round(x / kGridSpacing));
        const double dy = std::fabs(y - kGridSpacing * std::round(y / kGridSpacing));
        return dx < dy ? dx : dy;
    }

    // The texture's colour at (x, y): the ramp, darkened on the grid lines.
    void TextureColour(double x, double y, double rgb[3]) const
    {
        RampColour(x, y, rgb);
        if (GridLineDistance(x, y) < kGridHalfWidth) {
            for (int c = 0; c < 3; ++c) {
                rgb[c] *= kGridDarkening;
            }
        }
    }
};

// Leaves along each side of a tile.
inline int LeavesPerSide(const SSampleOptions& options) { return 1 << (options.levels - 1); }

// Tile folders are named after the tile's grid position, in tile units from the local origin
// (3-digit signed numbers, as photogrammetry software names them).
inline int TileColumnNumber(const SSampleOptions& options, int i)
{
    return i + static_cast<int>(std::floor(options.originX / options.tileSize));
}
inline int TileRowNumber(const SSampleOptions& options, int j)
{
    return j + static_cast<int>(std::floor(options.originY / options.tileSize));
}

// "Tile_+000_-001" for tile (i, j).
inline std::string SampleTileName(const SSampleOptions& options, int i, int j)
{
    char name[32];
    std::snprintf(name, sizeof name, "Tile_%+04d_%+04d", TileColumnNumber(options, i),
                  TileRowNumber(options, j));
    return name;
}

// Lower-left corner of tile (i, j).
inline double TileMinX(const SSampleOptions& options, int i)
{
    return options.originX + i * options.tileSize;
}
inline double TileMinY(const SSampleOptions& options, int j)
{
    return options.originY + j * options.tileSize;
}

// Colours of a boxes sample, each flat over its face, 8-bit RGB.
struct SSampleColour {
    unsigned char r;
    unsigned char g;
    unsigned char b;
};
inline constexpr SSampleColour kSampleGroundColour{160, 160, 160};
inline constexpr SSampleColour kBoxRoofColour{255, 0, 255};  // magenta
inline constexpr SSampleColour kBoxNorthColour{0, 0, 255};   // the face towards +y: blue
inline constexpr SSampleColour kBoxSouthColour{255, 0, 0};   // towards -y: red
inline constexpr SSampleColour kBoxEastColour{0, 255, 0};    // towards +x: green
inline constexpr SSampleColour kBoxWestColour{255, 255, 0};  // towards -x: yellow

// A box standing on the ground: its footprint and the height of its roof.
struct SSampleBox {
    double minX = 0.0;
    double minY = 0.0;
    double maxX = 0.0;
    double maxY = 0.0;
    double height = 0.0;
};

// The boxes of tile (i, j), in tile sides s from its lower-left corner: a low box in the middle
// (0.375 to 0.625 s each way, s / 8 high) and two tall ones, s / 2 high, near the corners where
// an oblique view shows them over the neighbouring tiles: one at 0.7 to 0.9 s in x and 0.75 to
// 0.95 s in y (north-east), one at 0.1 to 0.3 s in x and 0.05 to 0.25 s in y (south-west).
// Tiles of 40 m: boxes 5 m and 20 m high.
inline std::vector<SSampleBox> SampleBoxesOfTile(const SSampleOptions& options, int i, int j)
{
    const double s = options.tileSize;
    const double x0 = TileMinX(options, i);
    const double y0 = TileMinY(options, j);
    const auto box = [&](double minX, double minY, double maxX, double maxY, double height) {
        return SSampleBox{x0 + minX * s, y0 + minY * s, x0 + maxX * s, y0 + maxY * s, height * s};
    };
    return {box(0.375, 0.375, 0.625, 0.625, 0.125), box(0.7, 0.75, 0.9, 0.95, 0.5),
            box(0.1, 0.05, 0.3, 0.25, 0.5)};
}

struct SSampleSummary {
    int tiles = 0;
    int leafFiles = 0;
    int files = 0;  // every .osgb file written
};

// "EPSG:" and a positive code: the one form of SRS a sample is written with.
bool IsEpsgKey(const std::string& text);

// "X,Y,Z": three finite numbers, nothing else.
bool IsSrsOrigin(const std::string& text);

// Checks the options; returns an empty string when they are usable, else what is wrong.
std::string CheckSampleOptions(const SSampleOptions& options);

// Writes metadata.xml and Data/<tile>/... into `folder` (created when missing).
// Throws std::runtime_error when a file cannot be written.
SSampleSummary WriteSampleDataset(const std::string& folder, const SSampleOptions& options);

}  // namespace Tool
