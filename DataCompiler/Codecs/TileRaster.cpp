/*
 * Stores RGBA tiles in a quickly packed, checksummed raster file, reads them back whole or by row
 * range, and converts such a file to PNG. The encoder subtracts each pixel's left neighbour,
 * gathers the rows into blocks, and writes each block through LZ4, after a header and before an
 * end marker. The reader first checks the header and indexes the blocks in Open; Decode then reads
 * just the blocks that hold the wanted rows and undoes the filter. Files run top row first while
 * images keep the bottom row first, so rows are flipped on the way in and out. The PNG conversion
 * works in bands through Decode.
 */
#include "DataCompiler/Codecs/TileRaster.h"

#include <libdeflate.h>
#include <lz4.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <system_error>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/PngEncoder.h"

namespace DataCompiler {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
constexpr unsigned char kSignature[kTileRasterSignatureSize] = {0x89, 'V', 'T', 'R', '\r', '\n', 0x1a, '\n'};
constexpr char kEnd[4] = {'V', 'E', 'N', 'D'};
// The signature, then four little-endian 32-bit values: width, height, rows per block, and the
// CRC-32 of all the bytes before it.
constexpr std::size_t kHeaderSize = kTileRasterSignatureSize + 16;
// The stored size, then the CRC-32 of the block's filtered rows before packing.
constexpr std::size_t kBlockHeaderSize = 8;
// Raw bytes per block: LZ4 looks back 64 KiB at most, so larger blocks gain little, and a band
// whose first row falls inside a block decodes at most this much again.
constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
// Sides the row buffers can address, far beyond any tile the pass renders.
constexpr std::uint32_t kLargestSide = 1u << 20;

void PutLittleEndian(unsigned char* target, std::uint32_t value)
{
    // Shifting fixes the byte order whatever the host's own is: 258 becomes 2, 1, 0, 0.
    for (int i = 0; i < 4; ++i) {
        target[i] = static_cast<unsigned char>(value >> (8 * i));
    }
}

std::uint32_t LittleEndian(const unsigned char* bytes)
{
    // Each byte is widened to unsigned first, so that shifting the top one by 24 cannot reach the
    // sign bit of an int.
    return std::uint32_t{bytes[0]} | (std::uint32_t{bytes[1]} << 8) | (std::uint32_t{bytes[2]} << 16) |
           (std::uint32_t{bytes[3]} << 24);
}

std::uint32_t Crc32(const unsigned char* data, std::size_t size) { return libdeflate_crc32(0, data, size); }

// At least one row, however wide: 100 pixels make 400 bytes and 163 rows per block, while 20000
// pixels make 80000 bytes and one row. The inner maximum avoids dividing by zero, as the encoder
// calls this before it has checked its width. Open demands the same result from a file's header,
// so changing the block size makes existing files unreadable.
std::uint32_t BlockRowsFor(std::size_t rowBytes)
{
    return static_cast<std::uint32_t>(
        std::max<std::size_t>(1, kBlockBytes / std::max<std::size_t>(1, rowBytes)));
}

// Each byte less the same channel's byte of the pixel to its left (the first pixel as it is): the
// height encoding's mantissa and exponent bytes change little from pixel to pixel, and so
// filtered they pack to about half the size.
void SubtractLeft(const unsigned char* row, std::size_t size, unsigned char* out)
{
    const std::size_t first = std::min(kBytesPerPixel, size);
    std::memcpy(out, row, first);
    std::size_t i = first;
#if defined(__SSE2__)
    // Both operands come from the unfiltered row, so sixteen bytes can be done at once with no
    // dependency between them; the output must not overlap the input.
    for (; i + 16 <= size; i += 16) {
        const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i));
        const __m128i left = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + i - kBytesPerPixel));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_sub_epi8(here, left));
    }
#endif
    for (; i < size; ++i) {
        out[i] = static_cast<unsigned char>(row[i] - row[i - kBytesPerPixel]);
    }
}

