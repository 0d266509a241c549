#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <osg/BoundingBox>
#include <string>
#include <vector>

#include "Platform/Export.h"

namespace DataCompiler {

// What a run needs of the host's machine and process:
// - Rendering. The orthophoto runs render off screen through Mesa's EGL with no X server when
//   DISPLAY is unset (Debian's libegl-mesa0; llvmpipe where there is no GPU), or through the X
//   display that DISPLAY names (a desktop, or Xvfb from Debian's xvfb). VANTREL_GL=egl or
//   VANTREL_GL=x11 picks one whatever DISPLAY says. The extraction's preview window always needs
//   an X display.
// - The scene file checker. Every tile file is parsed first by vantrel-scene-check, a helper
//   program installed beside the library, so that a damaged file cannot crash or hang the host.
//   It is looked for in this order: the file that VANTREL_SCENE_CHECKER names (then only that
//   one), the library's own folder, the executable's folder. Without a working one a run does not
//   start (SOrthophotoReport::notStarted says why) unless SOrthophotoOptions::uncheckedReads.
// - Threads. Each call runs on the caller's thread and returns when its work is done; it starts
//   pools of worker threads (one per processor the process may use, or
//   SOrthophotoOptions::threads) and joins them before it returns. Runs, renders and coordinate
//   transformations share process-wide state: never overlap them across threads, nor two runs
//   into one output folder (a second run there does not start).
// - Output. Progress lines go to standard output; warnings to the options' warning callback, or
//   to standard error.
//
// Every folder argument of this header may be given with or without its closing separator.

// Turns the oblique-photography dataset in `dataFolder` (metadata.xml and Data/<tile>/<tile>.osgb)
// into an orthophoto map in `outputFolder`, created when missing: every finest tile is rendered
// from straight above at `resolution` ground units per pixel, in colour and in encoded heights,
// and the tiles are stitched into blocks whose sides stay below `maxImageSize` pixels. Per block
// n it writes the colour image n + "image." + `imageExtension` (the extension picks the format),
// its world file, the sampled heights n + "image.txt" and the sidecars that place the image in
// the dataset's reference system; report.txt lists the blocks. The tiles' images are kept in
// outputFolder/temp/ unless `removeTemporary`. Nothing is returned: use the overload with a
// report to learn what was written and what was left out.
VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary);

// Shows the tiles of the dataset in `sourceFolder` in a preview window (an X display is needed),
// lets the user draw a box on the model (P starts, the right mouse button ends, Esc closes) and
// copies metadata.xml and every tile folder whose model meets the box into `targetFolder`,
// created when missing. Blocks until the window is closed.
VANTREL_API void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder);

// What one extraction did: the box drawn in the preview (the empty box when none was
// finished), the tile folders copied for it in listing order, and the selected tile folders
// that could not be copied whole (each removed from the target again), with the reason.
struct VANTREL_API SExtractionReport {
    osg::BoundingBox selectionBox;
    std::vector<std::string> copiedTiles;
    struct SFailedTile {
        std::string tile;
        std::string reason;
    };
    std::vector<SFailedTile> failedTiles;
};

// The same extraction, also telling the caller what it did.
VANTREL_API void ExtractObliquePhotographyFile(std::string sourceFolder, std::string targetFolder,
                                               SExtractionReport& report);

// ---- Extended entry point -------------------------------------------------

// The stages of an orthophoto run that report progress.
enum class EOrthophotoStage { CollectLeaves, RenderTiles, StitchBlocks, FinishGeoTiffs };

// `done` of `total` units of the stage: tiles inspected, groups rendered, blocks stitched (their
// image, world and height files written, and their GeoTIFFs with overviews when asked for).
// FinishGeoTiffs is no longer reported: a block's GeoTIFFs are finished within its stitching.
// `leftOut` counts the tiles left out so far in the run (see SOrthophotoReport::skippedTiles).
struct SOrthophotoProgress {
    EOrthophotoStage stage = EOrthophotoStage::CollectLeaves;
    std::size_t done = 0;
    std::size_t total = 0;
    std::size_t leftOut = 0;
};

