#pragma once

// Reading a tile image a few rows at a time, for blocks stitched band by band: between reads only
// the decoder's state is kept (no file handle, no decoded rows), so the tiles reaching into a band
// cost their rows in that band and not their whole image.
#include <cstdint>
#include <memory>
#include <mutex>
#include <osg/Image>
#include <string>
#include <vector>

namespace DataCompiler {

class CTileRasterRows;

// Rows of a tile image: `image` holds the tile's rows `firstRow` and up (counted from the bottom,
// as an osg::Image counts them), at the tile image's width; null when the tile cannot be read.
struct TileRows {
    osg::ref_ptr<osg::Image> image;
    int firstRow = 0;
};

// The stitching's own read of a tile image: the registry's reader and options, null for a file
// that cannot be read (a reader that throws included). A file named or starting as PNG is read
// only when it is a whole PNG (IsWholePng), so a damaged one fails at once, and anything but a
// regular file is not read at all.
osg::ref_ptr<osg::Image> ReadTileImageFile(const std::string& path);

// The rows of one tile image file, asked for from the top down in ranges counted from the bottom.
// The tile raster files of the run's own format (TileRaster.h) and the PNG files the tile pass writes (8-bit
// RGBA, no interlacing, only the chunks that hold the image, every checksum right) are decoded row by row
// here. Every other file, a file that fails those checks, and every file while the registry has a read
// callback, is read whole by the stitching's own reader (ReadTileImageFile) and kept until this reader goes,
// so its rows are those of that reader whichever way they are read. A file that passes the checks but whose
// image data then fails to decode gives no rows from there on (the rows handed out before stay given).
// Thread-safe: reads of one reader are taken one at a time.
class CTileRowReader {
public:
    explicit CTileRowReader(std::string path);
    ~CTileRowReader();
    CTileRowReader(const CTileRowReader&) = delete;
    CTileRowReader& operator=(const CTileRowReader&) = delete;

    // The rows `low` up to (not including) `high` that the image has; ranges asked for from the
    // top down are decoded once each, others decode the file again from its top.
    TileRows Rows(int low, int high);

private:
    struct Decoder;
    TileRows RowsLocked(int low, int high);
    TileRows RasterRows(int low, int high);
    bool Open();

    const std::string m_path;
    std::mutex m_lock;
    bool m_opened = false;
    std::unique_ptr<Decoder> m_decoder;
    std::unique_ptr<CTileRasterRows> m_raster;
    // A raster file that failed to open or decode gives no rows from then on.
    bool m_rasterFailed = false;
    // The whole image, for files the row decoder does not take (or that failed it).
    osg::ref_ptr<osg::Image> m_whole;
};

}  // namespace DataCompiler
