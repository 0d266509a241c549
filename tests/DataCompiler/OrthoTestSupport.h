#pragma once

// Helpers of the orthophoto end-to-end tests: sample datasets, the outputs of a run, and the
// ground truth that the sample's formulas give for every output pixel and height sample.
#include <filesystem>
#include <osg/Image>
#include <string>
#include <vector>

#include "DataCompiler/TilePass/TileRendering.h"
#include "SampleDataset.h"
#include "support/TestSupport.h"

namespace OrthoTest {

namespace fs = std::filesystem;

// Runs `vantrel make-sample` with every option spelled out.
TestSupport::ToolResult MakeSample(const fs::path& folder, const Tool::SSampleOptions& options);

// `dataset` holding two one-tile samples of `options`: its own tile, and a second one with its
// lower-left corner at (farX, farY), made in `scratch` and moved in. False when make-sample fails.
bool MakeFarApartSample(const fs::path& dataset, const fs::path& scratch, Tool::SSampleOptions options,
                        double farX, double farY);

// Runs the tool with DISPLAY set to `display` (":12"); empty keeps the current display.
TestSupport::ToolResult RunToolOnDisplay(const std::string& display, const std::vector<std::string>& args);

// A sample tile as the orthophoto sees it: its ground box and its rectangle on the grid.
struct STruthTile {
    float minX = 0.0f;
    float minY = 0.0f;
    float maxX = 0.0f;
    float maxY = 0.0f;
    DataCompiler::TileRect rect;
};

std::vector<STruthTile> TruthTiles(const Tool::SSampleOptions& options, double resolution);

// The ground point that the centre of global grid pixel (column, row) shows, through the tile
// whose rectangle holds it; false where no tile lies.
bool GroundOfPixel(const std::vector<STruthTile>& tiles, int column, int row, double& x, double& y);

// One block's files, read back.
struct SBlockOutput {
    osg::ref_ptr<osg::Image> image;
    std::vector<std::string> worldFile;  // its six lines
    std::string heightText;
};

SBlockOutput ReadBlock(const fs::path& output, int block, const std::string& extension = "png");

std::vector<std::string> SplitLines(const std::string& text);

inline bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

// The block pixel frame of a box, as the stitching computes it.
struct SFrame {
    float minX = 0.0f;
    float minY = 0.0f;
    int x0 = 0;
    int y0 = 0;
    int width = 0;
    int height = 0;
};
SFrame FrameOf(float minX, float minY, float maxX, float maxY, double resolution);

// Compares every pixel of a block mosaic with the sample's texture and every line of its height
// file with the height function; adds a failure (with the first few wrong values) otherwise.
// Pixels within `lineMargin` of a grid line's edge are left out, and where no tile lies the
// mosaic must keep the grey, transparent fill.
void ExpectBlockMatchesTruth(const SBlockOutput& block, const SFrame& frame,
                             const std::vector<STruthTile>& tiles, const Tool::SSampleField& field,
                             double resolution, double lineMargin, const std::string& what);

}  // namespace OrthoTest
