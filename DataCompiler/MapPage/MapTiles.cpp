#include "DataCompiler/MapPage/MapTiles.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <system_error>
#include <utility>
#include <vector>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Concurrency/WorkerPool.h"
#include "DataCompiler/MapPage/MapPageFiles.h"
#include "DataCompiler/Outputs/HeightSamples.h"

namespace DataCompiler {

namespace MapTileLayout {

int LevelSide(int side, int level)
{
    for (int i = 0; i < level; ++i) {
        side = (side + 1) / 2;
    }
    return side;
}

int LevelCount(int width, int height)
{
    int levels = 1;
    while (LevelSide(width, levels - 1) > kTileSize || LevelSide(height, levels - 1) > kTileSize) {
        ++levels;
    }
    return levels;
}

double HeightStep(double resolution) { return resolution / 16.0; }

}  // namespace MapTileLayout

namespace {

using MapTileLayout::kTileSize;
constexpr std::size_t kTileBytes = static_cast<std::size_t>(kTileSize) * 4;

// Each libdeflate compressor serves one thread at a time.
struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

libdeflate_compressor* ThreadCompressor()
{
    // Level 1: tiles are many and small, and the page reads them once.
    thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(
        libdeflate_alloc_compressor(1));
    return compressor.get();
}

// Buffers a worker reuses from one file to the next: fresh ones cost a clear and a page fault per page.
enum EScratch { kFilteredRows, kCompressed, kScratchCount };
std::vector<unsigned char>& Scratch(EScratch which)
{
    thread_local std::vector<unsigned char> buffers[kScratchCount];
    return buffers[which];
}

// zlib data of `size` bytes from `input` in the worker's kCompressed buffer, its size returned; 0
// when it cannot be made.
std::size_t Deflate(const unsigned char* input, std::size_t size)
{
    libdeflate_compressor* compressor = ThreadCompressor();
    if (compressor == nullptr) {
        return 0;
    }
    std::vector<unsigned char>& output = Scratch(kCompressed);
    output.resize(std::max(output.size(), libdeflate_zlib_compress_bound(compressor, size)));
    return libdeflate_zlib_compress(compressor, input, size, output.data(), output.size());
}

void AppendBigEndian(std::vector<unsigned char>& out, std::uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8) {
        out.push_back(static_cast<unsigned char>(value >> shift));
    }
}

// PNG chunk: length, type, data, then the CRC of type and data.
void AppendChunk(std::vector<unsigned char>& out, const char* type, const unsigned char* data,
                 std::size_t size)
{
    AppendBigEndian(out, static_cast<std::uint32_t>(size));
    const std::size_t typeAt = out.size();
    out.insert(out.end(), type, type + 4);
    out.insert(out.end(), data, data + size);
    const auto crc = crc32(0, out.data() + typeAt, static_cast<uInt>(size + 4));
    AppendBigEndian(out, static_cast<std::uint32_t>(crc));
}

// What a tile's pixels allow its PNG to leave out.
enum class ETileAlpha { Opaque, Mixed };

ETileAlpha AlphaOf(const unsigned char* rows, std::size_t stride)
{
    // The AND of every pixel taken as a little-endian word: its top byte, the alphas', is 255 only
    // when all are opaque. Whole words, so that the loop runs on vectors.
    for (int row = 0; row < kTileSize; ++row) {
        const unsigned char* line = rows + static_cast<std::size_t>(row) * stride;
        std::uint32_t all = 0xffffffffU;
        for (int pixel = 0; pixel < kTileSize; ++pixel) {
            std::uint32_t word = 0;
            std::memcpy(&word, line + static_cast<std::size_t>(pixel) * 4, 4);
            all &= word;
        }
        if ((all >> 24) != 255) {
            return ETileAlpha::Mixed;
        }
    }
    return ETileAlpha::Opaque;
}

// Eight bytes of `line` less those of `above`, byte by byte modulo 256.
std::uint64_t ByteDifferences(const unsigned char* line, const unsigned char* above)
{
    std::uint64_t a = 0;
    std::uint64_t b = 0;
    std::memcpy(&a, line, 8);
    std::memcpy(&b, above, 8);
    // Each byte's low seven bits subtracted without borrowing into the next, then its top bit.
    constexpr std::uint64_t kTop = 0x8080808080808080ULL;
    return ((a | kTop) - (b & ~kTop)) ^ ((a ^ ~b) & kTop);
}

// One row of RGBA pixels as RGB, each byte less the one above it (or as they are without `above`).
// Two pixels a step: their eight bytes are differenced at once and their colours' six kept;
// every store writes two bytes past those six, which the next step or the caller's slack takes.
void PutRgbRow(const unsigned char* line, const unsigned char* above, unsigned char* out)
{
    for (int pixel = 0; pixel < kTileSize; pixel += 2, line += 8, out += 6) {
        std::uint64_t bytes = 0;
        if (above == nullptr) {
            std::memcpy(&bytes, line, 8);
        } else {
            bytes = ByteDifferences(line, above);
            above += 8;
        }
        // Little-endian: bytes 0-2 are the first pixel's colours, 4-6 the second's.
        const std::uint64_t colours = (bytes & 0xffffffULL) | ((bytes >> 8) & 0xffffff000000ULL);
        std::memcpy(out, &colours, 8);
    }
}

// The tile's rows as PNG scanlines of `channels` bytes a pixel (4: RGBA, 3: its colours only)
// in the worker's kFilteredRows buffer; their size returned. Every row but the first is
// filtered "up" (each byte less the one above): cheap, and most of what Paeth gains on photographs.
std::size_t FilterTileRows(const unsigned char* rows, std::size_t stride, int channels)
{
    const std::size_t rowBytes = static_cast<std::size_t>(kTileSize) * static_cast<std::size_t>(channels);
    const std::size_t size = static_cast<std::size_t>(kTileSize) * (rowBytes + 1);
    std::vector<unsigned char>& filtered = Scratch(kFilteredRows);
    // Two bytes of slack for the RGB rows' wide stores.
    filtered.resize(std::max(filtered.size(), size + 2));
    for (int row = 0; row < kTileSize; ++row) {
        const unsigned char* line = rows + static_cast<std::size_t>(row) * stride;
        const unsigned char* above = row == 0 ? nullptr : line - stride;
        unsigned char* out = filtered.data() + static_cast<std::size_t>(row) * (rowBytes + 1);
        if (channels == 3) {
            // The filter type last: the previous row's last store reaches into it.
            PutRgbRow(line, above, out + 1);
            out[0] = above == nullptr ? 0 : 2;
            continue;
        }
        out[0] = above == nullptr ? 0 : 2;
        if (above == nullptr) {
            std::memcpy(out + 1, line, kTileBytes);
            continue;
        }
        for (std::size_t i = 0; i < kTileBytes; ++i) {
            out[1 + i] = static_cast<unsigned char>(line[i] - above[i]);
        }
    }
    return size;
}

// A 256 x 256 RGBA tile as PNG; `rows` holds its rows top first, kTileBytes each. A tile whose
// every pixel is opaque is written as RGB: the same pixels decoded, a quarter less to filter and
// deflate.
std::vector<unsigned char> EncodeTilePng(const unsigned char* rows, std::size_t stride)
{
    const bool opaque = AlphaOf(rows, stride) == ETileAlpha::Opaque;
    const std::size_t filtered = FilterTileRows(rows, stride, opaque ? 3 : 4);
    const std::size_t compressed = Deflate(Scratch(kFilteredRows).data(), filtered);
    if (compressed == 0) {
        return {};
    }
    static const unsigned char signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<unsigned char> png;
    // Signature, three chunks of 12 bytes around their data, the header's 13.
    png.reserve(8 + 3 * 12 + 13 + compressed);
    png.assign(signature, signature + 8);
    std::vector<unsigned char> header;
    AppendBigEndian(header, kTileSize);
    AppendBigEndian(header, kTileSize);
    // 8 bits per channel, RGB (2) or RGBA (6), deflate, adaptive filtering, no interlace.
    const unsigned char colourType = opaque ? 2 : 6;
    header.insert(header.end(), {8, colourType, 0, 0, 0});
    AppendChunk(png, "IHDR", header.data(), header.size());
    AppendChunk(png, "IDAT", Scratch(kCompressed).data(), compressed);
    AppendChunk(png, "IEND", nullptr, 0);
    return png;
}

std::string Base64(const unsigned char* bytes, std::size_t size)
{
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text((size + 2) / 3 * 4, '=');
    char* out = text.data();
    const std::size_t whole = size / 3 * 3;
    for (std::size_t i = 0; i < whole; i += 3, out += 4) {
        const std::uint32_t chunk = (std::uint32_t{bytes[i]} << 16) | (std::uint32_t{bytes[i + 1]} << 8) |
                                    std::uint32_t{bytes[i + 2]};
        out[0] = alphabet[(chunk >> 18) & 63];
        out[1] = alphabet[(chunk >> 12) & 63];
        out[2] = alphabet[(chunk >> 6) & 63];
        out[3] = alphabet[chunk & 63];
    }
    // One or two bytes left: their padding is already in place.
    if (whole < size) {
        const bool two = whole + 1 < size;
        const std::uint32_t chunk =
            (std::uint32_t{bytes[whole]} << 16) | (two ? std::uint32_t{bytes[whole + 1]} << 8 : 0U);
        out[0] = alphabet[(chunk >> 18) & 63];
        out[1] = alphabet[(chunk >> 12) & 63];
        if (two) {
            out[2] = alphabet[(chunk >> 6) & 63];
        }
    }
    return text;
}

bool WriteWhole(const std::string& path, const std::string& text)
{
    if (text.empty()) {
        return false;
    }
    CWholeFile file(path, true);
    file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
    return file.Commit();
}

bool WriteWhole(const std::string& path, const std::vector<unsigned char>& bytes)
{
    if (bytes.empty()) {
        return false;
    }
    CWholeFile file(path, true);
    file.Stream().write(reinterpret_cast<const char*>(bytes.data()),
                        static_cast<std::streamsize>(bytes.size()));
    return file.Commit();
}

// Sums of a pixel's colours weighted by its alpha, and of the alphas.
struct WeightedSum {
    std::uint32_t colour[3] = {0, 0, 0};
    std::uint32_t alpha = 0;