// How PNG mosaics are compressed (the straightforward run always writes through the image plugin).
enum class EPngCompression {
    // zlib at level 4 on every usable core: no larger than zlib's default level, at half its work.
    Balanced,
    // libdeflate on every usable core, smooth pieces by zlib: a third less work than Balanced on
    // grainy rows, within 3% of zlib's default level on the contents measured (3.6% over on
    // heavy photographic noise).
    Fast,
    // zlib at its default level in one stream on one core: the reference the others are measured against.
    OneCoreZlib,
    // libdeflate's quickest level on every usable core: for images written once and read once
    // (tile images), about a third of Fast's work, 5-120% larger than zlib's default level.
    Quickest,
};

// What a warning of a run is about, so a host can act on its kind without reading its text.
enum class EWarningCode {
    TileProblem,      // a tile left out of the map, or drawn without some of its files
    ImageTooLarge,    // an image too large for its format, left out
    ReferenceSystem,  // the dataset's reference system cannot be read or placed
    GeoTiff,          // a GeoTIFF or virtual mosaic could not be written as asked
    SceneFile,        // a scene file the scene reader skipped (damaged, past its limits)
};

struct SOrthophotoWarning {
    EWarningCode code = EWarningCode::TileProblem;
    std::string text;  // one line, as `warning` receives it
};

// Where the map is looked at from. Vertical is straight down; each oblique view looks towards
// its compass direction, tilted from straight down, so the side of every building that faces
// the camera shows, and the view's far side is at the top of its images.
enum class EViewDirection { Vertical, North, East, South, West };

struct SOrthophotoView {
    EViewDirection direction = EViewDirection::Vertical;
    // Oblique views only: degrees from straight down, 5 to 70.
    double tiltDegrees = 45.0;
    // Oblique views only: the height of the horizontal plane the blocks are placed on (a point on
    // it lands in place in a GIS; a point h above it, h * tan(tilt) further along the view).
    // Unset, the median of the leaf tiles' mid heights.
    bool hasReferenceHeight = false;
    double referenceHeight = 0.0;
};

// Options beyond the six arguments of the plain entry point; the defaults give exactly
// the plain entry point's behaviour.
struct VANTREL_API SOrthophotoOptions {
    // Called as work completes. Calls never overlap; during leaf collection they come
    // from the task pool's workers, otherwise from the caller's thread.
    std::function<void(const SOrthophotoProgress&)> progress;

    // Also write GIS-ready files beside the normal outputs: per block n an RGBA orthophoto
    // n + "ortho.tif" and a float32 height model n + "dsm.tif" (nodata -9999), both
    // Cloud-Optimized GeoTIFFs with overviews equal to GDAL's AVERAGE ones, and once per
    // run the virtual mosaics "ortho.vrt" and "dsm.vrt" over all blocks. They are placed at
    // the local coordinates plus SRSOrigin, in the reference system that SRS names.
    bool writeGeoTiff = false;

    // With writeGeoTiff, also write the whole map as one Cloud-Optimized GeoTIFF each:
    // "ortho.tif" and "dsm.tif" over all blocks, placed as the virtual mosaics place them.
    bool writeMosaic = false;

    // Called on the caller's thread with a one-line warning, such as an SRS that cannot be
    // read (the GeoTIFFs are then written without a reference system), or an image too large
    // for its format (it is left out; everything else is written).
    std::function<void(const std::string&)> warning;

    // Called, beside `warning`, with each warning and its code; during a run the scene reader's
    // warnings (Vantrel::SetSceneWarningHandler) come here too, from any thread, never overlapping.
    std::function<void(const SOrthophotoWarning&)> diagnostic;

    // Called beside `progress`; returning false asks the run to stop. It stops at its next tile
    // group or block, removes its partial files, keeps every whole tile image and block, and
    // reports report.stopped; the same call again goes on from there.
    std::function<bool(const SOrthophotoProgress&)> progressOrStop;