// Undoes SubtractLeft. Each byte needs the restored byte one pixel before it, so the work runs
// strictly left to right, with sums wrapping at 256 as the differences did.
void AddLeft(const unsigned char* filtered, std::size_t size, unsigned char* out)
{
    const std::size_t first = std::min(kBytesPerPixel, size);
    std::memcpy(out, filtered, first);
    std::size_t i = first;
#if defined(__SSE2__)
    if (i + 16 <= size) {
        // Four pixels at a time: their running sums within the register (each pixel plus those to
        // its left), then the last pixel written before them, in every pixel's place.
        std::uint32_t firstPixel = 0;
        // The first pixel is stored unfiltered and so starts the running sum.
        std::memcpy(&firstPixel, out, kBytesPerPixel);
        __m128i previous = _mm_set1_epi32(static_cast<int>(firstPixel));
        for (; i + 16 <= size; i += 16) {
            __m128i sums = _mm_loadu_si128(reinterpret_cast<const __m128i*>(filtered + i));
            // For one channel with differences 1, 2, 3, 4 the first step gives 1, 3, 5, 7 and the
            // second 1, 3, 6, 10. A previous pixel of 100 then makes 101, 103, 106, 110, and 110
            // carries into the next run.
            sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 4));
            sums = _mm_add_epi8(sums, _mm_slli_si128(sums, 8));
            const __m128i pixels = _mm_add_epi8(sums, previous);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), pixels);
            previous = _mm_shuffle_epi32(pixels, _MM_SHUFFLE(3, 3, 3, 3));
        }
    }
#endif
    for (; i < size; ++i) {
        out[i] = static_cast<unsigned char>(filtered[i] + out[i - kBytesPerPixel]);
    }
}

}  // namespace

// Looks at the signature alone, so true does not mean that the rest of the file is intact. A
// missing file, or one shorter than the signature, fails the read and gives false.
bool IsTileRasterFile(const std::string& path)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    unsigned char signature[kTileRasterSignatureSize] = {};
    file.read(reinterpret_cast<char*>(signature), sizeof signature);
    return file && std::memcmp(signature, kSignature, sizeof signature) == 0;
}

// The rows per block are computed from m_rowBytes, which must therefore be declared before
// m_blockRows in the class. A size out of range writes nothing and leaves the encoder failed, so
// AddRows and Finish return false.
CTileRasterEncoder::CTileRasterEncoder(std::ostream& out, std::uint32_t width, std::uint32_t height)
    : m_out(out),
      m_width(width),
      m_height(height),
      m_rowBytes(static_cast<std::size_t>(width) * kBytesPerPixel),
      m_blockRows(BlockRowsFor(m_rowBytes))
{
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide) {
        m_failed = true;
        return;
    }
    unsigned char header[kHeaderSize];
    std::memcpy(header, kSignature, sizeof kSignature);
    PutLittleEndian(header + 8, width);
    PutLittleEndian(header + 12, height);
    PutLittleEndian(header + 16, m_blockRows);
    PutLittleEndian(header + 20, Crc32(header, 20));
    m_out.write(reinterpret_cast<const char*>(header), sizeof header);
    // Room for a full block up front, so that adding rows does not reallocate.
    m_block.reserve(m_rowBytes * m_blockRows);
    m_failed = !m_out;
}

bool CTileRasterEncoder::WriteBlock()
{
    // A block is at most 64 KiB, or a single row of at most 4 MiB, so its size fits the int that
    // LZ4 takes.
    const int rawSize = static_cast<int>(m_block.size());
    // With the worst-case size available, LZ4 cannot run out of room on rows that do not compress.
    m_stored.resize(static_cast<std::size_t>(LZ4_compressBound(rawSize)));
    const int packed = LZ4_compress_default(reinterpret_cast<const char*>(m_block.data()),
                                            reinterpret_cast<char*>(m_stored.data()), rawSize,
                                            static_cast<int>(m_stored.size()));
    // Rows that do not shrink are stored as they are; a stored size equal to theirs says so.
    const bool raw = packed <= 0 || packed >= rawSize;
    const unsigned char* stored = raw ? m_block.data() : m_stored.data();
    const std::uint32_t storedSize = static_cast<std::uint32_t>(raw ? rawSize : packed);
    unsigned char blockHeader[kBlockHeaderSize];
    PutLittleEndian(blockHeader, storedSize);
    // Taken over the filtered rows and not the stored bytes, so the reader's check also covers
    // decompression.
    PutLittleEndian(blockHeader + 4, Crc32(m_block.data(), m_block.size()));
    m_out.write(reinterpret_cast<const char*>(blockHeader), sizeof blockHeader);
    m_out.write(reinterpret_cast<const char*>(stored), storedSize);
    m_block.clear();
    return static_cast<bool>(m_out);
}