    void Add(const unsigned char* pixel)
    {
        for (int k = 0; k < 3; ++k) {
            colour[k] += std::uint32_t{pixel[k]} * pixel[3];
        }
        alpha += pixel[3];
    }
};

void PutAverage(const WeightedSum& sum, unsigned char* out)
{
    for (int k = 0; k < 3; ++k) {
        out[k] = sum.alpha == 0 ? 0 : static_cast<unsigned char>((sum.colour[k] + sum.alpha / 2) / sum.alpha);
    }
    out[3] = static_cast<unsigned char>((sum.alpha + 2) / 4);
}

// One pixel of the level above from a 2 x 2 square; a missing pixel (past an odd edge, or a
// missing row) counts as transparent. Colours are weighted by alpha, so transparent pixels leave
// the colour of the drawn ones alone.
void AverageSquare(const unsigned char* top, const unsigned char* bottom, int sourceWidth, int column,
                   unsigned char* out)
{
    WeightedSum sum;
    for (const unsigned char* line : {top, bottom}) {
        if (line == nullptr) {
            continue;
        }
        for (int c = 2 * column; c < std::min(2 * column + 2, sourceWidth); ++c) {
            sum.Add(line + static_cast<std::size_t>(c) * 4);
        }
    }
    PutAverage(sum, out);
}

// AverageSquare of every whole square of two rows, `columns` output pixels. Four opaque pixels
// (most squares) average to (sum + 2) / 4: their weighted sums are 255 (sum + 2) over 1020.
void AverageWholeSquares(const unsigned char* top, const unsigned char* bottom, int columns,
                         unsigned char* out)
{
    for (int column = 0; column < columns; ++column, top += 8, bottom += 8, out += 4) {
        if ((top[3] & top[7] & bottom[3] & bottom[7]) == 255) {
            for (int k = 0; k < 3; ++k) {
                out[k] =
                    static_cast<unsigned char>((top[k] + top[4 + k] + bottom[k] + bottom[4 + k] + 2) / 4);
            }
            out[3] = 255;
            continue;
        }
        WeightedSum sum;
        sum.Add(top);
        sum.Add(top + 4);
        sum.Add(bottom);
        sum.Add(bottom + 4);
        PutAverage(sum, out);
    }
}

// Heights are whole multiples of the step; this marks a pixel without one.
constexpr std::int32_t kNoHeight = std::numeric_limits<std::int32_t>::min();

// `value` rounded half away from zero, as std::round, when that is below the largest int32 in
// magnitude; kNoHeight otherwise. Inline, as libm's round is a call per pixel.
std::int32_t RoundedSteps(double value)
{
    // round(value) < INT32_MAX exactly when |value| < INT32_MAX - 0.5; NaN fails the test too.
    constexpr double kLimit = static_cast<double>(std::numeric_limits<std::int32_t>::max()) - 0.5;
    if (!(std::fabs(value) < kLimit)) {
        return kNoHeight;
    }
    auto whole = static_cast<std::int64_t>(value);
    // Exact: the fraction of a double below 2^31 is representable.
    const double fraction = value - static_cast<double>(whole);
    // Comparisons as numbers rather than branches: half of them go either way.
    whole += static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
    return static_cast<std::int32_t>(whole);
}

// Decoded heights of `count` height pixels as whole steps of the reference system's heights.
void HeightSteps(const unsigned char* pixels, int count, double originZ, double step, std::int32_t* out)
{
    float heights[kTileSize];
    for (int first = 0; first < count; first += kTileSize) {
        const int run = std::min(kTileSize, count - first);
        DecodeHeightPixels(pixels + static_cast<std::size_t>(first) * 4, static_cast<std::size_t>(run),
                           heights);
        for (int i = 0; i < run; ++i) {
            out[first + i] = std::isnan(heights[i])
                                 ? kNoHeight
                                 : RoundedSteps((static_cast<double>(heights[i]) + originZ) / step);
        }
    }
}

// Appends `value` in 7-bit groups, lowest first, each but the last with its top bit set.
unsigned char* PutVarint(unsigned char* out, std::uint32_t value)
{
    while (value >= 0x80) {
        *out++ = static_cast<unsigned char>(value | 0x80);
        value >>= 7;
    }
    *out++ = static_cast<unsigned char>(value);
    return out;
}

// A tile's heights as a script line: its rows top first, each value the difference from the one
// before it in the row (modulo 2^32, as a signed int32), zigzag-mapped (0, -1, 1, -2, ... to 0, 1,
// 2, 3, ...) and written as a varint, so the small differences of a surface take a byte each; the
// bytes deflated and in base64.
std::string HeightTileScript(const std::string& key, const std::int32_t* rows, int width, int height)
{
    constexpr std::size_t kLongestVarint = 5;
    std::vector<unsigned char>& raw = Scratch(kFilteredRows);
    raw.resize(std::max(raw.size(),
                        static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * kLongestVarint));
    unsigned char* out = raw.data();
    for (int row = 0; row < height; ++row) {
        std::uint32_t previous = 0;
        const std::int32_t* line = rows + static_cast<std::size_t>(row) * static_cast<std::size_t>(width);
        for (int column = 0; column < width; ++column) {
            const auto value = static_cast<std::uint32_t>(line[column]);
            const std::uint32_t delta = value - previous;
            previous = value;
            // The sign goes to the lowest bit: all ones for a negative difference.
            const std::uint32_t sign = (delta >> 31) != 0 ? 0xffffffffU : 0U;
            out = PutVarint(out, (delta << 1) ^ sign);
        }
    }
    const std::size_t compressed = Deflate(raw.data(), static_cast<std::size_t>(out - raw.data()));
    if (compressed == 0) {
        return {};
    }
    return std::string(MapPageFiles::kHeightCallback) + "(\"" + key + "\"," + std::to_string(width) + "," +
           std::to_string(height) + ",\"" + Base64(Scratch(kCompressed).data(), compressed) + "\");\n";
}

// Where a view's run lies beside the page: the vertical one in the page's folder, each oblique
// one in the folder its direction names.
std::string ViewFolderOf(const ViewFrame& frame)
{
    return frame.direction == EViewDirection::Vertical
               ? std::string()
               : std::string(ViewDirectionName(frame.direction)) + "/";
}

// Row buffers handed back by the workers for the next rows of tiles: a fresh one costs a clear and
// a page fault per page, and a level's rows of tiles are megabytes each.
class RowStock : public std::enable_shared_from_this<RowStock> {
public:
    // A buffer of `size` bytes; what it holds is whatever its last rows left.
    std::vector<unsigned char> Take(std::size_t size)
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            for (auto it = m_free.begin(); it != m_free.end(); ++it) {
                if (it->size() == size) {
                    std::vector<unsigned char> buffer = std::move(*it);
                    m_free.erase(it);
                    return buffer;
                }
            }
        }
        return std::vector<unsigned char>(size, 0);
    }

    // `buffer` shared by the writes of its rows; the last of them to end gives it back.
    std::shared_ptr<const std::vector<unsigned char>> Share(std::vector<unsigned char>&& buffer)
    {
        return std::shared_ptr<std::vector<unsigned char>>(
            new std::vector<unsigned char>(std::move(buffer)),
            [stock = shared_from_this()](std::vector<unsigned char>* done) {
                stock->Give(std::unique_ptr<std::vector<unsigned char>>(done));
            });
    }

