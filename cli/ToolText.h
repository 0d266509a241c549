#pragma once

// The tool's own texts, in UTF-8 (standard error): its account of a run, its usage errors and
// its sentences for file-system errors.
namespace ConsoleText {

inline constexpr const char* kFilesSkipped =
    " skipped (named in the warnings above): the orthophoto map is partial";

// The tool's account of an orthophoto run (standard error).
// --verbose: "vantrel: groups rendered in 12.3s", and the run's settings.
inline constexpr const char* kToolStageTimePrefix = "vantrel: ";

inline constexpr const char* kToolStageTimeIn = " in ";

inline constexpr const char* kToolSettingsPrefix = "vantrel: settings: ";

inline constexpr const char* kToolThreadsRange =
    "--threads must be a whole number from 1 to 4096, or 0 for every processor";

// Oblique views (vantrel ortho --oblique).
// "vantrel: north view into OUT/north", before each view of --oblique all.
inline constexpr const char* kToolViewInto = " view into ";
inline constexpr const char* kToolObliqueDirections = "--oblique must be north, east, south, west or all";
inline constexpr const char* kToolTiltRange = "--tilt must be a number of degrees from 5 to 70";
inline constexpr const char* kToolTiltNeedsOblique =
    "--tilt and --reference-height apply to --oblique runs only";
inline constexpr const char* kToolReferenceHeightNumber = "--reference-height must be a finite number";
// Every process of a run split across processes must place its blocks on the same plane.
inline constexpr const char* kToolObliqueSplitNeedsPlane =
    "--oblique with --shard, --stitch or --slurm takes one direction and --reference-height H, so that "
    "every process of the run places its blocks on the same plane";
inline constexpr const char* kToolObliqueNoMosaic =
    "--mosaic joins north-up blocks only; an oblique view's blocks are placed on its reference plane "
    "each with its own (rotated or flipped) geotransform";
inline constexpr const char* kToolObliqueHelp =
    "north|east|south|west|all: make the map as a parallel view looking towards that direction, "
    "tilted from straight down by --tilt, so the sides of buildings facing the camera show and the "
    "view's far side is at the top of its images; all makes the four views one after the other. "
    "Each view is a whole map of its own in OUTPUT/<direction>/ (blocks, world files, report.txt, "
    "temp/), beside a vertical map in OUTPUT. Its blocks are placed on the horizontal plane at the "
    "reference height: a point on that plane lands in place in a GIS, and a point h above it appears "
    "h*tan(tilt) further along the view. Every block n also gets <n>height.tif, a float32 GeoTIFF of "
    "the surface height of every pixel (the dataset's z plus SRSOrigin's, nodata -9999 where nothing "
    "was drawn), placed as the image is: a pixel whose geotransform point on the plane is (px, py) and "
    "whose height is h shows the ground point x, y = (px, py) moved (h - H)*tan(tilt) "
    "towards the camera, at height h, H being the reference height report.txt gives (in the SRS, as h is). "
    "The north view, whose blocks lie north up, also gets height.vrt over them (and ortho.vrt with "
    "--geotiff); GDAL's virtual mosaics take no rotated or south-up blocks, so the other views have none. "
    "With --report-json and all, each view's JSON goes to FILE with "
    "its direction before the extension (report-north.json)";
inline constexpr const char* kToolTiltHelp =
    "degrees from straight down of an --oblique view, 5 to 70 (default 45)";
inline constexpr const char* kToolReferenceHeightHelp =
    "height in the dataset's local units of the plane an --oblique view's blocks are placed on "
    "(default: the median of the leaf tile groups' mid heights); report.txt gives it in the SRS";

inline constexpr const char* kToolCreationOptionsNeedGeoTiff =
    "-co gives creation options to the GeoTIFFs; add --geotiff or --mosaic to write them";

inline constexpr const char* kToolCreationOptionForm = "-co takes KEY=VALUE, such as COMPRESS=ZSTD, not '";

inline constexpr const char* kToolNoGeoTiffDriver =
    "this GDAL has no Cloud-Optimized GeoTIFF (COG) driver to take -co options";

inline constexpr const char* kToolCreationOptionRefused =
    "GDAL's Cloud-Optimized GeoTIFF (COG) driver refuses a -co option: ";

inline constexpr const char* kToolReportJsonNotWritten = "cannot write the run's JSON report ";
inline constexpr const char* kToolMapPageNotWritten = "cannot write the map page ";

inline constexpr const char* kToolQuietAndVerbose =
    "-q/--quiet and --verbose contradict each other; give one";

inline constexpr const char* kToolSkipOverBudget = "over the tile memory budget";

inline constexpr const char* kToolSkipTooLarge = "too large for one image";

inline constexpr const char* kToolSkipUnreadable = "unreadable";

inline constexpr const char* kToolSkipNoExtent = "without usable bounds";

inline constexpr const char* kToolSkipOffGrid = "beyond the pixel grid";

// The stage a run on a cluster shows while its shard jobs render.
inline constexpr const char* kToolShardsFinished = "shards finished";

inline constexpr const char* kToolSkipRenderFailed = "rendered wrong twice";

inline constexpr const char* kToolUncheckedHint =
    " (reinstall vantrel with its checker, or add --unchecked to read tile files without protection "
    "against a damaged file that crashes or hangs the reader)";

inline constexpr const char* kToolNoChecker = "cannot read tile files: ";

inline constexpr const char* kToolNoTiles = "found no tile to render in the Data folder of ";

inline constexpr const char* kToolEveryTileTooLarge = "every tile's image is too large at --resolution ";

inline constexpr const char* kToolChooseCoarser = "; choose a coarser --resolution or a larger --tile-memory";

inline constexpr const char* kToolNoTileReadable = "no tile could be read in ";

inline constexpr const char* kToolNoTileRendered = "no tile could be rendered (";

inline constexpr const char* kToolMapEmpty = ": the orthophoto map is empty";

inline constexpr const char* kToolGeoTiffWithoutSrs =
    "the GeoTIFFs carry no reference system, as the warning above says: metadata.xml names none that can "
    "be read (give --allow-no-srs to accept files without one)";

// Blocks written, but not a pixel of them drawn: the largest tile's size follows, and the likely cause.
inline constexpr const char* kToolNothingDrawn =
    "nothing was drawn in any block, the images are transparent: ";

inline constexpr const char* kToolLargestTileIs = "the largest tile is only ";

inline constexpr const char* kToolPixelsAtResolution = " pixels at --resolution ";

inline constexpr const char* kToolChooseFiner =
    ", too few for its model to show; choose a finer --resolution";

inline constexpr const char* kToolRendersShowNothing =
    "the tiles' renders show nothing of their models (the largest is ";

inline constexpr const char* kToolPixelsSeenFromAbove =
    " pixels); their scenes may hold nothing that is seen from straight above";

inline constexpr const char* kToolOutputsFailed =
    " missing or partial (named above; the disk may be full or the folder read-only)";

// The tool's sentence for a file-system error: what failed, the path or paths, then why.
inline constexpr const char* kToolCannotCreateFolder = "cannot create the folder";

inline constexpr const char* kToolCannotCopyFile = "cannot copy the file";

inline constexpr const char* kToolCannotCopy = "cannot copy";

inline constexpr const char* kToolCannotMove = "cannot move";

inline constexpr const char* kToolCannotRemove = "cannot remove";

inline constexpr const char* kToolCannotList = "cannot list the folder";

inline constexpr const char* kToolCannotFindCurrentFolder = "cannot find the current folder";

inline constexpr const char* kToolCannotSize = "cannot read or set the size of";

inline constexpr const char* kToolCannotResolve = "cannot resolve the path";

inline constexpr const char* kToolCannotSetPermissions = "cannot set the permissions of";

inline constexpr const char* kToolCannotLookAt = "cannot look at";

inline constexpr const char* kToolCannotUse = "cannot use";

inline constexpr const char* kToolPathAnd = " and ";

inline constexpr const char* kToolPathTo = " to ";

inline constexpr const char* kToolPathAt = " at ";

inline constexpr const char* kToolPathFrom = " from";

inline constexpr const char* kToolIsAFileNotAFolder = " is a file, not a folder";

inline constexpr const char* kTileNotCopied = "tile not copied, removed from the target: ";

// Warning of the orthophoto run for an image past what its format's writer takes; the file name
// follows in quotes, then its size and the limit. The image is not written.
// The tool, when Ctrl-C (or SIGTERM) stopped a run.
inline constexpr const char* kToolInterrupted =
    "interrupted; whole tile images and blocks are kept, and running the same command again finishes the run";

// make-sample --boxes: what the dataset holds, in its --help and its summary (standard output).
inline constexpr const char* kToolSampleBoxes =
    "boxes: flat ground at height 0, grey (160,160,160); in each tile of side s, from its lower-left "
    "corner, a box 0.375-0.625 s each way and s/8 high, and two s/2 high: 0.7-0.9 s in x by 0.75-0.95 s "
    "in y, and 0.1-0.3 s in x by 0.05-0.25 s in y (tiles of 40 m: 5 m and 20 m); roofs magenta "
    "(255,0,255), faces towards north blue (0,0,255), south red (255,0,0), east green (0,255,0), west "
    "yellow (255,255,0)";

// vantrel render --view and --tilt.
inline constexpr const char* kToolRenderViewNames = "--view takes vertical, north, east, south or west, not ";

inline constexpr const char* kToolRenderTiltNeedsOblique =
    "--tilt applies to an oblique view; give --view north, east, south or west";

inline constexpr const char* kToolRenderTiltRange = "--tilt takes degrees from 5 to 70";

}  // namespace ConsoleText
