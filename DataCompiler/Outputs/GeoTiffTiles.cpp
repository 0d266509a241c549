/*
 * Writes a tiled, deflated TIFF with its overviews, with the directories placed before the pixel
 * data. Tile sizes are known only after compression, so AddRows gathers rows into strips one tile
 * high, and EmitStrip compresses a strip's tiles on the pool and appends them to temporary spill
 * files. Finish then has Directories compute the final offsets and build the leading block, and
 * copies the tiles behind it, overviews from the smallest up and the full size last. The rows of
 * one level must come top to bottom, though levels may alternate. An error clears m_ok, after
 * which further rows are refused and Finish fails.
 */
#include "DataCompiler/Outputs/GeoTiffTiles.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DataCompiler/Concurrency/ThreadPool.h"
#include "DataCompiler/Outputs/GeoTiffOverviews.h"

namespace DataCompiler {

namespace {

constexpr std::uint16_t kShort = 3;
constexpr std::uint16_t kLong = 4;
// Decides both which tags PrivateTiffTags copies and how ValueOrder ranks them.
constexpr std::uint16_t kFirstPrivateTag = 32768;
constexpr std::uint16_t kNoDataTag = 42113;

// GDAL's ghost header: readers that know it rely on the layout it announces.
constexpr char kGhostHeader[] =
    "GDAL_STRUCTURAL_METADATA_SIZE=000140 bytes\n"
    "LAYOUT=IFDS_BEFORE_DATA\n"
    "BLOCK_ORDER=ROW_MAJOR\n"
    "BLOCK_LEADER=SIZE_AS_UINT4\n"
    "BLOCK_TRAILER=LAST_4_BYTES_REPEATED\n"
    "KNOWN_INCOMPATIBLE_EDITION=NO\n"
    " ";

// GDAL's BIGTIFF=IF_SAFER turns to BigTIFF for compressed rasters from about this many bytes of
// pixels; below it every tile's offset fits 32 bits, however badly the pixels compress.
constexpr double kClassicTiffPixelBytes = 2.0e9;

// The bytes are put together one by one in little-endian order, so neither the alignment of the
// data nor the byte order of the machine matters.
std::uint16_t Read16(const unsigned char* at) { return static_cast<std::uint16_t>(at[0] | (at[1] << 8)); }
std::uint32_t Read32(const unsigned char* at)
{
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8) |
           (static_cast<std::uint32_t>(at[2]) << 16) | (static_cast<std::uint32_t>(at[3]) << 24);
}
// Keeps the low 16 bits only, so a value has to be at most 65535.
void Put16(unsigned char* at, std::uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}
void Put32(unsigned char* at, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

// Bytes that one value of a TIFF field type takes; 0 marks a type not known here, which
// PrivateTiffTags leaves out.
std::size_t TypeBytes(std::uint16_t type)
{
    switch (type) {
        case 1:
        case 2:
        case 6:
        case 7:
            return 1;
        case 3:
        case 8:
            return 2;
        case 4:
        case 9:
        case 11:
            return 4;
        case 5:
        case 10:
        case 12:
            return 8;
        default:
            return 0;
    }
}

// The count is of values, not bytes: {8, 8, 8, 8} gives a count of 4 and 8 bytes. That is more
// than the 4 bytes a directory entry can hold, so Directories stores such values apart.
TiffTag Shorts(std::uint16_t tag, const std::vector<std::uint32_t>& values)
{
    TiffTag entry{tag, kShort, static_cast<std::uint32_t>(values.size()), {}};
    entry.bytes.resize(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Put16(entry.bytes.data() + 2 * i, values[i]);
    }
    return entry;
}

// A single value fills the 4 bytes inside its entry; from two values on they are stored outside
// it.
TiffTag Longs(std::uint16_t tag, const std::vector<std::uint32_t>& values)
{
    TiffTag entry{tag, kLong, static_cast<std::uint32_t>(values.size()), {}};
    entry.bytes.resize(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i) {
        Put32(entry.bytes.data() + 4 * i, values[i]);
    }
    return entry;
}

// A size as libtiff writes it: SHORT when it fits.
TiffTag Dimension(std::uint16_t tag, int value)
{
    const auto size = static_cast<std::uint32_t>(value);
    return size <= 0xFFFF ? Shorts(tag, {size}) : Longs(tag, {size});
}

// Four 8-bit samples or one 32-bit float.
std::size_t BytesPerPixel(ETileSamples) { return 4; }

// A tile row from `used` bytes of raster row `source`, zeros past them (GDAL pads edge tiles so),
// with libtiff's predictor 2 applied: every 8-bit sample less the same sample of the pixel before.
void PredictRgbaRow(const unsigned char* __restrict source, std::size_t used, std::size_t bytes,
                    unsigned char* __restrict row)
{
    // The first pixel has none before it and is copied as it is, so `used` must cover at least one
    // pixel.
    std::memcpy(row, source, 4);
    std::size_t i = 4;
#if defined(__SSE2__)
    // The differences are taken between bytes of `source`, never of `row`, so 16 can be done at
    // once without waiting for earlier results. Both loads stay within the `used` bytes.
    for (; i + 16 <= used; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i));
        const __m128i before = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + i - 4));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(row + i), _mm_sub_epi8(here, before));
    }