private:
    // Two: the next row of tiles of the base level and of its heights, the ones worth reusing;
    // more would hold megabytes that the run's peak does not need.
    static constexpr std::size_t kKept = 2;

    void Give(std::unique_ptr<std::vector<unsigned char>> buffer)
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        if (m_free.size() < kKept) {
            m_free.push_back(std::move(*buffer));
        }
    }

    std::mutex m_mutex;
    std::vector<std::vector<unsigned char>> m_free;
};

// One level of a block's pyramid, gathering one row of tiles at a time, top row first.
struct PyramidLevel {
    int width = 0;
    int height = 0;
    int tilesAcross = 0;
    // kTileSize rows of tilesAcross tiles; zero (transparent) past the level's edges once emitted.
    std::vector<unsigned char> rows;
    int filled = 0;
    int tileRow = 0;
    // A row waiting for the one below it, to make a row of the next level.
    std::vector<unsigned char> waiting;
    bool hasWaiting = false;

    std::size_t Stride() const { return static_cast<std::size_t>(tilesAcross) * kTileBytes; }
};

class CMapTileSink : public MosaicBandSink {
public:
    explicit CMapTileSink(const SMapTileSettings& settings)
        : m_settings(settings),
          m_heightStep(MapTileLayout::HeightStep(settings.resolution)),
          m_pool(Workers(settings.threads), Workers(settings.threads))
    {
    }
    ~CMapTileSink() override { m_pool.Finish(); }