    // The progress lines the plain entry point prints on standard output, in the console's
    // encoding and without their line end, called on the caller's thread as each stage starts and
    // once the run is done. The extended entry points write nothing to standard output or error.
    std::function<void(const std::string&)> progressLine;

    // Run every stage one step after the other on the caller's thread, with a renderer built
    // anew for every render. Slower, and kept as the reference the default is checked against:
    // by default groups are loaded and tile images encoded, written and read back on worker
    // threads while one renderer, built once per run, renders on the caller's thread. Both
    // write the same files with the same pixels and the same text; the plain entry point runs
    // the default.
    bool straightforward = false;

    // Compression of PNG mosaics in the default run; the decoded pixels are the same for every choice.
    EPngCompression pngCompression = EPngCompression::Balanced;

    // Largest tile image, in bytes of RGBA pixels, that a run renders; a tile whose image would
    // be larger is left out with a warning. 0 takes the default, DefaultTileMemoryBudget.
    std::uint64_t tileMemoryBudget = 0;

    // Read tile files without the scene file checker. By default a run does not start without a
    // working checker (report.notStarted names the install fault); with this set it reads the
    // files in this process, where a damaged file can crash or hang the host.
    bool uncheckedReads = false;

    // Most memory the scenes of the tiles loaded at once (and the images they name) may hold
    // together: tiles wait to load while it is taken, and a tile past it alone is left out with a
    // warning. 0 takes the default, Vantrel::DefaultSceneMemoryBudget.
    std::uint64_t sceneMemoryBudget = 0;

    // Most threads a pool of the run starts, and GDAL's compression threads: 0 takes every
    // processor the process may use. The pipelined run keeps a few stages side by side, each
    // with a pool of this size at most. Set for the length of the call, for the whole process.
    unsigned int threads = 0;

    // More creation options for both GeoTIFFs of every block, each "KEY=VALUE" as GDAL's -co
    // takes them (COMPRESS=ZSTD, say). Each replaces the writer's own value for its key; the
    // overviews follow COMPRESS, PREDICTOR and ZLEVEL. Unknown keys are GDAL's to warn about.
    std::vector<std::string> geoTiffCreationOptions;

    // Straight down by default; an oblique view renders and stitches the map as seen from it.
    SOrthophotoView view;

    // Also write the data of a map page as the blocks are stitched, into the output folder's
    // "map" folder: per block a pyramid of 256-pixel PNG tiles and the heights of its pixels.
    // WriteMapPage then writes the page that shows it. Off by default, so that the plain entry
    // point writes exactly its own files; the tool turns it on.
    bool writeMapPage = false;
};

// Writes `outputFolder` + "index.html", a page that opens from disk in a browser with no server
// or network and shows the map data of the runs in `outputFolder` (straight down) and in its
// "north", "east", "south" and "west" folders (oblique views): zoom, pan, a compass to switch
// views, and the height at a clicked point. The page's scripts are copied beside it. False when
// no view has map data or a file could not be written.
VANTREL_API bool WriteMapPage(const std::string& outputFolder);

// Where the page over a run's output folder goes: the folder itself, or for an oblique view's
// run into a folder its direction names (OUT/north/), the folder above it. Ends with a separator.
VANTREL_API std::string MapPageFolderOf(const std::string& runOutputFolder);

// The default follows the machine: an eighth of the memory the process may have (physical
// memory, or its container's limit), or four block images of the size limit (maxImageSize
// squared RGBA pixels) where that is more, but never past a third of the memory nor past the
// 4 GiB one image holds, and never less than 256 MiB. 3 GiB on a machine of 24 GiB.
VANTREL_API std::uint64_t DefaultTileMemoryBudget(unsigned int maxImageSize);