#endif
    for (; i < used; ++i) {
        row[i] = static_cast<unsigned char>(source[i] - source[i - 4]);
    }
    // The first padding pixel is 0 less the last real one, and those after it are 0 less 0. After
    // a last red of 13 the padding reds are 243, 0, 0 and so on, which a reader adds back up to
    // zeros.
    for (; i < bytes; ++i) {
        row[i] = i < used + 4 ? static_cast<unsigned char>(-source[i - 4]) : 0;
    }
}

#if defined(__SSE2__)
// Byte `Byte` of each of 16 floats (64 bytes from `source`), in order.
template <int Byte>
__m128i BytePlane(const unsigned char* source)
{
    // Moves the wanted byte to the bottom of each 32-bit lane, clears the rest, then narrows from
    // 32 to 16 to 8 bits. The values are at most 255, so the saturating packs leave them
    // unchanged.
    const __m128i low = _mm_set1_epi32(0xFF);
    __m128i part[4];
    for (int j = 0; j < 4; ++j) {
        const __m128i floats = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source + 16 * j));
        part[j] = _mm_and_si128(_mm_srli_epi32(floats, 8 * Byte), low);
    }
    return _mm_packus_epi16(_mm_packs_epi32(part[0], part[1]), _mm_packs_epi32(part[2], part[3]));
}

// Stores every byte of `plane` less the one before it (`previous` before the first); gives the last.
unsigned char StoreDifferences(__m128i plane, unsigned char previous, unsigned char* out)
{
    // Shifting the register by one byte leaves byte 0 empty, and `previous` fills it.
    const __m128i before = _mm_or_si128(_mm_slli_si128(plane, 1), _mm_cvtsi32_si128(previous));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_sub_epi8(plane, before));
    // The last byte, number 15, is the upper half of 16-bit lane 7.
    return static_cast<unsigned char>(_mm_extract_epi16(plane, 7) >> 8);
}
#endif

// The same with libtiff's predictor 3 for 32-bit floats: the row's floats split into byte planes,
// most significant first, then every byte less the one before it (the planes taken as one run of
// bytes, each padded with zeros to the tile's width).
void PredictFloatRow(const unsigned char* __restrict source, std::size_t used, std::size_t bytes,
                     unsigned char* __restrict row)
{
    // In a tile two floats wide where only the first is used and is 1.0 (3F 80 00 00, top byte
    // first), the planes are 3F 00, 80 00, 00 00 and 00 00, stored as the differences 3F C1, 80
    // 80, 00 00 and 00 00.
    const std::size_t count = bytes / 4;
    const std::size_t usedCount = used / 4;
    const bool padded = usedCount < count;
    // The byte each plane's first difference is taken from: the last of the plane before it.
    std::array<unsigned char, 4> previous{};
    // In a full row each plane follows directly on the last real byte of the plane before. That
    // byte is fetched ahead because the four planes are filled side by side. In a padded row each
    // plane ends in a zero, so `previous` stays 0.
    for (std::size_t plane = 1; plane < 4 && !padded && usedCount > 0; ++plane) {
        previous[plane] = source[4 * (usedCount - 1) + (4 - plane)];
    }
    std::size_t i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= usedCount; i += 16) {
        const unsigned char* floats = source + 4 * i;
        previous[0] = StoreDifferences(BytePlane<3>(floats), previous[0], row + i);
        previous[1] = StoreDifferences(BytePlane<2>(floats), previous[1], row + count + i);
        previous[2] = StoreDifferences(BytePlane<1>(floats), previous[2], row + 2 * count + i);
        previous[3] = StoreDifferences(BytePlane<0>(floats), previous[3], row + 3 * count + i);
    }
