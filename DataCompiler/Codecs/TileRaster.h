#pragma once

// The run's own file format for tile images that are written once and read once within one run:
// 8-bit RGBA rows, top row first, each byte stored less the byte of the pixel to its left, in
// blocks of whole rows compressed with LZ4, each block with the CRC-32 of its filtered rows. Encoding and
// decoding cost a small fraction of PNG's filtering and deflating, and a file that is cut short or damaged
// anywhere fails its checks instead of decoding to wrong pixels.
//
//   signature    8 bytes  0x89 'V' 'T' 'R' '\r' '\n' 0x1a '\n'
//   width        u32 little-endian
//   height       u32
//   block rows   u32      rows per block (the last block may hold fewer)
//   header crc   u32      CRC-32 of the 20 bytes before it
//   per block:   u32 stored size, u32 CRC-32 of the block's filtered rows, then the stored
//                bytes: the LZ4 block, or the filtered rows themselves when the stored size
//                equals theirs
//   end          4 bytes  'V' 'E' 'N' 'D', the last bytes of the file
#include <cstddef>
#include <cstdint>
#include <memory>
#include <osg/Image>
#include <osgDB/Options>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

inline constexpr std::size_t kTileRasterSignatureSize = 8;

// True when the file at `path` starts with the tile raster signature (it may still be damaged).
bool IsTileRasterFile(const std::string& path);

// Encodes one RGBA image into `out`, rows top first in calls of any number of rows.
class CTileRasterEncoder {
public:
    CTileRasterEncoder(std::ostream& out, std::uint32_t width, std::uint32_t height);
    CTileRasterEncoder(const CTileRasterEncoder&) = delete;
    CTileRasterEncoder& operator=(const CTileRasterEncoder&) = delete;

    // The next rows in file order, each `width` RGBA pixels. False once anything failed.
    bool AddRows(const unsigned char* const* rows, std::size_t rowCount);
    // True when every row arrived and every byte was written.
    bool Finish();

private:
    bool WriteBlock();

    std::ostream& m_out;
    std::uint32_t m_width;
    std::uint32_t m_height;
    std::size_t m_rowBytes;
    std::uint32_t m_blockRows;
    std::uint32_t m_rowsAdded = 0;
    std::vector<unsigned char> m_block;
    std::vector<unsigned char> m_stored;
    bool m_failed = false;
};

// Writes an 8-bit RGBA image to `path` through its partial name; false, and no new file, when it
// cannot. Images are kept bottom row first in memory, as every osg::Image here is.
bool WriteTileRasterFile(const osg::Image& image, const std::string& path);

// A tile image only this run reads: a tile raster when it is 8-bit RGBA, otherwise written by the
// image writers with `options` as any image is. True when the file is whole in place.
bool WriteTransientTileImage(const osg::Image& image, const std::string& path, const osgDB::Options* options);

// Reads rows of a tile raster file from the top down, keeping between calls only where the
// blocks lie. Every block's size is checked against the file when it is opened, every block's
// rows against their checksum when they are decoded.
class CTileRasterRows {
public:
    // Null when the file is no tile raster or its layout does not add up to its size.
    static std::unique_ptr<CTileRasterRows> Open(const std::string& path);

    int Width() const { return m_width; }
    int Height() const { return m_height; }
    // Copies file rows `firstRow` up to `endRow` (top counted from 0) into `target`, bottom row
    // first as an osg::Image holds them (file row endRow - 1 lands in target row 0). False when a
    // block fails to decode.
    bool Decode(const std::string& path, int firstRow, int endRow, osg::Image& target);

private:
    struct Block {
        std::uint64_t offset = 0;
        std::uint32_t storedSize = 0;
        std::uint32_t crc = 0;
    };
    int m_width = 0;
    int m_height = 0;
    std::size_t m_rowBytes = 0;
    int m_blockRows = 1;
    std::vector<Block> m_blocks;
};

// The whole image of a tile raster file, bottom row first; null when it cannot be read whole.
osg::ref_ptr<osg::Image> ReadTileRasterFile(const std::string& path);

// Rewrites the tile raster at `path` as a PNG of the same pixels under the same name, band by
// band, so that a file a user sees under a PNG name is one. True when the PNG is in place; false,
// and the raster left as it was, when it could not be decoded or written.
bool ConvertTileRasterToPng(const std::string& path, EPngCompression compression);

}  // namespace DataCompiler