bool CTileRasterEncoder::AddRows(const unsigned char* const* rows, std::size_t rowCount)
{
    // The subtraction cannot wrap, since m_rowsAdded never passes m_height, whereas adding
    // rowCount to it could. A refused call fails the encoder for good.
    if (m_failed || rowCount > m_height - m_rowsAdded) {
        m_failed = true;
        return false;
    }
    for (std::size_t i = 0; i < rowCount && !m_failed; ++i) {
        const std::size_t at = m_block.size();
        m_block.resize(at + m_rowBytes);
        SubtractLeft(rows[i], m_rowBytes, m_block.data() + at);
        ++m_rowsAdded;
        // The last block may hold fewer rows: 400 rows at 163 per block make blocks of 163, 163
        // and 74.
        if (m_block.size() == m_rowBytes * m_blockRows || m_rowsAdded == m_height) {
            m_failed = !WriteBlock();
        }
    }
    return !m_failed;
}

bool CTileRasterEncoder::Finish()
{
    if (m_failed || m_rowsAdded != m_height) {
        m_failed = true;
        return false;
    }
    // Open expects this marker as the very last bytes, which is how a file cut short is
    // recognised.
    m_out.write(kEnd, sizeof kEnd);
    // Pushes buffered bytes out now, so that a failed write shows in the stream state checked
    // next.
    m_out.flush();
    m_failed = !m_out;
    return !m_failed;
}