#endif
    for (std::size_t plane = 0; plane < 4; ++plane) {
        const std::size_t byte = 3 - plane;
        unsigned char* out = row + plane * count;
        unsigned char last = previous[plane];
        // Takes up where the 16-wide loop stopped, with `last` being the final byte that loop
        // handled in this plane.
        for (std::size_t j = i; j < usedCount; ++j) {
            const unsigned char current = source[4 * j + byte];
            out[j] = static_cast<unsigned char>(current - last);
            last = current;
        }
        if (padded) {
            // 0 less the last real byte; the rest of the plane is 0 less 0.
            out[usedCount] = static_cast<unsigned char>(-last);
            std::memset(out + usedCount + 1, 0, count - usedCount - 1);
        }
    }
}

// Lets unique_ptr release a compressor through libdeflate's own function, since it was not made
// with `new`.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

// One compressor a thread and level, kept for the thread's life: allocating one per tile would cost
// as much as deflating a small tile.
libdeflate_compressor* ThreadCompressor(int level)
{
    thread_local std::array<std::unique_ptr<libdeflate_compressor, CompressorDeleter>, 13> compressors;
    // Levels outside 0 to 12 are pulled to the nearer end, so the index always falls within the 13
    // slots.
    const auto index = static_cast<std::size_t>(std::clamp(level, 0, 12));
    // A failed allocation leaves the slot empty: the caller gets null, and the next call tries
    // again.
    if (!compressors[index]) {
        compressors[index].reset(libdeflate_alloc_compressor(static_cast<int>(index)));
    }
    return compressors[index].get();
}

bool WriteAll(std::FILE* file, const void* bytes, std::size_t size)
{
    return size == 0 || std::fwrite(bytes, 1, size, file) == size;
}

}  // namespace

std::vector<TiffTag> PrivateTiffTags(const unsigned char* file, std::size_t size)
{
    std::vector<TiffTag> tags;
    // Only a little-endian classic TIFF is read, and of it only the first directory; other input
    // yields no tags. The size is tested first because the 8 header bytes are read here and below.
    if (size < 8 || file[0] != 'I' || file[1] != 'I' || Read16(file + 2) != 42) {
        return tags;
    }
    const std::uint32_t directory = Read32(file + 4);
    // Leaves room for the 2-byte entry count. The size is at least 8 here, so the subtraction
    // cannot wrap.
    if (directory > size - 2) {
        return tags;
    }
    const std::uint16_t entries = Read16(file + directory);
    if (directory + 2 + std::size_t{12} * entries > size) {
        return tags;
    }
    for (std::uint16_t i = 0; i < entries; ++i) {
        const unsigned char* entry = file + directory + 2 + std::size_t{12} * i;
        TiffTag tag{Read16(entry), Read16(entry + 2), Read32(entry + 4), {}};
        const std::size_t bytes = TypeBytes(tag.type) * tag.count;
        if (tag.tag < kFirstPrivateTag || TypeBytes(tag.type) == 0) {
            continue;
        }
        const unsigned char* value = entry + 8;
        // Up to 4 bytes sit in the entry itself and more are reached through an offset: two shorts
        // are inline, three (6 bytes) are not.
        if (bytes > 4) {
            const std::uint32_t offset = Read32(entry + 8);
            // Tested by subtraction so that no sum of offset and length can overflow. One value
            // outside the file drops all tags, including those already gathered.
            if (offset > size || bytes > size - offset) {
                return {};
            }
            value = file + offset;
        }
        tag.bytes.assign(value, value + bytes);
        tags.push_back(std::move(tag));
    }
    return tags;
}