// Why a tile (a leaf group, named by its tile stem or its first file) was left out.
enum class ETileSkip {
    Unreadable,        // none of its files could be read
    NoExtent,          // its bounds are empty or not finite, or it is not one pixel wide
    OverBudget,        // its image would pass the tile memory budget
    TooLargeForImage,  // its image would pass what one image can address (4 GiB)
    OffGrid,           // it lies farther from the origin than the pixel grid reaches (2^31 pixels)
    RenderFailed       // its renders came back twice without the tile clear colour where nothing was drawn
};

struct SSkippedTile {
    std::string tile;
    ETileSkip reason = ETileSkip::Unreadable;
    std::string detail;  // one line: the tile, its size, the limit
};

// A file the run read or wrote that it could not use or put in place, and why.
struct SFileProblem {
    std::string path;
    std::string reason;
};

// One block written: its number, every file of it written in this run, and how many pixels of its
// colour image a tile drew (the rest is the transparent fill or the tiles' clear colour).
struct SWrittenBlock {
    std::size_t number = 0;
    std::vector<std::string> files;
    std::uint64_t drawnPixels = 0;
    // Where its image lies in the dataset's reference system (the local coordinates plus
    // SRSOrigin): the outer edges of its pixels, and its size in pixels; all 0 without a frame.
    double west = 0.0;
    double south = 0.0;
    double east = 0.0;
    double north = 0.0;
    int width = 0;
    int height = 0;
    // Oblique views: the four corners of its image on the reference plane, in the dataset's
    // reference system (top-left, top-right, bottom-right, bottom-left, each x then y); west to
    // north are then the bounds of these corners. Empty straight down.
    std::vector<std::array<double, 2>> footprint;
};

// What one orthophoto run did.
struct VANTREL_API SOrthophotoReport {
    // False when the run did not start; `notStarted` then says why (no dataset, an unusable
    // resolution, another run holding the output folder).
    bool started = false;
    std::string notStarted;
    std::size_t groups = 0;         // leaf groups collected
    std::size_t tilesRendered = 0;  // tiles placed on the grid and rendered
    std::vector<SWrittenBlock> blocks;
    // Blocks of which only some files could be written, with the files that were (the world
    // file and heights of a block whose image was too large for its format, for example).
    std::vector<SWrittenBlock> partialBlocks;
    std::vector<SSkippedTile> skippedTiles;
    // Files read that the map could not use as it should: tile images missing from their output,
    // and leaf files a tile is drawn without (unreadable, so a coarser level stands in, or with
    // bounds no grid can place). Either leaves the map partial.
    std::vector<SFileProblem> skippedFiles;
    // Outputs that are missing, partial (a tile image could not be read into them) or left
    // from an earlier run; report.txt among them when it could not be written.
    std::vector<SFileProblem> failedOutputs;
    // A shard run that found its part already whole, made with the same options, and did nothing.
    bool partReused = false;
    // The host asked the run to stop (SOrthophotoOptions::progressOrStop) and it stopped before
    // its end; what it left whole is taken up by the same call again.
    bool stopped = false;
    // Tiles whose images an earlier, stopped run of the same plan left whole, taken as they are.
    std::size_t tilesReused = 0;
    // Blocks found whole from an earlier run and left as they were: by a slice, or by a whole run
    // taking up one that stopped while it stitched.
    std::size_t blocksReused = 0;
    // The reference system that the files placing the blocks (and the GeoTIFFs) carry, as WKT;
    // empty when the dataset's metadata.xml names none that can be read.
    std::string referenceSystem;
    // The sides in pixels of the largest tile image the run stitched (by area), 0 without tiles:
    // tiles of a pixel or two at a coarse resolution are the likely reason a map shows nothing.
    int largestTileWidth = 0;
    int largestTileHeight = 0;
    // Most memory the scenes of the tiles loaded side by side held at once (as the scene file
    // checker measured them), within the scene memory budget; 0 when no tile was loaded.
    std::uint64_t peakSceneBytes = 0;
    // The view the map was made in; for an oblique view, the height of the plane its blocks are
    // placed on, in the dataset's reference system (the local height plus SRSOrigin's z).
    SOrthophotoView view;
    double referenceHeight = 0.0;

