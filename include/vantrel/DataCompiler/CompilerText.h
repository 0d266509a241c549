#pragma once

// The orthophoto run's and the extraction's texts, in UTF-8: the progress lines it prints, its
// warnings and the reasons its report gives. A text written to the console is converted to the
// console's encoding by Platform::ToConsoleEncoding at the moment it is written.
namespace ConsoleText {

// Progress lines of the orthophoto run.
inline constexpr const char* kCollectingLeaves = u8"获取叶节点文件";

inline constexpr const char* kTakingPictures = u8"拍照";

inline constexpr const char* kStitchingImages = u8"拼接图片";

inline constexpr const char* kFinished = u8"完成";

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

// What an orthophoto run says about its outputs and the tiles it left out (warnings and the
// run report's reasons; the tool prints them on standard error).
inline constexpr const char* kOutputNotWritten = "not written (the disk may be full or the folder read-only)";

// A kept tile image that could not be rewritten as the PNG its name promises; its path follows.
inline constexpr const char* kTileImageNotKept =
    "a kept tile image could not be rewritten as PNG and was removed: ";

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
inline constexpr const char* kShardedObliqueNeedsHeight =
    "an oblique view split into shards needs its reference height given";

inline constexpr const char* kUnusableView =
    "the oblique view's tilt is not from 5 to 70 degrees, or its reference height is not a number";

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
// Why a saved plan cannot be read; its path follows.
inline constexpr const char* kPlanNotReadable = "no run plan with a run's settings could be read from ";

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

inline constexpr const char* kTileOverBudget = " over the tile memory budget of ";

inline constexpr const char* kTileTooLargeForImage = " more than one image can hold (4 GiB)";

// Extraction: what could not be copied.
inline constexpr const char* kNotCopyable = "not a file, folder or link";

inline constexpr const char* kDescriptionNotCopied = "cannot put the copied dataset description in place";

inline constexpr const char* kImageTooLarge = "image too large for its format, not written: ";

// Warnings of the tile pass: a tile whose render came back without its clear colour twice is
// left out (its stem follows), and the pass ends with how many tiles were, for any reason.
inline constexpr const char* kTileLeftOut = "tile left out, its render failed twice: ";

// A tile whose render, its images or their encoding ran out of memory is left out alone.
inline constexpr const char* kTileOutOfMemory = "tile left out, memory ran out while it rendered: ";

// A tile whose render gave no image at all.
inline constexpr const char* kTileWithoutImage = "tile left out, its render gave no image: ";

inline constexpr const char* kTilesLeftOut = " tiles left out, their renders failed";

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