// Progress of one image. Entry 0 of m_levels is the full size and entry i is overview level i,
// each fed on its own.
struct CGeoTiffTiles::Level {
    int width = 0;
    int height = 0;
    int tilesAcross = 0;
    int tilesDown = 0;
    // Rows already compressed and spilled; those still in `pending` do not count.
    int rowsDone = 0;
    // Rows of a strip that is not complete yet.
    std::vector<unsigned char> pending;
    int pendingRows = 0;
    // Per tile, row by row: its compressed size and where its leader sits in its spill file.
    std::vector<std::uint32_t> byteCounts;
    // Full-size offsets count within that image's own spill file, overview offsets within the one
    // file all overviews share.
    std::vector<std::uint64_t> spillOffsets;
};

CGeoTiffTiles::CGeoTiffTiles(ETileSamples samples, int width, int height, int levels, int tileSize,
                             int deflateLevel, std::vector<TiffTag> fullSizeTags,
                             std::vector<TiffTag> overviewTags, std::string spillPath)
    : m_samples(samples),
      m_tileSize(tileSize),
      m_deflateLevel(deflateLevel),
      m_fullSizeTags(std::move(fullSizeTags)),
      m_overviewTags(std::move(overviewTags)),
      m_spillPath(std::move(spillPath))
{
    for (int i = 0; i <= levels; ++i) {
        auto level = std::make_unique<Level>();
        level->width = COverviewLevels::LevelSize(width, i);
        level->height = COverviewLevels::LevelSize(height, i);
        // Rounded up so that a partly filled tile at the edge counts: 1300 pixels in tiles of 512
        // make 3.
        level->tilesAcross = (level->width + tileSize - 1) / tileSize;
        level->tilesDown = (level->height + tileSize - 1) / tileSize;
        m_levels.push_back(std::move(level));
    }
    // Opened for reading as well as writing, because Finish reads the tiles back through the same
    // handle.
    m_fullSizeSpill = std::fopen(m_spillPath.c_str(), "w+b");
    m_overviewSpill = levels > 0 ? std::fopen((m_spillPath + ".ovr").c_str(), "w+b") : nullptr;
    m_ok = m_fullSizeSpill != nullptr && (levels == 0 || m_overviewSpill != nullptr);
}

CGeoTiffTiles::~CGeoTiffTiles() { Discard(); }

void CGeoTiffTiles::Discard()
{
    // The null tests let a second call do nothing, and keep a file this object could not open from
    // being removed.
    if (m_fullSizeSpill != nullptr) {
        std::fclose(m_fullSizeSpill);
        m_fullSizeSpill = nullptr;
        std::remove(m_spillPath.c_str());
    }
    if (m_overviewSpill != nullptr) {
        std::fclose(m_overviewSpill);
        m_overviewSpill = nullptr;
        std::remove((m_spillPath + ".ovr").c_str());
    }
}

bool CGeoTiffTiles::FitsClassicTiff(ETileSamples samples, int width, int height, int levels)
{
    // Summed in double, as the total can pass 32 bits. At 20000 x 20000 pixels of 4 bytes the full
    // size alone is 1.6e9 and fits; one overview level of 10000 x 10000 brings the sum to 2.0e9,
    // which no longer does.
    double bytes = 0;
    for (int i = 0; i <= levels; ++i) {
        bytes += static_cast<double>(COverviewLevels::LevelSize(width, i)) *
                 COverviewLevels::LevelSize(height, i) * static_cast<double>(BytesPerPixel(samples));
    }
    return bytes < kClassicTiffPixelBytes;
}

bool CGeoTiffTiles::Complete() const
{
    return std::all_of(m_levels.begin(), m_levels.end(),
                       [](const std::unique_ptr<Level>& level) { return level->rowsDone == level->height; });
}