    // Blocks were written, and not one pixel of their images was drawn by a tile.
    bool NothingDrawn() const
    {
        for (const SWrittenBlock& block : blocks) {
            if (block.drawnPixels > 0) {
                return false;
            }
        }
        return !blocks.empty();
    }

    // Started, wrote at least one block, drew something in them, every output it should have
    // written is whole, and no file it read was skipped.
    bool Complete() const
    {
        return started && !blocks.empty() && !NothingDrawn() && failedOutputs.empty() && skippedFiles.empty();
    }
};

VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary,
                                                  const SOrthophotoOptions& options);

// Blocks of the default run with the image extension png (any case) are written band by band,
// never whole in memory, and may be as large as the format holds: sides up to
// kLargestStreamedBlockSide (unless a host watches every image write through the registry's
// callback). Other blocks are assembled whole, within 4 GiB.
inline constexpr unsigned int kLargestStreamedBlockSide = 1000000;
inline bool IsStreamedImageExtension(const std::string& imageExtension)
{
    return imageExtension.size() == 3 && (imageExtension[0] | 0x20) == 'p' &&
           (imageExtension[1] | 0x20) == 'n' && (imageExtension[2] | 0x20) == 'g';
}

// The largest size limit (maxImageSize) a run can honour: blocks assembled whole in memory (other
// formats, and every format in the straightforward run) are one RGBA image within 4 GiB, so
// 32767 pixels a side; streamed PNG blocks are bounded by the format alone. A run given more
// still goes on, leaving out with a warning each block image past its format's limits; a host
// that wants every block written refuses such a limit up front.
inline constexpr unsigned int kLargestWholeBlockSide = 32767;
inline unsigned int LargestMaxImageSize(const std::string& imageExtension, bool straightforward)
{
    return !straightforward && IsStreamedImageExtension(imageExtension) ? kLargestStreamedBlockSide
                                                                        : kLargestWholeBlockSide;
}

// The same run, filling `report` with what it did: the blocks and their files, the tiles and files
// left out and why, the outputs that failed. Its result is all the tool needs to decide success.
VANTREL_API void ObliquePhotography2OrthophotoMap(std::string dataFolder, std::string outputFolder,
                                                  double resolution, unsigned int maxImageSize,
                                                  std::string imageExtension, bool removeTemporary,
                                                  const SOrthophotoOptions& options,
                                                  SOrthophotoReport& report);

// ---- Runs split into shards ----------------------------------------------
//
// The same run on several machines sharing the output folder: each shard K of N collects and
// renders its share of the tile folders (sorted by name, dealt by weight, the same on every
// machine) and saves its part of the tile index as temp/shard-K-of-N/part.txt; the stitch then
// merges all N parts and writes every output, the same files a whole run writes. Shards of one
// run may run side by side; a whole run or a stitch excludes every other run in the folder.

// Shard `shard` of `shards`. A shard whose part is already whole and made with the same options
// does nothing (report.partReused) unless `force`; otherwise its part is replaced, and nothing else.
VANTREL_API void RenderOrthophotoShard(std::string dataFolder, std::string outputFolder, double resolution,
                                       unsigned int maxImageSize, std::string imageExtension,
                                       unsigned int shard, unsigned int shards, bool force,
                                       const SOrthophotoOptions& options, SOrthophotoReport& report);

// Merges the parts of `shards` shards and writes every output. With a part missing, unfinished or
// made with other options it writes nothing and says which shards in report.notStarted.
VANTREL_API void StitchOrthophotoShards(std::string dataFolder, std::string outputFolder, double resolution,
                                        unsigned int maxImageSize, std::string imageExtension,
                                        unsigned int shards, bool removeTemporary,
                                        const SOrthophotoOptions& options, SOrthophotoReport& report);

