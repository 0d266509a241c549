#pragma once

// The averaged overview levels of a GeoTIFF, computed from its full-size rows while they are
// written, so that adding the overviews never reads the compressed full-size tiles back.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace DataCompiler {

class ThreadPool;

// Runs work(first, count) over rows 0 to `rows` in about `workers` slices of consecutive rows on
// the pool's workers (on the calling thread when one slice holds them all); returns when every
// slice is done.
void RunInSlices(ThreadPool& pool, std::size_t workers, int rows, const std::function<void(int, int)>& work);

// How a raster's pixels count in its overviews' averages.
enum class EOverviewPixels {
    // 8-bit RGBA whose alpha is 0 (nothing drawn) or 255: red, green and blue average over the
    // pixels with alpha 255; a level pixel is opaque where any of its pixels is, else all zero.
    MaskedRgba,
    // One float band: the average of the values that are not the nodata value; nodata where
    // every value is.
    HeightsWithNoData,
};

// Level i (1, 2, ...) of a width x height raster is ceil(width / 2^i) x ceil(height / 2^i) pixels,
// made from level i - 1 (the raster itself for level 1) as GDAL's AVERAGE overviews are: a level
// pixel covers [x, x + 1) x (size above / size) pixels of the level above on each axis (2, or a
// little under for odd sizes) and averages those with data, each weighted by how much of it it
// covers. 8-bit averages are rounded half up, float ones are taken in double precision and then
// rounded to float.
class COverviewLevels {
public:
    // Receives `rows` finished rows of level `level` from its row `firstRow` on, each of the
    // level's width in pixels (4 bytes a pixel for MaskedRgba, one float otherwise); false when
    // they could not be written.
    using WriteRowsFn = std::function<bool(int level, int firstRow, int rows, const void* pixels)>;

    // `levels` levels (1 to levels) of a width x height raster; each level's rows are handed on
    // in strips of `stripRows` rows (the last strip of a level may be shorter).
    COverviewLevels(EOverviewPixels kind, int width, int height, int levels, float noData, int stripRows);
    ~COverviewLevels();
    COverviewLevels(const COverviewLevels&) = delete;
    COverviewLevels& operator=(const COverviewLevels&) = delete;

    // Adds the next `rows` full-size rows, top row first (the first call brings row 0, each
    // further one the rows after the last), averaging in slices on `workers` of `pool`. Returns
    // false, and takes no more rows, once `write` failed or the rows go past the raster's bottom.
    bool AddRows(const void* pixels, int rows, ThreadPool& pool, std::size_t workers,
                 const WriteRowsFn& write);

    // True once every full-size row came and every level's rows were handed on.
    bool Complete() const;

    // The width or height of level `level` of a raster `fullSize` pixels wide or high.
    static int LevelSize(int fullSize, int level);

    // Whether levels 1 to `levels` made here are GDAL's AVERAGE overviews of a width x height
    // raster. They are, except for a raster taller than wide whose width comes down to one pixel
    // on the way: GDAL makes such levels from other levels than the one above (and leaves some of
    // their pixels without data), so only GDAL's own overview building gives its pixels there.
    static bool MatchesGdalsAverage(int width, int height, int levels);

private:
    struct State;
    std::unique_ptr<State> m_state;
};

}  // namespace DataCompiler