bool CGeoTiffTiles::AddRows(int level, const void* pixels, int rows, ThreadPool& pool, std::size_t workers)
{
    // Bad arguments are treated like a failed write: m_ok is cleared for good, and later calls for
    // any level return false.
    if (!m_ok || level < 0 || level >= static_cast<int>(m_levels.size())) {
        return m_ok = false;
    }
    Level& target = *m_levels[static_cast<std::size_t>(level)];
    // Pending rows have been received too, though rowsDone does not include them yet.
    if (rows < 0 || rows > target.height - target.rowsDone - target.pendingRows) {
        return m_ok = false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(target.width) * BytesPerPixel(m_samples);
    const auto* bytes = static_cast<const unsigned char*>(pixels);
    while (m_ok && rows > 0) {
        // A strip is one tile high except at the bottom: 1300 rows in tiles of 512 make strips of
        // 512, 512 and 276.
        const int stripRows = std::min(m_tileSize, target.height - target.rowsDone);
        if (target.pendingRows == 0 && rows >= stripRows) {
            // A whole strip straight from the caller's rows.
            m_ok = EmitStrip(target, bytes, stripRows, pool, workers);
            bytes += rowBytes * static_cast<std::size_t>(stripRows);
            rows -= stripRows;
            continue;
        }
        // Takes no more rows than complete the strip. The loop comes back for the rest, which may
        // then go out directly without a copy.
        const int taken = std::min(rows, stripRows - target.pendingRows);
        // stripRows stays the same until the strip is emitted, so rows gathered by earlier calls
        // keep their place.
        target.pending.resize(rowBytes * static_cast<std::size_t>(stripRows));
        std::memcpy(target.pending.data() + rowBytes * static_cast<std::size_t>(target.pendingRows), bytes,
                    rowBytes * static_cast<std::size_t>(taken));
        target.pendingRows += taken;
        bytes += rowBytes * static_cast<std::size_t>(taken);
        rows -= taken;
        if (target.pendingRows == stripRows) {
            target.pendingRows = 0;
            m_ok = EmitStrip(target, target.pending.data(), stripRows, pool, workers);
        }
    }
    if (target.rowsDone == target.height) {
        // Swapping with an empty vector gives the memory back, which clear() would not.
        std::vector<unsigned char>().swap(target.pending);
    }
    return m_ok;
}

bool CGeoTiffTiles::EmitStrip(Level& level, const unsigned char* rows, int count, ThreadPool& pool,
                              std::size_t workers)
{
    const std::size_t pixelBytes = BytesPerPixel(m_samples);
    const std::size_t rowBytes = static_cast<std::size_t>(level.width) * pixelBytes;
    const std::size_t tileRowBytes = static_cast<std::size_t>(m_tileSize) * pixelBytes;
    const std::size_t tileBytes = tileRowBytes * static_cast<std::size_t>(m_tileSize);
    // Tiles are compressed in parallel but written afterwards on the calling thread in column
    // order, so the spill's order does not depend on the workers' timing. Each column has its own
    // slot, so the slices need no lock.
    std::vector<std::vector<unsigned char>> compressed(static_cast<std::size_t>(level.tilesAcross));
    const bool floats = m_samples == ETileSamples::Float32;
    RunInSlices(pool, workers, level.tilesAcross, [&](int first, int slice) {
        // Kept for the thread's life: fresh megabytes for every tile would be page faults each time.
        thread_local std::vector<unsigned char> tile;
        thread_local std::vector<unsigned char> deflated;
        tile.resize(tileBytes);
        libdeflate_compressor* compressor = ThreadCompressor(m_deflateLevel);
        // The slots of this slice stay empty, which the size test in the writing loop turns into a
        // failure.
        if (compressor == nullptr) {
            return;
        }
        deflated.resize(libdeflate_zlib_compress_bound(compressor, tileBytes));
        for (int column = first; column < first + slice; ++column) {
            const int x0 = column * m_tileSize;
            // The last column may be partly filled: at a width of 1300 with tiles of 512, column 2
            // starts at 1024 and uses 276 pixels, or 1104 bytes.
            const std::size_t used =
                static_cast<std::size_t>(std::min(m_tileSize, level.width - x0)) * pixelBytes;
            for (int row = 0; row < m_tileSize; ++row) {
                unsigned char* target = tile.data() + tileRowBytes * static_cast<std::size_t>(row);
                // Rows below the raster are zeros, and a row of zeros is its own result under
                // either predictor, so none is run.
                if (row >= count) {
                    std::memset(target, 0, tileRowBytes);
                    continue;
                }
                const unsigned char* source = rows + rowBytes * static_cast<std::size_t>(row) +
                                              static_cast<std::size_t>(x0) * pixelBytes;
                (floats ? PredictFloatRow : PredictRgbaRow)(source, used, tileRowBytes, target);
            }
            const std::size_t size = libdeflate_zlib_compress(compressor, tile.data(), tileBytes,
                                                              deflated.data(), deflated.size());
            compressed[static_cast<std::size_t>(column)].assign(deflated.data(), deflated.data() + size);
        }
    });
    // Recognised by address, the full size being the first entry of m_levels.
    const bool fullSize = &level == m_levels.front().get();
    std::FILE* spill = fullSize ? m_fullSizeSpill : m_overviewSpill;
    for (const std::vector<unsigned char>& tile : compressed) {
        // An empty tile means that its compression failed. The trailer also repeats the last 4
        // bytes, so at least that many have to be there.
        if (tile.size() < 4) {
            return false;
        }
        std::uint64_t at = 0;
        if (fullSize) {
            // A tile takes 8 bytes beyond its data: its size before it and its last 4 bytes
            // repeated after it. Tiles of 100 and 250 bytes start at 0 and 108, and the next one
            // at 366.
            at = level.spillOffsets.empty() ? 0 : level.spillOffsets.back() + level.byteCounts.back() + 8;
        } else {
            // Strips of different levels can alternate in the shared file, so the position is a
            // running total over all overviews and not one per level.
            at = m_overviewSpilled;
            m_overviewSpilled += tile.size() + 8;
        }
        unsigned char leader[4];
        Put32(leader, static_cast<std::uint32_t>(tile.size()));
        if (!WriteAll(spill, leader, 4) || !WriteAll(spill, tile.data(), tile.size()) ||
            !WriteAll(spill, tile.data() + tile.size() - 4, 4)) {
            return false;
        }
        // The size leaves out leader and trailer, as this is also the byte count that goes into
        // the directory.
        level.byteCounts.push_back(static_cast<std::uint32_t>(tile.size()));
        level.spillOffsets.push_back(at);
    }
    level.rowsDone += count;
    return true;
}

namespace {

// One IFD's entries and where its values go.
struct Directory {
    std::vector<TiffTag> entries;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// TIFF wants stored values to begin at even offsets: 7 becomes 8, and 8 stays.
std::size_t Even(std::size_t size) { return (size + 1) & ~std::size_t{1}; }

// The order in which libtiff, under GDAL, stores the values that do not fit their entries: the
// baseline tags', then GDAL's own (metadata, nodata), then the GeoTIFF tags'. Files written here
// then have GDAL's bytes.
std::vector<std::size_t> ValueOrder(const std::vector<TiffTag>& entries)
{
    // Gives 0 below 32768, 1 from 42112 up, and 2 for the tags between.
    const auto rank = [](std::uint16_t tag) { return tag < kFirstPrivateTag ? 0 : tag >= 42112 ? 1 : 2; };
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    // A stable sort, so tags of one rank stay in ascending order. Only the stored values follow
    // this order; the entries themselves remain sorted by tag.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return rank(entries[a].tag) < rank(entries[b].tag);
    });
    return order;
}

}  // namespace