    void BeginBlock(std::size_t block, const BlockFrame& frame, const osg::BoundingBox&) override
    {
        m_writes = std::make_shared<BlockWrites>();
        m_block = block;
        m_frame = frame;
        m_failed = false;
        m_abandoned = false;
        m_nextColourRow = frame.height - 1;
        m_nextHeightRow = frame.height - 1;
        m_levels.clear();
        m_blockFolder = m_settings.outputFolder + MapPageFiles::BlockFolder(block);
        // An earlier run's description goes first: until this block is whole, no page shows it.
        std::error_code removed;
        std::filesystem::remove(m_blockFolder + MapPageFiles::kBlockDescription, removed);
        if (frame.width <= 0 || frame.height <= 0) {
            m_failed = true;
            return;
        }
        const int levels = MapTileLayout::LevelCount(frame.width, frame.height);
        std::error_code error;
        for (int level = 0; level < levels; ++level) {
            PyramidLevel pyramid;
            pyramid.width = MapTileLayout::LevelSide(frame.width, level);
            pyramid.height = MapTileLayout::LevelSide(frame.height, level);
            pyramid.tilesAcross = (pyramid.width + kTileSize - 1) / kTileSize;
            pyramid.rows = m_stock->Take(static_cast<std::size_t>(kTileSize) * pyramid.Stride());
            m_levels.push_back(std::move(pyramid));
            std::filesystem::create_directories(m_blockFolder + std::to_string(levels - 1 - level), error);
            m_failed = m_failed || static_cast<bool>(error);
        }
        std::filesystem::create_directories(m_blockFolder + MapPageFiles::kHeightFolder, error);
        m_failed = m_failed || static_cast<bool>(error);
        // Only the rows and columns of the block are read from it.
        m_heights =
            m_stock->Take(static_cast<std::size_t>(kTileSize) * static_cast<std::size_t>(frame.width) * 4);
        m_heightFilled = 0;
        m_heightTileRow = 0;
    }

