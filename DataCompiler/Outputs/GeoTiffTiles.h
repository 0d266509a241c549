#pragma once

// A Cloud-Optimized GeoTIFF written tile by tile as its rows come, in the layout GDAL's COG driver
// gives its files (GDAL's ghost header, every IFD first, the overviews' tiles from the smallest
// level up, then the full-size tiles, each tile between its size and a copy of its last 4 bytes).
// The tiles are deflated on the run's workers as soon as a strip of them is complete, so closing
// the file only writes its IFDs and moves the compressed tiles behind them: nothing is written
// uncompressed, read back or compressed twice.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace DataCompiler {

class ThreadPool;

// A TIFF tag as its IFD entry holds it: type, count and the value's bytes (little-endian).
struct TiffTag {
    std::uint16_t tag = 0;
    std::uint16_t type = 0;
    std::uint32_t count = 0;
    std::vector<unsigned char> bytes;
};

// The tags numbered 32768 and up (georeferencing, nodata, GDAL's metadata) of the first IFD of a
// little-endian classic TIFF held in memory; empty when it is not one.
std::vector<TiffTag> PrivateTiffTags(const unsigned char* file, std::size_t size);

enum class ETileSamples {
    // 8-bit RGBA with the alpha band marked as such, horizontal differencing.
    Rgba8,
    // One 32-bit float band, floating-point differencing.
    Float32,
};

class CGeoTiffTiles {
public:
    // A width x height raster with `levels` overviews (level i is LevelSize(.., i) on each axis),
    // in tiles of `tileSize` deflated at `deflateLevel`. `fullSizeTags` go into the full-size IFD,
    // `overviewTags` into every overview's. The compressed tiles wait in `spillPath` and
    // `spillPath` + ".ovr" until Finish.
    CGeoTiffTiles(ETileSamples samples, int width, int height, int levels, int tileSize, int deflateLevel,
                  std::vector<TiffTag> fullSizeTags, std::vector<TiffTag> overviewTags,
                  std::string spillPath);
    ~CGeoTiffTiles();
    CGeoTiffTiles(const CGeoTiffTiles&) = delete;
    CGeoTiffTiles& operator=(const CGeoTiffTiles&) = delete;

    // Whether a classic (not Big) TIFF holds such a raster whatever its pixels: GDAL writes BigTIFF
    // only past this size too.
    static bool FitsClassicTiff(ETileSamples samples, int width, int height, int levels);

    // Adds `rows` rows of level `level` (0 is full size) after the rows it has, top row first,
    // tightly packed; each complete strip of tiles is deflated on `workers` of `pool` and
    // spilled. False once anything failed.
    bool AddRows(int level, const void* pixels, int rows, ThreadPool& pool, std::size_t workers);

    // True once every row of every level has come.
    bool Complete() const;

    // Writes the whole file at `path` (which it creates or truncates) and removes the spill files;
    // false when anything failed, the file then being incomplete.
    bool Finish(const std::string& path);

    // Removes the spill files (Finish does it too).
    void Discard();

private:
    struct Level;
    bool EmitStrip(Level& level, const unsigned char* rows, int count, ThreadPool& pool, std::size_t workers);
    std::vector<unsigned char> Directories(std::uint64_t& dataStart) const;

    ETileSamples m_samples;
    int m_tileSize;
    int m_deflateLevel;
    std::vector<TiffTag> m_fullSizeTags;
    std::vector<TiffTag> m_overviewTags;
    std::string m_spillPath;
    std::vector<std::unique_ptr<Level>> m_levels;
    std::FILE* m_fullSizeSpill = nullptr;
    std::FILE* m_overviewSpill = nullptr;
    std::uint64_t m_overviewSpilled = 0;
    bool m_ok = true;
};

}  // namespace DataCompiler
