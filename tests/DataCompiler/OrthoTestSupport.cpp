/*
 * Makes sample datasets with the command-line tool, reads back what an orthophoto run wrote, and
 * judges it against ground truth worked out from the sample's options. TruthTiles turns the
 * options into ground boxes and pixel rectangles on one global grid, and FrameOf places a block's
 * box on that same grid, so a block pixel plus the frame's x0 and y0 is a global pixel.
 * GroundOfPixel maps that pixel back to a ground point, where ExpectBlockMatchesTruth evaluates
 * the sample field. The comparison holds only if dataset, tiles and frame come from the same
 * options and resolution.
 */
#include "OrthoTestSupport.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <osgDB/ReadFile>
#include <sstream>

namespace OrthoTest {
namespace {

// Seventeen significant digits let a double survive the trip through text unchanged.
// std::to_string would stop at six decimals, and the tool would then build its sample from
// slightly different numbers than TruthTiles uses.
std::string Number(double value)
{
    std::ostringstream text;
    text.precision(17);
    text << value;
    return text.str();
}

}  // namespace

TestSupport::ToolResult MakeSample(const fs::path& folder, const Tool::SSampleOptions& options)
{
    std::vector<std::string> args{"make-sample",
                                  folder.string(),
                                  "--tiles",
                                  std::to_string(options.tilesX),
                                  std::to_string(options.tilesY),
                                  "--tile-size",
                                  Number(options.tileSize),
                                  "--levels",
                                  std::to_string(options.levels),
                                  "--texture",
                                  std::to_string(options.textureSize),
                                  "--mesh",
                                  std::to_string(options.meshCells),
                                  "--seed",
                                  std::to_string(options.seed),
                                  "--origin",
                                  Number(options.originX),
                                  Number(options.originY)};
    // The flag takes no value, so it is either present or absent.
    if (options.boxes) {
        args.push_back("--boxes");
    }
    return TestSupport::RunTool(args);
}

// Both samples are made with tile index (0, 0) and differ only in origin. `options` is taken by
// value, so forcing one tile and moving the origin does not reach the caller.
bool MakeFarApartSample(const fs::path& dataset, const fs::path& scratch, Tool::SSampleOptions options,
                        double farX, double farY)
{
    options.tilesX = 1;
    options.tilesY = 1;
    if (MakeSample(dataset, options).exitCode != 0) {
        return false;
    }
    options.originX = farX;
    options.originY = farY;
    if (MakeSample(scratch, options).exitCode != 0) {
        return false;
    }
    // The name is asked for after the origin has moved, because it must be that of the tile just
    // made in `scratch`. Only the tile's folder is moved; whatever else the second sample wrote
    // stays behind in `scratch`.
    const std::string farTile = Tool::SampleTileName(options, 0, 0);
    fs::rename(scratch / "Data" / farTile, dataset / "Data" / farTile);
    return true;
}

TestSupport::ToolResult RunToolOnDisplay(const std::string& display, const std::vector<std::string>& args)
{
    if (display.empty()) {
        return TestSupport::RunTool(args);
    }
    // Going through `env` sets DISPLAY for the child process alone, so the test process and later
    // runs keep their own display.
    std::vector<std::string> command{"DISPLAY=" + display, VANTREL_TOOL_PATH};
    command.insert(command.end(), args.begin(), args.end());
    return TestSupport::RunProgram("env", command);
}

// Tiles come out row by row with i running fastest, so the tile at (i, j) has index j * tilesX +
// i. For a 20 m tile from -10 at 0.25, the rectangle starts at floor(-10 / 0.25) = -40 and is
// ceil(20 / 0.25) = 80 pixels wide.
std::vector<STruthTile> TruthTiles(const Tool::SSampleOptions& options, double resolution)
{
    // The generator puts leaf vertices at origin + index × step, tile edges included.
    const long long cellsPerTile = static_cast<long long>(Tool::LeavesPerSide(options)) * options.meshCells;
    const double step = options.tileSize / static_cast<double>(cellsPerTile);
    std::vector<STruthTile> tiles;
    for (int j = 0; j < options.tilesY; ++j) {
        for (int i = 0; i < options.tilesX; ++i) {
            STruthTile tile;
            // The edge is computed in double and then narrowed to float; the rectangle below is
            // derived from the narrowed value, just as FrameOf works from float edges.
            tile.minX = static_cast<float>(options.originX + static_cast<double>(i * cellsPerTile) * step);
            tile.maxX =
                static_cast<float>(options.originX + static_cast<double>((i + 1) * cellsPerTile) * step);
            tile.minY = static_cast<float>(options.originY + static_cast<double>(j * cellsPerTile) * step);
            tile.maxY =
                static_cast<float>(options.originY + static_cast<double>((j + 1) * cellsPerTile) * step);
            tile.rect.x = static_cast<int>(std::floor(tile.minX / resolution));
            tile.rect.y = static_cast<int>(std::floor(tile.minY / resolution));
            // The size comes from the extent alone, not from the cells that the box touches. A box
            // from 0.25 to 1.25 at 0.5 starts in cell 0 and gets ceil(1 / 0.5) = 2 pixels,
            // although its right edge lies in cell 2.
            tile.rect.width =
                static_cast<int>(std::ceil(static_cast<double>(tile.maxX - tile.minX) / resolution));
            tile.rect.height =
                static_cast<int>(std::ceil(static_cast<double>(tile.maxY - tile.minY) / resolution));
            tiles.push_back(tile);
        }
    }
    return tiles;
}

// The first tile in list order wins where rectangles overlap. When no rectangle holds the pixel, x
// and y keep the values that the caller gave them.
bool GroundOfPixel(const std::vector<STruthTile>& tiles, int column, int row, double& x, double& y)
{
    for (const STruthTile& tile : tiles) {
        const int k = column - tile.rect.x;
        const int l = row - tile.rect.y;
        // The far edges are excluded, so a pixel on the seam between two adjoining rectangles
        // belongs to just one of them.
        if (k >= 0 && k < tile.rect.width && l >= 0 && l < tile.rect.height) {
            // A tile image spans exactly the tile's box.
            x = tile.minX + (k + 0.5) * (static_cast<double>(tile.maxX - tile.minX) / tile.rect.width);
            // The pixel size is the extent divided by the pixel count, which is smaller than the
            // resolution when the count was rounded up: 1 m at 0.3 gives 4 pixels of 0.25 m. The
            // added 0.5 picks the pixel's centre.
            y = tile.minY + (l + 0.5) * (static_cast<double>(tile.maxY - tile.minY) / tile.rect.height);
            return true;
        }
    }
    return false;
}

std::vector<std::string> SplitLines(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A closing line end adds no extra entry, but an empty line before it is kept: "a\n\n" gives
    // "a" and "". Empty text gives no lines at all.
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

SBlockOutput ReadBlock(const fs::path& output, int block, const std::string& extension)
{
    SBlockOutput files;
    const std::string stem = (output / (std::to_string(block) + "image.")).string();
    // A file that cannot be read leaves the image null, so callers have to check it before use.
    files.image = osgDB::readImageFile(stem + extension);
    // The world file's extension is shortened only for png; the others just gain a "w", so "jpg"
    // is looked up as "jpgw".
    files.worldFile =
        SplitLines(TestSupport::ReadFile(stem + (extension == "png" ? "pnw" : extension + "w")));
    files.heightText = TestSupport::ReadFile(stem + "txt");
    return files;
}

// Uses the same floor and ceil as TruthTiles, which keeps block pixels and tile rectangles on one
// grid. A box from -10 to 30 at 0.125 starts at -80 and is 320 pixels wide.
SFrame FrameOf(float minX, float minY, float maxX, float maxY, double resolution)
{
    SFrame frame;
    frame.minX = minX;
    frame.minY = minY;
    frame.x0 = static_cast<int>(std::floor(minX / resolution));
    frame.y0 = static_cast<int>(std::floor(minY / resolution));
    frame.width = static_cast<int>(std::ceil(static_cast<double>(maxX - minX) / resolution));
    frame.height = static_cast<int>(std::ceil(static_cast<double>(maxY - minY) / resolution));
    return frame;
}

// Runs in two passes, first over the mosaic's pixels and then over the height file's lines. A
// failed ASSERT ends only this function, and the calling test goes on.
void ExpectBlockMatchesTruth(const SBlockOutput& block, const SFrame& frame,
                             const std::vector<STruthTile>& tiles, const Tool::SSampleField& field,
                             double resolution, double lineMargin, const std::string& what)
{
    SCOPED_TRACE(what);
    ASSERT_TRUE(block.image.valid());
    ASSERT_EQ(block.image->s(), frame.width);
    ASSERT_EQ(block.image->t(), frame.height);
    // The loops below read four bytes per pixel, so any other layout has to stop the check here.
    ASSERT_EQ(block.image->getPixelFormat(), static_cast<GLenum>(GL_RGBA));

    // Texture filtering and 8-bit rounding.
    constexpr double kColourTolerance = 4.0;
    int wrong = 0;
    int covered = 0;
    int checkedRamp = 0;
    int checkedLine = 0;
    for (int row = 0; row < frame.height; ++row) {
        for (int column = 0; column < frame.width; ++column) {
            const unsigned char* pixel = block.image->data(column, row);
            double x = 0.0;
            double y = 0.0;
            if (!GroundOfPixel(tiles, frame.x0 + column, frame.y0 + row, x, y)) {
                if (pixel[0] != 127 || pixel[1] != 127 || pixel[2] != 127 || pixel[3] != 0) {
                    // The counter goes up before it is compared, so each wrong pixel is counted
                    // even though only the first five are described.
                    if (++wrong <= 5) {
                        ADD_FAILURE()
                            << "pixel " << column << "," << row << " outside every tile is not the fill";
                    }
                }
                continue;
            }
            ++covered;
            if (pixel[3] != 255) {
                if (++wrong <= 5) {
                    ADD_FAILURE() << "hole at pixel " << column << "," << row << " (ground " << x << ", " << y
                                  << ")";
                }
                continue;
            }
            const double distance = Tool::SSampleField::GridLineDistance(x, y);
            double rgb[3];
            field.RampColour(x, y, rgb);
            double scale = 1.0;
            // Pixels fall into three bands by their distance to the nearest grid line: clearly
            // ramp, clearly line, and a blurred band that is skipped. `lineMargin` has to stay
            // below kGridHalfWidth, otherwise no pixel counts as line and the expectation on
            // `checkedLine` fails.
            if (distance > Tool::SSampleField::kGridHalfWidth + lineMargin) {
                ++checkedRamp;
            } else if (distance < Tool::SSampleField::kGridHalfWidth - lineMargin) {
                scale = Tool::SSampleField::kGridDarkening;
                ++checkedLine;
            } else {
                continue;
            }
            for (int c = 0; c < 3; ++c) {
                if (std::fabs(pixel[c] - rgb[c] * scale * 255.0) > kColourTolerance) {
                    if (++wrong <= 5) {
                        ADD_FAILURE() << "pixel " << column << "," << row << " (ground " << x << ", " << y
                                      << ") channel " << c << " is " << int(pixel[c]) << ", expected "
                                      << rgb[c] * scale * 255.0;
                    }
                    // One bad channel is enough, so a pixel adds at most one to `wrong`.
                    break;
                }
            }
        }
    }
    EXPECT_EQ(wrong, 0) << "wrong pixels";
    // Guards against a check that passes because it looked at almost nothing. With 6400 covered
    // pixels, more than 3200 must have been compared with the ramp; a frame with no covered pixel
    // fails as well.
    EXPECT_GT(checkedRamp, covered / 2) << "most pixels are checked against the ramp";
    EXPECT_GT(checkedLine, 0) << "some pixels are checked on the grid lines";

    // Height samples: the lower-left corner of each sampled pixel, and the decoded height.
    const int longer = frame.width > frame.height ? frame.width : frame.height;
    // The integer division keeps about 500 to 1000 samples along a long side: 1200 pixels give a
    // step of 2, while 320 give 0, which is raised to 1.
    const int step = longer / 500 > 0 ? longer / 500 : 1;
    // The mesh interpolates the height function; the encoding keeps 16 bits of mantissa.
    constexpr double kHeightTolerance = 0.03;
    int samples = 0;
    int wrongHeights = 0;
    std::istringstream in(block.heightText);
    double sx = 0.0;
    double sy = 0.0;
    double h = 0.0;
    // Reading stops at the first text that is not a number. A damaged or shortened file therefore
    // shows up in the sample count below rather than here.
    while (in >> sx >> sy >> h) {
        ++samples;
        // Rounding to the nearest pixel absorbs the small error of coordinates printed as text.
        // With minX -10 and resolution 0.25, a sample at -9.75 is column 1.
        const long column = std::lround((sx - frame.minX) / resolution);
        const long row = std::lround((sy - frame.minY) / resolution);
        double x = 0.0;
        double y = 0.0;
        const bool onGrid = column % step == 0 && row % step == 0;
        if (!onGrid ||
            !GroundOfPixel(tiles, frame.x0 + static_cast<int>(column), frame.y0 + static_cast<int>(row), x,
                           y) ||
            std::fabs(h - field.Height(x, y)) > kHeightTolerance) {
            if (++wrongHeights <= 5) {
                ADD_FAILURE() << "height sample " << sx << " " << sy << " " << h << " (pixel " << column
                              << "," << row << "), expected " << field.Height(x, y);
            }
        }
    }
    EXPECT_EQ(wrongHeights, 0) << "wrong height samples";
    // Counts the grid positions that lie on a tile, using the same step as the height file;
    // positions over no tile are expected to have no line.
    int expectedSamples = 0;
    for (int column = 0; column < frame.width; column += step) {
        for (int row = 0; row < frame.height; row += step) {
            double x = 0.0;
            double y = 0.0;
            expectedSamples += GroundOfPixel(tiles, frame.x0 + column, frame.y0 + row, x, y) ? 1 : 0;
        }
    }
    // A sample is dropped only where its pixel happens to read as the fill or clear colour.
    EXPECT_LE(samples, expectedSamples);
    // One percent may be missing, rounded by integer division: of 6400 expected samples, at least
    // 6336 must be there.
    EXPECT_GE(samples, expectedSamples * 99 / 100);
}

}  // namespace OrthoTest