    void ColourBand(const osg::Image& band, int bottomRow) override
    {
        if (m_failed || !Follows(band, bottomRow, m_nextColourRow)) {
            return;
        }
        for (int row = band.t() - 1; row >= 0; --row) {
            AddRow(0, band.data(0, row));
        }
        m_nextColourRow = bottomRow - 1;
    }

    void HeightBand(const osg::Image& band, int bottomRow) override
    {
        if (m_failed || !Follows(band, bottomRow, m_nextHeightRow)) {
            return;
        }
        const std::size_t rowBytes = static_cast<std::size_t>(m_frame.width) * 4;
        for (int row = band.t() - 1; row >= 0; --row) {
            std::memcpy(m_heights.data() + static_cast<std::size_t>(m_heightFilled) * rowBytes,
                        band.data(0, row), rowBytes);
            if (++m_heightFilled == kTileSize) {
                EmitHeightRow();
            }
        }
        m_nextHeightRow = bottomRow - 1;
    }

    void AbandonBlock() override { m_abandoned = true; }

    void EndBlock() override
    {
        if (m_failed || m_abandoned || m_nextColourRow != -1 || m_nextHeightRow != -1) {
            m_levels.clear();
            m_heights.clear();
            m_writes->failed = true;
            Release(*m_writes);
            return;
        }
        for (std::size_t level = 0; level < m_levels.size(); ++level) {
            FinishLevel(level);
        }
        if (m_heightFilled > 0) {
            EmitHeightRow();
        }
        m_levels.clear();
        m_heights.clear();
        // The block's description goes last, by whichever of its writes ends last, so a page only
        // ever sees blocks whose files are whole; the next block is stitched meanwhile.
        m_writes->descriptionPath = m_blockFolder + MapPageFiles::kBlockDescription;
        m_writes->description = BlockDescription();
        if (!WriteViewOnce()) {
            m_writes->failed = true;
        }
        Release(*m_writes);
    }