namespace {

bool EncodeTileRasterFile(const osg::Image& image, const std::string& partial)
{
    std::ofstream file(partial, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) {
        return false;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(image.s());
    const std::uint32_t height = static_cast<std::uint32_t>(image.t());
    CTileRasterEncoder encoder(file, width, height);
    bool ok = true;
    // The file starts at the top; the image keeps its bottom row first.
    for (std::uint32_t row = 0; ok && row < height; ++row) {
        const unsigned char* pixels = image.data(0, static_cast<int>(height - 1 - row));
        ok = encoder.AddRows(&pixels, 1);
    }
    ok = ok && encoder.Finish();
    // Closing can itself fail to write, so the stream is tested only afterwards.
    file.close();
    return ok && !file.fail();
}

}  // namespace

namespace {

bool IsPlainRgba8(const osg::Image& image)
{
    // The signed sizes are checked to be at least 1 before the casts, so a negative one cannot
    // pass as a large unsigned value.
    return image.getPixelFormat() == GL_RGBA && image.getDataType() == GL_UNSIGNED_BYTE && image.r() == 1 &&
           image.data() != nullptr && !image.isCompressed() && image.s() >= 1 && image.t() >= 1 &&
           static_cast<std::uint32_t>(image.s()) <= kLargestSide &&
           static_cast<std::uint32_t>(image.t()) <= kLargestSide;
}

}  // namespace

bool WriteTransientTileImage(const osg::Image& image, const std::string& path, const osgDB::Options* options)
{
    // The pixels decide the format, not the path's extension; IsTileRasterFile tells from the
    // content which one was written.
    return IsPlainRgba8(image) ? WriteTileRasterFile(image, path) : WriteWholeImageFile(image, path, options);
}

bool WriteTileRasterFile(const osg::Image& image, const std::string& path)
{
    if (!IsPlainRgba8(image)) {
        return false;
    }
    return WriteThroughPartialName(
        path, [&image](const std::string& partial) { return EncodeTileRasterFile(image, partial); });
}

// Reads the header, each block's header and the end marker, skipping the packed rows. Null on any
// mismatch. The blocks' own checksums are compared later, in Decode.
std::unique_ptr<CTileRasterRows> CTileRasterRows::Open(const std::string& path)
{
    std::error_code error;
    // The overload with an error code reports a missing file without throwing; the size bounds
    // every block below.
    const std::uintmax_t fileSize = std::filesystem::file_size(path, error);
    std::ifstream file(path, std::ios::in | std::ios::binary);
    unsigned char header[kHeaderSize];
    file.read(reinterpret_cast<char*>(header), sizeof header);
    if (error || !file || std::memcmp(header, kSignature, sizeof kSignature) != 0 ||
        LittleEndian(header + 20) != Crc32(header, 20)) {
        return nullptr;
    }
    const std::uint32_t width = LittleEndian(header + 8);
    const std::uint32_t height = LittleEndian(header + 12);
    const std::uint32_t blockRows = LittleEndian(header + 16);
    // Sizes and block rows as the encoder writes them, so a block's rows fit its buffer.
    if (width < 1 || height < 1 || width > kLargestSide || height > kLargestSide ||
        blockRows != BlockRowsFor(static_cast<std::size_t>(width) * kBytesPerPixel)) {
        return nullptr;
    }
    auto rows = std::unique_ptr<CTileRasterRows>(new CTileRasterRows);
    rows->m_width = static_cast<int>(width);
    rows->m_height = static_cast<int>(height);
    rows->m_rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
    rows->m_blockRows = static_cast<int>(blockRows);
    // Rounded up for a short last block: (400 + 163 - 1) / 163 is 3.
    const std::size_t blockCount = (height + blockRows - 1) / blockRows;
    rows->m_blocks.reserve(blockCount);
    std::uint64_t at = kHeaderSize;
    for (std::size_t b = 0; b < blockCount; ++b) {
        unsigned char blockHeader[kBlockHeaderSize];
        file.seekg(static_cast<std::streamoff>(at));
        file.read(reinterpret_cast<char*>(blockHeader), sizeof blockHeader);
        if (!file) {
            return nullptr;
        }
        const std::size_t blockRowCount = std::min<std::size_t>(blockRows, height - b * blockRows);
        const std::uint32_t storedSize = LittleEndian(blockHeader);
        // A stored block is never larger than its raw rows, nor runs past the end marker.
        if (storedSize == 0 || storedSize > rows->m_rowBytes * blockRowCount ||
            at + kBlockHeaderSize + storedSize + sizeof kEnd > fileSize) {
            return nullptr;
        }
        rows->m_blocks.push_back(Block{at + kBlockHeaderSize, storedSize, LittleEndian(blockHeader + 4)});
        at += kBlockHeaderSize + storedSize;
    }
    char end[sizeof kEnd] = {};
    file.seekg(static_cast<std::streamoff>(at));
    file.read(end, sizeof end);
    // The marker must end exactly at the file's size, so extra bytes after it are refused too.
    if (!file || at + sizeof kEnd != fileSize || std::memcmp(end, kEnd, sizeof kEnd) != 0) {
        return nullptr;
    }
    return rows;
}

// Rows count from the top of the file, endRow excluded, and are clamped to the image; an empty
// range succeeds without opening the file. The target must already be allocated with the file's
// width and a row for each one asked for. The file is opened again by path and read with the
// offsets found by Open, so it must still be the same file. On failure the target may be partly
// filled.
bool CTileRasterRows::Decode(const std::string& path, int firstRow, int endRow, osg::Image& target)
{
    firstRow = std::max(0, firstRow);
    endRow = std::min(m_height, endRow);
    if (firstRow >= endRow) {
        return true;
    }
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return false;
    }
    std::vector<unsigned char> stored;
    std::vector<unsigned char> raw;
    // Starts at the block holding firstRow. Rows 150 to 349 at 163 per block touch blocks 0, 1 and
    // 2, as 326 is below 350 and 489 is not.
    for (int b = firstRow / m_blockRows; b * m_blockRows < endRow; ++b) {
        const Block& block = m_blocks[static_cast<std::size_t>(b)];
        const int blockFirst = b * m_blockRows;
        const int blockRowCount = std::min(m_blockRows, m_height - blockFirst);
        const std::size_t rawSize = m_rowBytes * static_cast<std::size_t>(blockRowCount);
        stored.resize(block.storedSize);
        raw.resize(rawSize);
        file.seekg(static_cast<std::streamoff>(block.offset));
        file.read(reinterpret_cast<char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
        if (!file) {
            return false;
        }
        // Equal sizes mark rows stored unpacked; swapping the buffers saves a copy, and both are
        // resized for the next block anyway.
        if (block.storedSize == rawSize) {
            raw.swap(stored);
        } else if (LZ4_decompress_safe(reinterpret_cast<const char*>(stored.data()),
                                       reinterpret_cast<char*>(raw.data()), static_cast<int>(stored.size()),
                                       static_cast<int>(rawSize)) != static_cast<int>(rawSize)) {
            return false;
        }
        if (Crc32(raw.data(), rawSize) != block.crc) {
            return false;
        }
        // Keeps the part of the block that was asked for: of rows 150 to 349, block 0 gives 150 to
        // 162 and block 2 gives 326 to 349.
        const int from = std::max(firstRow, blockFirst);
        const int to = std::min(endRow, blockFirst + blockRowCount);
        for (int fileRow = from; fileRow < to; ++fileRow) {
            // Each row was filtered on its own, so it can be restored without the rows before it.
            // With endRow 350, file row 349 lands in target row 0 and file row 150 in row 199,
            // which puts the bottom row first.
            AddLeft(raw.data() + static_cast<std::size_t>(fileRow - blockFirst) * m_rowBytes, m_rowBytes,
                    target.data(0, endRow - 1 - fileRow));
        }
    }
    return true;
}

osg::ref_ptr<osg::Image> ReadTileRasterFile(const std::string& path)
{
    try {
        std::unique_ptr<CTileRasterRows> rows = CTileRasterRows::Open(path);
        if (!rows) {
            return nullptr;
        }
        osg::ref_ptr<osg::Image> image = new osg::Image;
        image->allocateImage(rows->Width(), rows->Height(), 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        // Covers an allocation that leaves no pixels; one that throws is caught below, and both
        // give null.
        if (image->data() == nullptr || !rows->Decode(path, 0, rows->Height(), *image)) {
            return nullptr;
        }
        image->setOrigin(osg::Image::BOTTOM_LEFT);
        return image;
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

namespace {

// Rows decoded and encoded at a time: a band of a wide tile, never the whole of a large one.
constexpr int kConversionBandRows = 256;

bool EncodeRasterAsPng(CTileRasterRows& rows, const std::string& rasterPath, const std::string& pngPath,
                       EPngCompression compression)
{
    std::ofstream out(pngPath, std::ios::binary | std::ios::trunc);
    if (!out) {
        return false;
    }
    const auto width = static_cast<std::uint32_t>(rows.Width());
    const auto height = static_cast<std::uint32_t>(rows.Height());
    // The encoder requires a size that passes this check, so it comes before the encoder is made.
    if (!PngCanHold(width, height)) {
        return false;
    }
    CPngStreamEncoder encoder(out, width, height, compression);
    const osg::ref_ptr<osg::Image> band = new osg::Image;
    for (int first = 0; first < rows.Height(); first += kConversionBandRows) {
        // The last band is shorter: 300 rows are done as 256 and 44.
        const int end = std::min(rows.Height(), first + kConversionBandRows);
        const int count = end - first;
        band->allocateImage(rows.Width(), count, 1, GL_RGBA, GL_UNSIGNED_BYTE);
        if (band->data() == nullptr || !rows.Decode(rasterPath, first, end, *band)) {
            return false;
        }
        // The band holds its rows bottom first; the encoder takes them top first.
        std::vector<const unsigned char*> order;
        order.reserve(static_cast<std::size_t>(count));
        // Decode put file row end - 1 in band row 0, so walking the band backwards restores file
        // order, and the bands follow one another from the top.
        for (int row = count - 1; row >= 0; --row) {
            order.push_back(band->data(0, row));
        }
        if (!encoder.AddRows(order.data(), order.size())) {
            return false;
        }
    }
    if (!encoder.Finish()) {
        return false;
    }
    // Closed here and not left to the destructor, where a failed last write would go unnoticed.
    out.close();
    return static_cast<bool>(out);
}

}  // namespace

// Replaces the raster with a PNG under the same path. Open reads only the block index, so the
// raster must stay in place while the bands are decoded from it and the PNG grows under the
// partial name. False when the path holds no valid raster.
bool ConvertTileRasterToPng(const std::string& path, EPngCompression compression)
{
    const std::unique_ptr<CTileRasterRows> rows = CTileRasterRows::Open(path);
    if (!rows) {
        return false;
    }
    return WriteThroughPartialName(path, [&](const std::string& partial) {
        return EncodeRasterAsPng(*rows, path, partial, compression);
    });
}

}  // namespace DataCompiler
