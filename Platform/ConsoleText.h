#pragma once

// Every text the library writes to standard output, in UTF-8. They are converted to the
// console's encoding by Platform::ToConsoleEncoding at the moment they are written.
namespace ConsoleText {

// Progress lines of the orthophoto run.
inline constexpr const char* kCollectingLeaves = u8"获取叶节点文件";
inline constexpr const char* kTakingPictures = u8"拍照";
inline constexpr const char* kStitchingImages = u8"拼接图片";
inline constexpr const char* kFinished = u8"完成";

// The preview's message when nothing could be loaded.
inline constexpr const char* kNoDataLoaded = ": No data loaded";

// Written, without a line end, when the executable's folder cannot be determined.
inline constexpr const char* kAppPathFailed = u8"inline std::string GetAppPath() 异常";

// Instruction label of the preview window (drawn on screen, not written to the console).
inline constexpr const char* kPreviewLabel = u8"P键 开始绘制，鼠标右键 结束绘制，ESC退出";

// Warnings about the dataset's reference system, handed to the run's warning callback (the tool
// prints them on standard error). They begin with the path of the dataset's metadata.xml and
// name its element: SRS "text" followed by kUnreadableSrs, say.
inline constexpr const char* kNoMetadataFile =
    " does not exist: the georeferenced outputs carry no reference system (SRS) and use the origin 0,0,0 "
    "(SRSOrigin)";
inline constexpr const char* kNoSrs =
    "no SRS (the element ModelMetadata/SRS is missing or empty): the georeferenced outputs carry no "
    "reference system";
inline constexpr const char* kNoSrsNorOrigin =
    "no SRS (the element ModelMetadata/SRS is missing or empty): the georeferenced outputs carry no "
    "reference system and use the origin 0,0,0";
inline constexpr const char* kSrsText = "SRS ";
inline constexpr const char* kUnreadableSrs =
    " names no reference system known here (EPSG:<code>, ENU:<latitude>,<longitude>, WKT or a PROJ "
    "string): the georeferenced outputs carry none";
inline constexpr const char* kNoSrsOrigin =
    "no SRSOrigin (the element ModelMetadata/SRSOrigin is missing or empty): the georeferenced outputs "
    "use the origin 0,0,0";
inline constexpr const char* kSrsOriginText = "SRSOrigin ";
inline constexpr const char* kUnreadableSrsOrigin =
    " is not x,y or x,y,z: the georeferenced outputs use the origin 0,0,0";
// Warning of the GeoTIFF deliverables; the file name follows.
inline constexpr const char* kGeoTiffNotWritten = "cannot write GeoTIFF output: ";

// Warnings of the scene toolkit about files left out of a run, written to standard error.
inline constexpr const char* kWarningPrefix = "vantrel: warning: ";
inline constexpr const char* kSkippedSceneFile = "skipped scene file ";
inline constexpr const char* kSceneUnreadable = "it cannot be read as a scene";
inline constexpr const char* kImageUnreadable = "it cannot be read as an image";
inline constexpr const char* kSceneOutOfMemory = "the reader ran out of memory on it";
inline constexpr const char* kSceneCrashed = "the reader crashed on it";
inline constexpr const char* kSceneTimedOut = "the reader did not finish within the time limit (seconds): ";
inline constexpr const char* kCheckerUnavailable =
    "scene files are not read: there is no working scene file checker to protect the program from a "
    "reader that crashes or hangs: ";
inline constexpr const char* kCheckerNotFound = " is not installed beside the library or the program";
inline constexpr const char* kCheckerNotExecutable =
    " (named by VANTREL_SCENE_CHECKER) is not an executable file";
inline constexpr const char* kCheckerNotAChecker = " is not a scene file checker: it did not answer as one";
inline constexpr const char* kCheckerCannotStart = " cannot be started";
inline constexpr const char* kCheckerSlowStart =
    " did not start within the time limit (seconds), each of its tries: ";
inline constexpr const char* kTooLargeToCheck = "it is larger than the largest file read, ";
inline constexpr const char* kScenesNotLoaded = "tile left out: its scenes could not be loaded: ";
inline constexpr const char* kSceneMemoryBudget =
    "tile left out: its scenes would hold more memory than the scene memory budget (scenes, budget): ";
inline constexpr const char* kLinkLimitReached =
    "stopped following the links of a tile tree after the most files one tile may have (";
inline constexpr const char* kLinkDepthReached =
    "stopped following a chain of links deeper than the most levels a tile tree may have (";
inline constexpr const char* kLeafLimitReached =
    "stopped collecting the leaves of a tile tree after the most leaves one tile may have (";

// What an orthophoto run says about its outputs and the tiles it left out (warnings and the
// run report's reasons; the tool prints them on standard error).
inline constexpr const char* kOutputNotWritten = "not written (the disk may be full or the folder read-only)";
inline constexpr const char* kEarlierFileKept = "; the block keeps the earlier run's files";
inline constexpr const char* kEarlierFileRemoved =
    "; the earlier run's file of this name was removed, so no old file stands beside the block's new ones";
inline constexpr const char* kEarlierFileStale =
    "; the file of this name is an earlier run's and could not be removed";
inline constexpr const char* kTileImageUnreadable = "cannot read tile image";
inline constexpr const char* kTileImageNotWritten = "tile image not written (the disk may be full)";
inline constexpr const char* kOutputPartial = "written without a tile image it should hold: ";
inline constexpr const char* kBlockTooLarge = "its mosaic cannot be held in memory";
// Two tiles whose images overlap follow, in stem order.
inline constexpr const char* kTilesOverlap =
    "tile images overlap; where they do, what either tile drew is kept (the later one's where both "
    "drew), first seen at ";
inline constexpr const char* kOutputFolderBusy = "another run is writing into the output folder ";
inline constexpr const char* kNoDataset = "the dataset folder does not exist: ";
inline constexpr const char* kNoSceneChecker = "no working scene file checker to read the tiles with: ";
inline constexpr const char* kUnusableResolution = "the resolution is not a positive number";

// Runs split into shards: a shard is named "K/N"; the stitch names every shard whose part it cannot
// use, each followed by why ("missing", "unfinished", "damaged", or the text below).
inline constexpr const char* kNoSuchShard = "no such shard: ";
inline constexpr const char* kShardBusy = "another process is running shard ";
inline constexpr const char* kNoSuchSlice = "no such slice of the blocks: ";
inline constexpr const char* kBlockBusy = "another process is stitching block ";
inline constexpr const char* kBlocksNotStitched = "cannot finish, nothing written: not stitched: ";
inline constexpr const char* kNoSliceStitched = " (no slice has stitched a block yet)";
inline constexpr const char* kShard = "shard ";
inline constexpr const char* kPartOtherOptions = "made with other options";
inline constexpr const char* kPartsNotUsable = "cannot stitch, nothing written: ";
// A temporary folder holding another run's plan: the folder, then what differs, then the advice.
inline constexpr const char* kTempHoldsOtherRun = "the temporary folder holds another run's files, ";
inline constexpr const char* kTempHoldsOtherRunAdvice =
    "; finish or remove that run, or write into another output folder";

// Image formats that block images are not written in: the extension, then why.
inline constexpr const char* kNoImageWriter = "no image writer handles the extension ";
inline constexpr const char* kNoImageWriterFor = "no image writer for ";
inline constexpr const char* kImageWriterRefuses = " takes 8-bit RGBA or RGB images, as the colour map is";
inline constexpr const char* kFormatGreyOnly = " holds grey levels only, not the colours of the map; use ppm";
inline constexpr const char* kFormatBitsOnly =
    " holds black and white only, not the colours of the map; use ppm";

// Tiles left out: the tile, then its size and the limit it passes.
inline constexpr const char* kTileSkipped = "tile left out: ";
inline constexpr const char* kTileUnreadable = ": none of its files could be read";
inline constexpr const char* kTileWithoutRoot = "a tile without a readable root file";
inline constexpr const char* kTileNoExtent = ": its bounds are empty, not finite or less than a pixel wide";
inline constexpr const char* kTileOffGrid =
    ": it lies farther from the origin than the pixel grid reaches at this resolution (2^31 pixels)";

// Leaf files a tile is drawn without, each named in the run report with one of these reasons; a
// tile's warning names the tile, the first such file, and how many more there are.
inline constexpr const char* kLeafUnreadable =
    "finer level cannot be read, its tile is drawn by the coarser level where that has geometry";
inline constexpr const char* kLeafUnusableBounds =
    "leaf left out, its bounds are infinite or lie more than 1e9 from the origin";
inline constexpr const char* kTileDrawnWithout = "tile drawn without ";
inline constexpr const char* kFilesSkipped =
    " skipped (named in the warnings above): the orthophoto map is partial";
inline constexpr const char* kTileOverBudget = " over the tile memory budget of ";
inline constexpr const char* kTileTooLargeForImage = " more than one image can hold (4 GiB)";

// The tool's account of an orthophoto run (standard error).
// --verbose: "vantrel: groups rendered in 12.3s", and the run's settings.
inline constexpr const char* kToolStageTimePrefix = "vantrel: ";
inline constexpr const char* kToolStageTimeIn = " in ";
inline constexpr const char* kToolSettingsPrefix = "vantrel: settings: ";
inline constexpr const char* kToolThreadsRange =
    "--threads must be a whole number from 1 to 4096, or 0 for every processor";
inline constexpr const char* kToolCreationOptionsNeedGeoTiff =
    "-co gives creation options to the GeoTIFFs; add --geotiff to write them";
inline constexpr const char* kToolCreationOptionForm = "-co takes KEY=VALUE, such as COMPRESS=ZSTD, not '";
inline constexpr const char* kToolNoGeoTiffDriver = "this GDAL has no Cloud-Optimized GeoTIFF (COG) driver to take -co options";
inline constexpr const char* kToolCreationOptionRefused = "GDAL's Cloud-Optimized GeoTIFF (COG) driver refuses a -co option: ";
inline constexpr const char* kToolReportJsonNotWritten = "cannot write the run's JSON report ";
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

// Extraction: what could not be copied.
inline constexpr const char* kNotCopyable = "not a file, folder or link";
inline constexpr const char* kDescriptionNotCopied = "cannot put the copied dataset description in place";
inline constexpr const char* kTileNotCopied = "tile not copied, removed from the target: ";

// Warning of the orthophoto run for an image past what its format's writer takes; the file name
// follows in quotes, then its size and the limit. The image is not written.
// The tool, when Ctrl-C (or SIGTERM) stopped a run.
inline constexpr const char* kToolInterrupted =
    "interrupted; whole tile images and blocks are kept, and running the same command again finishes the run";
inline constexpr const char* kImageTooLarge = "image too large for its format, not written: ";

// Warnings of the tile pass: a tile whose render came back without its clear colour twice is
// left out (its stem follows), and the pass ends with how many were.
inline constexpr const char* kTileLeftOut = "tile left out, its render failed twice: ";
inline constexpr const char* kTilesLeftOut = " tiles left out, their renders failed twice";
// What the check of a rendered piece found, each after a count of pixels.
inline constexpr const char* kPieceColourWithoutHeights =
    " pixels drawn in colour where the heights show nothing";
inline constexpr const char* kPieceHeightsNotOpaque = " height pixels not opaque";
inline constexpr const char* kPieceHeightsViewerDefault =
    " height pixels in the viewer's default clear colour";
inline constexpr const char* kPieceColourViewerDefault =
    " colour pixels, every one drawn, in the viewer's default clear colour";
inline constexpr const char* kPieceShapesDiffer = "colour and height pieces differ in size or format";

}  // namespace ConsoleText