    void Drain() override { m_pool.WaitUntilIdle(); }

private:
    // What the writes of one block share: the last one to end writes the block's description,
    // unless one of them failed. The stitching thread holds one count until the block has ended.
    struct BlockWrites {
        std::atomic<int> pending{1};
        std::atomic<bool> failed{false};
        std::string descriptionPath;
        std::string description;
    };

    static void Release(BlockWrites& writes)
    {
        if (writes.pending.fetch_sub(1, std::memory_order_acq_rel) == 1 && !writes.failed) {
            WriteWhole(writes.descriptionPath, writes.description);
        }
    }

    // Runs `write` on a worker as one of the block's writes; it answers whether it succeeded.
    void SubmitWrite(std::function<bool()> write)
    {
        const std::shared_ptr<BlockWrites> writes = m_writes;
        writes->pending.fetch_add(1, std::memory_order_relaxed);
        const bool queued = m_pool.Submit([writes, write] {
            bool written = false;
            try {
                written = write();
            } catch (const std::exception&) {
            }
            if (!written) {
                writes->failed = true;
            }
            Release(*writes);
        });
        if (!queued) {
            writes->failed = true;
            Release(*writes);
        }
    }

    static std::size_t Workers(unsigned int threads)
    {
        return threads == 0 ? DefaultWorkers() : std::min<std::size_t>(threads, UsableWorkers());
    }

    // The tiles are encoded beside the block image's encoders, which take the larger share of the
    // work: on many processors (eight or more) half of them keep up with the bands, and a worker
    // per processor only added CPU time in contention, not speed. Fewer processors keep them all.
    static std::size_t DefaultWorkers()
    {
        constexpr std::size_t kManyProcessors = 8;
        const std::size_t usable = UsableWorkers();
        return usable >= kManyProcessors ? usable / 2 : usable;
    }

    // The band must be the next one down, as wide as the block.
    bool Follows(const osg::Image& band, int bottomRow, int nextRow)
    {
        if (band.s() != m_frame.width || bottomRow + band.t() - 1 != nextRow || band.t() <= 0) {
            m_failed = true;
            return false;
        }
        return true;
    }