// Works in two passes: the first adds up sizes to place the directories, values and tile arrays,
// the second writes into those places. Both have to sort each value into the same area, or the
// sums no longer match what is written.
std::vector<unsigned char> CGeoTiffTiles::Directories(std::uint64_t& dataStart) const
{
    const bool rgba = m_samples == ETileSamples::Rgba8;
    const std::uint32_t bands = rgba ? 4 : 1;
    // Entries of every IFD, full size first; tile offsets are filled in once the layout is known.
    std::vector<Directory> directories;
    for (std::size_t i = 0; i < m_levels.size(); ++i) {
        const Level& level = *m_levels[i];
        const auto tiles = static_cast<std::uint32_t>(level.byteCounts.size());
        Directory directory;
        std::vector<TiffTag>& entries = directory.entries;
        if (i > 0) {
            entries.push_back(Longs(254, {1}));
        }
        entries.push_back(Dimension(256, level.width));
        entries.push_back(Dimension(257, level.height));
        entries.push_back(Shorts(258, std::vector<std::uint32_t>(bands, rgba ? 8 : 32)));
        entries.push_back(Shorts(259, {8}));
        entries.push_back(Shorts(262, {rgba ? 2u : 1u}));
        entries.push_back(Shorts(277, {bands}));
        entries.push_back(Shorts(284, {1}));
        entries.push_back(Shorts(317, {rgba ? 2u : 3u}));
        entries.push_back(Shorts(322, {static_cast<std::uint32_t>(m_tileSize)}));
        entries.push_back(Shorts(323, {static_cast<std::uint32_t>(m_tileSize)}));
        // The zeros give this entry its final length, which is all the layout needs; the real
        // offsets replace them below.
        entries.push_back(Longs(324, std::vector<std::uint32_t>(tiles, 0)));
        entries.push_back(Longs(325, level.byteCounts));
        if (rgba) {
            entries.push_back(Shorts(338, {2}));
        }
        entries.push_back(Shorts(339, std::vector<std::uint32_t>(bands, rgba ? 1 : 3)));
        for (const TiffTag& tag : i == 0 ? m_fullSizeTags : m_overviewTags) {
            entries.push_back(tag);
        }
        // TIFF asks for entries in ascending tag order, and the caller's tags may belong between
        // those added here.
        std::sort(entries.begin(), entries.end(),
                  [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });
        directories.push_back(std::move(directory));
    }
    // Header and ghost header, every IFD with its values, then the tile arrays, then the tiles.
    std::size_t at = Even(8 + sizeof(kGhostHeader) - 1);
    const std::size_t firstDirectory = at;
    for (Directory& directory : directories) {
        directory.offset = at;
        // A 2-byte entry count, 12 bytes for each entry and a 4-byte link to the next directory.
        at += 2 + 12 * directory.entries.size() + 4;
        for (const TiffTag& tag : directory.entries) {
            // Tags 324 and 325 hold the tile offsets and byte counts, whose arrays are placed
            // after the last directory.
            if (tag.bytes.size() > 4 && tag.tag != 324 && tag.tag != 325) {
                at += Even(tag.bytes.size());
            }
        }
    }
    std::vector<std::size_t> arrays(directories.size());
    for (std::size_t i = 0; i < directories.size(); ++i) {
        arrays[i] = at;
        const std::size_t tiles = m_levels[i]->byteCounts.size();
        // Each tile takes 4 bytes of offset and 4 of byte count. For a single tile both fit inside
        // their entries and need no room here.
        if (tiles > 1) {
            at += 8 * tiles;
        }
    }
    dataStart = at;
    // Tile offsets: the overviews from the smallest up, then the full size's.
    std::vector<std::vector<std::uint32_t>> offsets(m_levels.size());
    std::uint64_t data = dataStart;
    // With three images in all, i runs 2, 1 and leaves 0 to the loop after. Finish has to copy the
    // tiles in this same order for the offsets to hold.
    for (std::size_t i = m_levels.size(); i-- > 1;) {
        for (std::uint32_t count : m_levels[i]->byteCounts) {
            // The offset skips the 4-byte leader. With dataStart at 1000 and a single overview
            // tile of 100 bytes it is 1004; the full-size data then begins at 1108, and its first
            // tile has offset 1112. Offsets are 32 bits wide, so the file has to stay below 4 GiB.
            offsets[i].push_back(static_cast<std::uint32_t>(data + 4));
            data += count + 8;
        }
    }
    for (std::uint64_t spilled : m_levels[0]->spillOffsets) {
        offsets[0].push_back(static_cast<std::uint32_t>(data + spilled + 4));
    }

    // Filled with zeros, so padding bytes and the unused part of a short inline value need no
    // writing.
    std::vector<unsigned char> bytes(at, 0);
    bytes[0] = 'I';
    bytes[1] = 'I';
    Put16(bytes.data() + 2, 42);
    Put32(bytes.data() + 4, static_cast<std::uint32_t>(firstDirectory));
    std::memcpy(bytes.data() + 8, kGhostHeader, sizeof(kGhostHeader) - 1);
    for (std::size_t i = 0; i < directories.size(); ++i) {
        Directory& directory = directories[i];
        for (TiffTag& tag : directory.entries) {
            if (tag.tag == 324) {
                tag = Longs(324, offsets[i]);
            }
        }
        unsigned char* entry = bytes.data() + directory.offset;
        Put16(entry, static_cast<std::uint32_t>(directory.entries.size()));
        std::size_t values = directory.offset + 2 + 12 * directory.entries.size() + 4;
        std::size_t array = arrays[i];
        // Values are laid down in this order, while each entry is written at its own index e.
        for (const std::size_t e : ValueOrder(directory.entries)) {
            const TiffTag& tag = directory.entries[e];
            unsigned char* field = entry + 2 + 12 * e;
            Put16(field, tag.tag);
            Put16(field + 2, tag.type);
            Put32(field + 4, tag.count);
            if (tag.bytes.size() <= 4) {
                std::memcpy(field + 8, tag.bytes.data(), tag.bytes.size());
                continue;
            }
            // The same split as in the sizing pass. Within the arrays the offsets come before the
            // byte counts, as 324 and 325 share a rank and 324 sorts first.
            std::size_t& place = (tag.tag == 324 || tag.tag == 325) ? array : values;
            Put32(field + 8, static_cast<std::uint32_t>(place));
            std::memcpy(bytes.data() + place, tag.bytes.data(), tag.bytes.size());
            place += Even(tag.bytes.size());
        }
        const bool last = i + 1 == directories.size();
        // The chain runs from the full size through overview levels 1, 2 and on, although the
        // tiles lie the other way round; 0 ends it.
        Put32(entry + 2 + 12 * directory.entries.size(),
              last ? 0u : static_cast<std::uint32_t>(directories[i + 1].offset));
    }
    return bytes;
}