// Stitches only slice `slice` of `slices` of the blocks of the run of `shards` shards: those
// blocks' files, each block's record under temp/blocks/, but neither report.txt nor the virtual
// mosaics (FinishOrthophotoSlices writes them). Slices run side by side, on machines sharing the
// output folder. A block whose record says it is whole, its files in place, is left as it is
// (report.blocksReused); report.blocks holds the blocks this call wrote.
VANTREL_API void StitchOrthophotoSlice(std::string dataFolder, std::string outputFolder, double resolution,
                                       unsigned int maxImageSize, std::string imageExtension,
                                       unsigned int shards, unsigned int slice, unsigned int slices,
                                       const SOrthophotoOptions& options, SOrthophotoReport& report);

// Once every block of the run has been stitched by its slice: report.txt and the virtual mosaics
// from the blocks' records, and the report of the whole map as StitchOrthophotoShards gives it.
// With a block not stitched it writes nothing and names the blocks and their slices in
// report.notStarted.
VANTREL_API void FinishOrthophotoSlices(std::string dataFolder, std::string outputFolder, double resolution,
                                        unsigned int maxImageSize, std::string imageExtension,
                                        unsigned int shards, bool removeTemporary,
                                        const SOrthophotoOptions& options, SOrthophotoReport& report);

// Which of the `shards` shards of the run with these settings have their part whole, finished and
// made with the same options, as the stitch would take it; reads the parts and changes nothing.
VANTREL_API std::vector<bool> FinishedOrthophotoShards(std::string dataFolder, std::string outputFolder,
                                                       double resolution, unsigned int maxImageSize,
                                                       std::string imageExtension, unsigned int shards,
                                                       const SOrthophotoOptions& options);

// Makes OUTPUT/temp/ as a run's own temporary folder when it is missing, so that a submitter can
// put its files there before the shards start; a temp/ already there is left as it is.
VANTREL_API void MakeOrthophotoTemporaryFolder(std::string outputFolder);

// A run split across processes as its saved plan describes it: everything a process needs to run
// a part of it, so that no part runs with settings of its own. The options hold settings only
// (no callbacks); their thread limit is the plan's, 0 leaving each process its own processors.
struct SOrthophotoPlan {
    std::string dataFolder;    // absolute, ending with a separator
    std::string outputFolder;  // absolute, ending with a separator
    double resolution = 0.0;
    unsigned int maxImageSize = 0;
    std::string imageExtension;
    bool removeTemporary = true;
    unsigned int shards = 0;
    SOrthophotoOptions options;
    // The host's own settings for its processes, kept as given and handed back as they were.
    std::vector<std::string> hostSettings;
};

// Saves `plan` as the plan of its output folder's run (OUTPUT/temp/vantrel-plan.json, the
// temporary folder made when missing), for the processes of the run to read with
// ReadOrthophotoPlan. A folder holding this run's plan takes the new settings; one holding
// another run's is left alone. False, with the reason (which option differs), when it was not saved.
VANTREL_API bool SaveOrthophotoPlan(const SOrthophotoPlan& plan, std::string& problem);

// The file SaveOrthophotoPlan writes for the run into `outputFolder`.
VANTREL_API std::string OrthophotoPlanFile(std::string outputFolder);

// Reads a plan saved by SaveOrthophotoPlan. False, with the reason, when the file is missing, is
// no plan or holds no run's settings.
VANTREL_API bool ReadOrthophotoPlan(const std::string& planFile, SOrthophotoPlan& plan, std::string& problem);

// ---- Block image formats --------------------------------------------------

// Why block images cannot be written with the extension (in any case): no writer in the
// registry handles it, its writer takes no 8-bit RGBA or RGB image, or the format cannot hold a
// colour map. Empty when they can: the formats this library knows keep their limits and alpha
// rules, and any other is written as its writer writes it.
VANTREL_API std::string ImageWriterProblem(const std::string& extension);

// True when ImageWriterProblem finds none.
VANTREL_API bool HasImageWriter(const std::string& extension);

// The extensions this library knows, as "png, jpg, ...".
VANTREL_API std::string OfferedImageExtensions();
// Those of them whose writer is present, in the same form.
VANTREL_API std::string WritableImageExtensions();

}  // namespace DataCompiler