    void AddRow(std::size_t level, const unsigned char* pixels)
    {
        PyramidLevel& pyramid = m_levels[level];
        const std::size_t bytes = static_cast<std::size_t>(pyramid.width) * 4;
        std::memcpy(pyramid.rows.data() + static_cast<std::size_t>(pyramid.filled) * pyramid.Stride(), pixels,
                    bytes);
        if (++pyramid.filled == kTileSize) {
            EmitTileRow(level);
        }
        if (level + 1 >= m_levels.size()) {
            return;
        }
        if (!pyramid.hasWaiting) {
            pyramid.waiting.assign(pixels, pixels + bytes);
            pyramid.hasWaiting = true;
            return;
        }
        pyramid.hasWaiting = false;
        AddHalvedRow(level, pyramid.waiting.data(), pixels);
    }

    void AddHalvedRow(std::size_t level, const unsigned char* top, const unsigned char* bottom)
    {
        const PyramidLevel& source = m_levels[level];
        const int width = m_levels[level + 1].width;
        std::vector<unsigned char> halved(static_cast<std::size_t>(width) * 4);
        // Whole squares in one pass; a missing row or a last column of one pixel square by square.
        int column = 0;
        if (bottom != nullptr) {
            column = source.width / 2;
            AverageWholeSquares(top, bottom, column, halved.data());
        }
        for (; column < width; ++column) {
            AverageSquare(top, bottom, source.width, column,
                          halved.data() + static_cast<std::size_t>(column) * 4);
        }
        AddRow(level + 1, halved.data());
    }

    // The last rows of a level: a row without its pair makes the next level's last row alone, and
    // a part row of tiles is written padded.
    void FinishLevel(std::size_t level)
    {
        PyramidLevel& pyramid = m_levels[level];
        if (pyramid.hasWaiting && level + 1 < m_levels.size()) {
            pyramid.hasWaiting = false;
            AddHalvedRow(level, pyramid.waiting.data(), nullptr);
        }
        if (m_levels[level].filled > 0) {
            EmitTileRow(level);
        }
    }

    // Transparent pixels right of the level's last column and below its last filled row: a buffer
    // taken from the stock holds whatever its earlier rows left there.
    static void ClearPastEdges(PyramidLevel& pyramid)
    {
        const std::size_t stride = pyramid.Stride();
        const std::size_t used = static_cast<std::size_t>(pyramid.width) * 4;
        unsigned char* rows = pyramid.rows.data();
        if (used < stride) {
            for (int row = 0; row < pyramid.filled; ++row) {
                std::memset(rows + static_cast<std::size_t>(row) * stride + used, 0, stride - used);
            }
        }
        std::memset(rows + static_cast<std::size_t>(pyramid.filled) * stride, 0,
                    static_cast<std::size_t>(kTileSize - pyramid.filled) * stride);
    }

    // Hands a row of tiles to the workers and starts the next one.
    void EmitTileRow(std::size_t level)
    {
        PyramidLevel& pyramid = m_levels[level];
        ClearPastEdges(pyramid);
        const std::size_t size = pyramid.rows.size();
        auto rows = m_stock->Share(std::move(pyramid.rows));
        pyramid.rows = m_stock->Take(size);
        const int zoom = static_cast<int>(m_levels.size() - 1 - level);
        const std::string folder = m_blockFolder + std::to_string(zoom) + "/";
        const int tileRow = pyramid.tileRow++;
        const int across = pyramid.tilesAcross;
        const std::size_t stride = pyramid.Stride();
        pyramid.filled = 0;
        // One write a tile, so that the workers share a row; the rows stay alive while a tile of
        // theirs waits, and the pool holds few tasks.
        for (int column = 0; column < across; ++column) {
            const std::string path = folder + std::to_string(column) + "_" + std::to_string(tileRow) +
                                     MapPageFiles::kTileExtension;
            SubmitWrite([rows, path, column, stride] {
                return WriteWhole(path, EncodeTilePng(rows->data() + column * kTileBytes, stride));
            });
        }
    }

