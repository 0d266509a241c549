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

// Warnings of the GeoTIFF deliverables, handed to the run's warning callback (the tool prints
// them on standard error); the offending text or file name follows in quotes.
inline constexpr const char* kUnreadableSrs = "cannot read SRS, the GeoTIFFs carry no reference system: ";
inline constexpr const char* kUnreadableSrsOrigin =
    "cannot read SRSOrigin, the GeoTIFFs use the origin 0,0: ";
inline constexpr const char* kGeoTiffNotWritten = "cannot write GeoTIFF output: ";

// Warning of the orthophoto run for an image past what its format's writer takes; the file name
// follows in quotes, then its size and the limit. The image is not written.
inline constexpr const char* kImageTooLarge = "image too large for its format, not written: ";

// Warnings of the tile pass: a tile whose render came back without its clear colour twice is
// left out (its stem follows), and the pass ends with how many were.
inline constexpr const char* kTileLeftOut = "tile left out, its render failed twice: ";
inline constexpr const char* kTilesLeftOut = " tiles left out, their renders failed twice";

}  // namespace ConsoleText