bool CGeoTiffTiles::Finish(const std::string& path)
{
    // Flushing brings out write errors that were still buffered, and C requires a flush or a seek
    // between writing to a stream and reading from it. m_ok is tested first because it tells that
    // the spill files were opened.
    if (!m_ok || !Complete() || std::fflush(m_fullSizeSpill) != 0 ||
        (m_overviewSpill != nullptr && std::fflush(m_overviewSpill) != 0)) {
        Discard();
        return false;
    }
    std::uint64_t dataStart = 0;
    const std::vector<unsigned char> directories = Directories(dataStart);
    std::FILE* file = std::fopen(path.c_str(), "wb");
    bool ok = file != nullptr && WriteAll(file, directories.data(), directories.size());
    std::vector<unsigned char> buffer;
    for (std::size_t i = m_levels.size(); ok && i-- > 1;) {
        const Level& level = *m_levels[i];
        for (std::size_t t = 0; ok && t < level.byteCounts.size(); ++t) {
            // The 8 extra bytes are the leader and trailer, which are copied along with the tile.
            buffer.resize(level.byteCounts[t] + std::size_t{8});
            // A seek for each tile, as the levels may be mixed in the shared spill file.
            ok = std::fseek(m_overviewSpill, static_cast<long>(level.spillOffsets[t]), SEEK_SET) == 0 &&
                 std::fread(buffer.data(), 1, buffer.size(), m_overviewSpill) == buffer.size() &&
                 WriteAll(file, buffer.data(), buffer.size());
        }
    }
    // The full-size tiles are in the spill in their final order already.
    ok = ok && std::fseek(m_fullSizeSpill, 0, SEEK_SET) == 0;
    buffer.resize(std::size_t{4} << 20);
    while (ok) {
        // A short read means either the end of the spill or an error, and ferror tells which.
        const std::size_t read = std::fread(buffer.data(), 1, buffer.size(), m_fullSizeSpill);
        ok = WriteAll(file, buffer.data(), read);
        if (read < buffer.size()) {
            ok = ok && std::ferror(m_fullSizeSpill) == 0;
            break;
        }
    }
    if (file != nullptr) {
        // fclose stands first so that the file is closed even after a failure. Its result counts,
        // since the last buffered bytes may only be written there.
        ok = std::fclose(file) == 0 && ok;
    }
    // The spill files are removed on success as well as on failure.
    Discard();
    return ok;
}

}  // namespace DataCompiler