    // Hands a row of height tiles to the workers: heights in the reference system, as the height
    // model holds them (the local height plus the origin's), as whole steps.
    void EmitHeightRow()
    {
        const std::size_t size = m_heights.size();
        auto rows = m_stock->Share(std::move(m_heights));
        m_heights = m_stock->Take(size);
        const int tileRow = m_heightTileRow++;
        const int height = m_heightFilled;
        m_heightFilled = 0;
        const int width = m_frame.width;
        const std::string folder = m_blockFolder + MapPageFiles::kHeightFolder;
        // The key is the script's path from the page, without its extension.
        const std::string blockKey =
            ViewFolderOf(m_settings.frame) + folder.substr(m_settings.outputFolder.size());
        const double originZ = m_settings.origin.z;
        const double step = m_heightStep;
        for (int first = 0; first < width; first += kTileSize) {
            const std::string tile = std::to_string(first / kTileSize) + "_" + std::to_string(tileRow);
            SubmitWrite([rows, first, height, width, folder, blockKey, tile, originZ, step] {
                const int tileWidth = std::min(kTileSize, width - first);
                std::vector<std::int32_t> steps(static_cast<std::size_t>(tileWidth) *
                                                static_cast<std::size_t>(height));
                for (int row = 0; row < height; ++row) {
                    const unsigned char* pixels =
                        rows->data() + (static_cast<std::size_t>(row) * width + first) * 4;
                    HeightSteps(pixels, tileWidth, originZ, step,
                                steps.data() + static_cast<std::size_t>(row) * tileWidth);
                }
                return WriteWhole(folder + tile + ".js",
                                  HeightTileScript(blockKey + tile, steps.data(), tileWidth, height));
            });
        }
    }

    bool WriteViewOnce()
    {
        if (m_viewWritten) {
            return true;
        }
        const ViewFrame& frame = m_settings.frame;
        const auto vector = [](const osg::Vec3d& v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); };
        nlohmann::json view = {
            {"direction", ViewDirectionName(frame.direction)},
            {"tilt", frame.tilt},
            {"right", vector(frame.right)},
            {"up", vector(frame.up)},
            {"towardsCamera", vector(frame.towardsCamera)},
            {"referenceHeight", m_settings.referenceHeight},
            {"resolution", m_settings.resolution},
            {"origin", {m_settings.origin.x, m_settings.origin.y, m_settings.origin.z}},
            {"srs", m_settings.srs},
            {"tileSize", kTileSize},
            {"heightStep", m_heightStep},
        };
        m_viewWritten =
            WriteWhole(m_settings.outputFolder + MapPageFiles::kMapFolder + MapPageFiles::kViewDescription,
                       view.dump(1) + "\n");
        return m_viewWritten;
    }

    std::string BlockDescription() const
    {
        nlohmann::json block = {
            {"block", m_block},         {"x0", m_frame.x0},
            {"y0", m_frame.y0},         {"width", m_frame.width},
            {"height", m_frame.height}, {"levels", MapTileLayout::LevelCount(m_frame.width, m_frame.height)}};
        return block.dump() + "\n";
    }

    const SMapTileSettings m_settings;
    const double m_heightStep;
    std::size_t m_block = 0;
    BlockFrame m_frame;
    std::string m_blockFolder;
    bool m_failed = false;
    bool m_abandoned = false;
    bool m_viewWritten = false;
    int m_nextColourRow = 0;
    int m_nextHeightRow = 0;
    std::vector<PyramidLevel> m_levels;
    // The base level's height pixels of one row of tiles, as the stitching encodes them.
    std::vector<unsigned char> m_heights;
    int m_heightFilled = 0;
    int m_heightTileRow = 0;
    std::shared_ptr<BlockWrites> m_writes = std::make_shared<BlockWrites>();
    std::shared_ptr<RowStock> m_stock = std::make_shared<RowStock>();
    // Last, so its workers stop before anything they use goes.
    WorkerPool m_pool;
};

}  // namespace

std::unique_ptr<MosaicBandSink> MakeMapTileSink(const SMapTileSettings& settings)
{
    return std::make_unique<CMapTileSink>(settings);
}

SMapTileSettings MapTileSettingsOf(const SOrthophotoOptions& options, const std::string& outputFolder,
                                   double resolution, const Georeference& reference, const std::string& srs)
{
    SMapTileSettings settings;
    settings.outputFolder = outputFolder;
    settings.resolution = resolution;
    settings.frame = MakeViewFrame(options.view);
    // The plane the run placed its blocks on: the option's height, or the median the run worked out.
    settings.referenceHeight = reference.planeHeight;
    settings.origin = reference.origin;
    settings.srs = srs;
    settings.threads = options.threads;
    return settings;
}

}  // namespace DataCompiler
