#include "DataCompiler/Codecs/PngEncoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstring>
#include <fstream>
#include <future>
#include <new>

#include "DataCompiler/Codecs/OutputFiles.h"
#include "DataCompiler/Codecs/PngFilters.h"
#include "DataCompiler/Concurrency/ThreadPool.h"
#include "Platform/Platform.h"

namespace DataCompiler {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
// Raw bytes per independently compressed piece: large enough that restarting the compressor's
// window and code tables costs a fraction of a percent, small enough for every core to get work.
constexpr std::size_t kPieceBytes = std::size_t{1} << 20;
// Chosen by measurement (bench/PngEncodeBench) on grainy photo-like and on smooth mosaics. Each
// piece is deflated by zlib's level 4 with the filtered-data strategy and its "nice" match length
// raised from 16 to the longest match (258): on grainy rows no larger than one zlib stream at its
// default level, at half its time. A piece that comes out under an eighth of its rows is smooth: it
// is deflated again at level 6, nice length 258, and the smaller output kept. Such rows are mostly
// long matches, so the search runs for few symbols and the second pass costs little (0.3 s more CPU
// for a 25 MP smooth block). Level 4 alone was 26% larger than level 6 on a smooth mosaic and 68%
// on a small ramp, its 16-candidate search missing the long matches further back; level 6 for every
// piece costs twice the time on grainy rows; 4 MiB pieces, or the previous piece's last 32 KiB as
// preset dictionary, changed sizes by under 0.4%. libdeflate's level 6 is faster still but 3-5%
// larger on grainy imagery (its match finder takes short matches that cost more than literals), its
// level 1 the fastest, 0.3-30% larger.
struct ZlibSetting {
    int level;
    // deflateTune's limits (good length, lazy match, nice length, chain); niceLength 0 keeps the
    // level's own.
    int goodLength = 0;
    int maxLazy = 0;
    int niceLength = 0;
    int maxChain = 0;
};
// zlib's own limits for levels 4 and 6 (its deflate.c table) but for the nice length.
constexpr ZlibSetting kBalancedFirstPass{4, 4, 4, 258, 16};
constexpr ZlibSetting kSmoothPass{6, 8, 16, 258, 128};
// Where libdeflate's output did not pass the block check.
constexpr ZlibSetting kFastFallback{1};
// A first pass under 1/kSmoothRatio of the piece's rows marks a smooth piece.
constexpr std::size_t kSmoothRatio = 8;
// The fast setting sorts pieces by libdeflate's quickest level: a smooth piece then takes the
// smooth pass, any other libdeflate's level 6, the smaller output kept. Level 1 alone was 5-120%
// larger than zlib's default level; level 6 alone 3-118% larger on smooth content and flat areas,
// within 2.3% on grainy.
constexpr int kFastSortingLevel = 1;
constexpr int kFastGrainyLevel = 6;
constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// zlib stream header: deflate with a 32 KiB window; the second byte names the level class and
// makes the pair a multiple of 31 (RFC 1950).
constexpr unsigned char kZlibMethod = 0x78;
constexpr unsigned char kZlibFlagsFastest = 0x01;
constexpr unsigned char kZlibFlagsDefault = 0x9c;
// An empty stored block's length and its complement (RFC 1951, 3.2.4).
constexpr unsigned char kEmptyStoredLengths[4] = {0x00, 0x00, 0xff, 0xff};

void PutBigEndian(unsigned char* target, std::uint32_t value)
{
    target[0] = static_cast<unsigned char>(value >> 24);
    target[1] = static_cast<unsigned char>(value >> 16);
    target[2] = static_cast<unsigned char>(value >> 8);
    target[3] = static_cast<unsigned char>(value);
}

std::uint32_t ChunkCrc(const char* type, const unsigned char* data, std::size_t size)
{
    // libdeflate_crc32 with a null buffer gives the initial value instead of passing the CRC on.
    const std::uint32_t crc = libdeflate_crc32(0, type, 4);
    return size == 0 ? crc : libdeflate_crc32(crc, data, size);
}

bool WriteChunk(std::ostream& out, const char* type, const unsigned char* data, std::size_t size)
{
    unsigned char length[4];
    unsigned char crc[4];
    PutBigEndian(length, static_cast<std::uint32_t>(size));
    PutBigEndian(crc, ChunkCrc(type, data, size));
    out.write(reinterpret_cast<const char*>(length), 4);
    out.write(type, 4);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    out.write(reinterpret_cast<const char*>(crc), 4);
    return static_cast<bool>(out);
}

// Clears the final-block mark of a complete raw deflate stream and closes it with an empty stored
// block, so the stream ends on a byte boundary and another can follow it (RFC 1951: blocks are
// self-delimiting; only the final mark ends the stream). The block boundaries come from zlib's
// inflate, which stops at each one when asked to. False when the data is not one valid stream.
bool OpenFinalBlock(std::vector<unsigned char>& stream)
{
    z_stream inflater{};
    if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) {
        return false;
    }
    std::vector<unsigned char> sink(std::size_t{1} << 18);
    inflater.next_in = stream.data();
    inflater.avail_in = static_cast<uInt>(stream.size());
    std::uint64_t finalHeaderBit = 0;
    std::uint64_t endBit = 0;
    bool ended = false;
    for (;;) {
        inflater.next_out = sink.data();
        inflater.avail_out = static_cast<uInt>(sink.size());
        const int result = inflate(&inflater, Z_BLOCK);
        const std::uint64_t bitsUsed =
            static_cast<std::uint64_t>(inflater.total_in) * 8 - static_cast<unsigned>(inflater.data_type & 7);
        if (result == Z_STREAM_END) {
            ended = true;
            break;
        }
        if (result != Z_OK) {
            break;
        }
        // At a block boundary: after a block that was not the last the next bit opens a block
        // header; after the last one this is where the stream's bits end (the end itself
        // reports the position rounded up to the byte).
        if ((inflater.data_type & 128) != 0) {
            if ((inflater.data_type & 64) == 0) {
                finalHeaderBit = bitsUsed;
            } else {
                endBit = bitsUsed;
            }
        }
    }
    inflateEnd(&inflater);
    // The stream must end within its last byte, and its last block must carry the final mark.
    const std::uint64_t totalBits = static_cast<std::uint64_t>(stream.size()) * 8;
    if (!ended || endBit > totalBits || endBit + 8 <= totalBits || finalHeaderBit >= endBit) {
        return false;
    }
    unsigned char& markByte = stream[finalHeaderBit / 8];
    const unsigned char mark = static_cast<unsigned char>(1u << (finalHeaderBit % 8));
    if ((markByte & mark) == 0) {
        return false;
    }
    markByte = static_cast<unsigned char>(markByte & ~mark);
    // Three zero bits (not final, stored) after the end, then padding to the byte boundary.
    const std::uint64_t storedHeaderEnd = endBit + 3;
    stream.resize(static_cast<std::size_t>((storedHeaderEnd + 7) / 8), 0);
    const unsigned int bitsInLastByte = static_cast<unsigned int>(endBit % 8);
    if (bitsInLastByte != 0) {
        unsigned char& last = stream[endBit / 8];
        last = static_cast<unsigned char>(last & ((1u << bitsInLastByte) - 1));
        std::fill(stream.begin() + static_cast<std::ptrdiff_t>(endBit / 8) + 1, stream.end(), 0);
    } else {
        std::fill(stream.begin() + static_cast<std::ptrdiff_t>(endBit / 8), stream.end(), 0);
    }
    stream.insert(stream.end(), std::begin(kEmptyStoredLengths), std::end(kEmptyStoredLengths));
    return true;
}

// Raw deflate of `data` by zlib, appended to `out`, ended on a byte boundary (sync flush) unless it
// is the last piece.
bool DeflateWithZlib(const std::vector<unsigned char>& data, const ZlibSetting& setting, bool last,
                     std::vector<unsigned char>& out)
{
    z_stream deflater{};
    if (deflateInit2(&deflater, setting.level, Z_DEFLATED, -MAX_WBITS, 8, Z_FILTERED) != Z_OK) {
        return false;
    }
    if (setting.niceLength != 0 && deflateTune(&deflater, setting.goodLength, setting.maxLazy,
                                               setting.niceLength, setting.maxChain) != Z_OK) {
        deflateEnd(&deflater);
        return false;
    }
    const std::size_t start = out.size();
    out.resize(start + deflateBound(&deflater, static_cast<uLong>(data.size())) + 16);
    deflater.next_in = const_cast<unsigned char*>(data.data());
    deflater.avail_in = static_cast<uInt>(data.size());
    deflater.next_out = out.data() + start;
    deflater.avail_out = static_cast<uInt>(out.size() - start);
    const int result = deflate(&deflater, last ? Z_FINISH : Z_SYNC_FLUSH);
    const bool ok = last ? result == Z_STREAM_END : (result == Z_OK && deflater.avail_in == 0);
    out.resize(start + deflater.total_out);
    deflateEnd(&deflater);
    return ok;
}

struct CompressorDeleter {
    void operator()(libdeflate_compressor* compressor) const { libdeflate_free_compressor(compressor); }
};

bool DeflateWithLibdeflate(const std::vector<unsigned char>& data, int level, bool last,
                           std::vector<unsigned char>& out)
{
    std::unique_ptr<libdeflate_compressor, CompressorDeleter> compressor(libdeflate_alloc_compressor(level));
    if (!compressor) {
        return false;
    }
    std::vector<unsigned char> stream(libdeflate_deflate_compress_bound(compressor.get(), data.size()));
    const std::size_t size =
        libdeflate_deflate_compress(compressor.get(), data.data(), data.size(), stream.data(), stream.size());
    if (size == 0) {
        return false;
    }
    stream.resize(size);
    if (!last && !OpenFinalBlock(stream)) {
        return false;
    }
    out.insert(out.end(), stream.begin(), stream.end());
    return true;
}

// Pieces are about kPieceBytes of raw rows, at least one row.
std::size_t RowsPerPiece(std::uint32_t width)
{
    const std::size_t rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
    return std::max<std::size_t>(1, kPieceBytes / rowBytes);
}

// A piece whose first pass came out under an eighth of its rows: mostly long matches.
bool IsSmooth(const std::vector<unsigned char>& data, std::size_t firstPassSize)
{
    return firstPassSize < data.size() / kSmoothRatio;
}

// After a first pass that appended a piece to `out` from `start` on: deflates it again through
// `pass` and keeps the smaller of the two.
template <class Pass>
void KeepSmallerPass(const std::vector<unsigned char>& data, bool last, std::vector<unsigned char>& out,
                     std::size_t start, const Pass& pass)
{
    std::vector<unsigned char> second;
    if (pass(data, last, second) && second.size() < out.size() - start) {
        out.resize(start);
        out.insert(out.end(), second.begin(), second.end());
    }
}

}  // namespace

bool PngCanHold(std::int64_t width, std::int64_t height)
{
    return width >= 1 && height >= 1 && width <= kPngLargestSide && height <= kPngLargestSide;
}

struct CPngStreamEncoder::Piece {
    std::vector<const unsigned char*> rows;
    // The unfiltered row above the first one, null at the top of the image.
    const unsigned char* above = nullptr;
    bool first = false;
    bool last = false;
    std::vector<unsigned char> compressed;
    std::uint32_t adler = 1;
    std::size_t filteredSize = 0;
    bool ok = false;
};

// The one-core encoder: a single zlib stream, header and checksum included, as the common PNG
// writers make it.
struct CPngStreamEncoder::ZlibStream {
    z_stream stream{};
    bool open = false;
    ~ZlibStream()
    {
        if (open) {
            deflateEnd(&stream);
        }
    }
};

CPngStreamEncoder::CPngStreamEncoder(std::ostream& out, std::uint32_t width, std::uint32_t height,
                                     EPngCompression compression, unsigned int threads)
    : m_out(out),
      m_width(width),
      m_height(height),
      m_compression(compression),
      m_threads(threads != 0 ? threads : std::max(1u, Platform::UsableProcessorCount())),
      m_rowsPerPiece(RowsPerPiece(width))
{
    if (!PngCanHold(width, height)) {
        m_failed = true;
        return;
    }
    if (m_compression == EPngCompression::OneCoreZlib) {
        m_threads = 1;
        m_zlib = std::make_unique<ZlibStream>();
        m_zlib->open = deflateInit2(&m_zlib->stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, MAX_WBITS, 8,
                                    Z_FILTERED) == Z_OK;
        m_failed = !m_zlib->open;
    } else if (m_threads > 1) {
        m_pool = SharedThreadPool();
    }
    m_out.write(reinterpret_cast<const char*>(kSignature), sizeof kSignature);
    // Header: size, 8 bits per sample, colour type 6 (RGBA), deflate, adaptive filtering, no interlace.
    unsigned char header[13];
    PutBigEndian(header, width);
    PutBigEndian(header + 4, height);
    header[8] = 8;
    header[9] = 6;
    header[10] = 0;
    header[11] = 0;
    header[12] = 0;
    m_failed = m_failed || !WriteChunk(m_out, "IHDR", header, sizeof header);
}

CPngStreamEncoder::~CPngStreamEncoder() = default;

std::size_t CPngStreamEncoder::RowsPerBatch() const
{
    // Two pieces per worker let the short ones make up for the long.
    return m_rowsPerPiece * m_threads * 2;
}

void CPngStreamEncoder::CompressPiece(Piece& piece) const
{
    const std::size_t rowBytes = static_cast<std::size_t>(m_width) * kBytesPerPixel;
    std::vector<unsigned char> filtered((rowBytes + 1) * piece.rows.size());
    const std::vector<unsigned char> zeros(piece.above == nullptr ? rowBytes : 0, 0);
    const unsigned char* above = piece.above != nullptr ? piece.above : zeros.data();
    for (std::size_t i = 0; i < piece.rows.size(); ++i) {
        FilterRowAdaptively(piece.rows[i], above, rowBytes, filtered.data() + i * (rowBytes + 1));
        above = piece.rows[i];
    }
    piece.filteredSize = filtered.size();
    piece.adler = libdeflate_adler32(1, filtered.data(), filtered.size());
    const bool quickest = m_compression == EPngCompression::Quickest;
    const bool fast = m_compression == EPngCompression::Fast || quickest;
    if (piece.first) {
        piece.compressed = {kZlibMethod, fast ? kZlibFlagsFastest : kZlibFlagsDefault};
    }
    const std::size_t start = piece.compressed.size();
    piece.ok = fast && DeflateWithLibdeflate(filtered, kFastSortingLevel, piece.last, piece.compressed);
    if (!piece.ok) {
        // Should libdeflate's output ever not pass the block check, zlib makes the piece instead.
        piece.compressed.resize(start);
        piece.ok = DeflateWithZlib(filtered, fast ? kFastFallback : kBalancedFirstPass, piece.last,
                                   piece.compressed);
    }
    if (!piece.ok || quickest) {
        return;
    }
    if (IsSmooth(filtered, piece.compressed.size() - start)) {
        KeepSmallerPass(
            filtered, piece.last, piece.compressed, start,
            [](const std::vector<unsigned char>& data, bool last, std::vector<unsigned char>& out) {
                return DeflateWithZlib(data, kSmoothPass, last, out);
            });
    } else if (fast) {
        KeepSmallerPass(
            filtered, piece.last, piece.compressed, start,
            [](const std::vector<unsigned char>& data, bool last, std::vector<unsigned char>& out) {
                return DeflateWithLibdeflate(data, kFastGrainyLevel, last, out);
            });
    }
    // The output was sized for the worst case; a piece waiting for its turn to be written keeps
    // only what it holds.
    piece.compressed.shrink_to_fit();
}

bool CPngStreamEncoder::WritePiece(Piece& piece)
{
    if (!piece.ok) {
        return false;
    }
    m_adler = piece.first ? piece.adler
                          : static_cast<std::uint32_t>(adler32_combine(
                                m_adler, piece.adler, static_cast<z_off_t>(piece.filteredSize)));
    std::vector<unsigned char>& data = piece.compressed;
    if (piece.last) {
        unsigned char checksum[4];
        PutBigEndian(checksum, m_adler);
        data.insert(data.end(), checksum, checksum + 4);
    }
    return WriteChunk(m_out, "IDAT", data.data(), data.size());
}

void CPngStreamEncoder::DeflateSliceWithZlib(const unsigned char* const* rows, std::size_t rowCount,
                                             const unsigned char* above, bool last)
{
    const std::size_t rowBytes = static_cast<std::size_t>(m_width) * kBytesPerPixel;
    std::vector<unsigned char> filtered((rowBytes + 1) * rowCount);
    const std::vector<unsigned char> zeros(above == nullptr ? rowBytes : 0, 0);
    if (above == nullptr) {
        above = zeros.data();
    }
    for (std::size_t i = 0; i < rowCount; ++i) {
        FilterRowAdaptively(rows[i], above, rowBytes, filtered.data() + i * (rowBytes + 1));
        above = rows[i];
    }
    z_stream& stream = m_zlib->stream;
    std::vector<unsigned char> out(deflateBound(&stream, static_cast<uLong>(filtered.size())) + 64);
    stream.next_in = filtered.data();
    stream.avail_in = static_cast<uInt>(filtered.size());
    const int flush = last ? Z_FINISH : Z_NO_FLUSH;
    int result = Z_OK;
    do {
        stream.next_out = out.data();
        stream.avail_out = static_cast<uInt>(out.size());
        result = deflate(&stream, flush);
        const std::size_t produced = out.size() - stream.avail_out;
        if (produced > 0 && !WriteChunk(m_out, "IDAT", out.data(), produced)) {
            m_failed = true;
        }
    } while (!m_failed && (last ? result == Z_OK : stream.avail_in > 0 && result == Z_OK));
    if (last && result != Z_STREAM_END) {
        m_failed = true;
    }
}

bool CPngStreamEncoder::AddRows(const unsigned char* const* rows, std::size_t rowCount)
{
    if (m_failed || rowCount == 0) {
        return !m_failed;
    }
    if (rowCount > m_height - m_rowsAdded) {
        m_failed = true;
        return false;
    }
    const std::size_t rowBytes = static_cast<std::size_t>(m_width) * kBytesPerPixel;
    const bool endsImage = m_rowsAdded + rowCount == m_height;
    if (m_zlib) {
        // One stream across every call; only the last call ends it. Rows go in slices of a piece,
        // so a call of many wide rows needs no more memory than one piece.
        for (std::size_t first = 0; first < rowCount && !m_failed; first += m_rowsPerPiece) {
            const std::size_t count = std::min(m_rowsPerPiece, rowCount - first);
            const bool last = endsImage && first + count == rowCount;
            const unsigned char* above =
                first > 0 ? rows[first - 1] : (m_rowsAdded > 0 ? m_previousRow.data() : nullptr);
            DeflateSliceWithZlib(rows + first, count, above, last);
        }
    } else {
        std::vector<Piece> pieces((rowCount + m_rowsPerPiece - 1) / m_rowsPerPiece);
        for (std::size_t p = 0; p < pieces.size(); ++p) {
            const std::size_t begin = p * m_rowsPerPiece;
            const std::size_t end = std::min(rowCount, begin + m_rowsPerPiece);
            Piece& piece = pieces[p];
            piece.rows.assign(rows + begin, rows + end);
            piece.above = begin > 0 ? rows[begin - 1] : (m_rowsAdded > 0 ? m_previousRow.data() : nullptr);
            piece.first = m_rowsAdded == 0 && p == 0;
            piece.last = endsImage && p + 1 == pieces.size();
        }
        if (m_pool) {
            // At most two pieces a worker are compressed ahead of the one being written, and each
            // is let go once written, so a long call holds no more than that many pieces.
            const std::size_t window = 2 * static_cast<std::size_t>(m_threads);
            std::vector<std::future<void>> done(pieces.size());
            // Should anything below throw (memory for a chunk or a task), the pieces that workers
            // still compress outlive their work.
            struct WaitForSubmitted {
                std::vector<std::future<void>>& futures;
                ~WaitForSubmitted()
                {
                    for (std::future<void>& future : futures) {
                        if (future.valid()) {
                            future.wait();
                        }
                    }
                }
            } waitForSubmitted{done};
            std::size_t submitted = 0;
            const auto submitUpTo = [&](std::size_t end) {
                for (; submitted < std::min(end, pieces.size()); ++submitted) {
                    Piece& piece = pieces[submitted];
                    // A piece that cannot get its memory fails the file, never the pieces still queued.
                    done[submitted] = m_pool->enqueue([this, &piece] {
                        try {
                            CompressPiece(piece);
                        } catch (const std::bad_alloc&) {
                            piece.ok = false;
                        }
                    });
                }
            };
            submitUpTo(window);
            for (std::size_t p = 0; p < pieces.size(); ++p) {
                done[p].get();
                m_failed = m_failed || !WritePiece(pieces[p]);
                pieces[p] = Piece{};
                submitUpTo(p + 1 + window);
            }
        } else {
            for (Piece& piece : pieces) {
                CompressPiece(piece);
                m_failed = m_failed || !WritePiece(piece);
            }
        }
    }
    m_previousRow.assign(rows[rowCount - 1], rows[rowCount - 1] + rowBytes);
    m_rowsAdded += static_cast<std::uint32_t>(rowCount);
    return !m_failed;
}

bool CPngStreamEncoder::Finish()
{
    if (m_failed || m_rowsAdded != m_height) {
        m_failed = true;
        return false;
    }
    m_failed = !WriteChunk(m_out, "IEND", nullptr, 0);
    m_out.flush();
    return !m_failed && static_cast<bool>(m_out);
}

namespace {

// The file under its partial name; false when any part of it failed.
bool EncodePngFile(const osg::Image& image, const std::string& partial, EPngCompression compression,
                   unsigned int threads)
{
    std::ofstream file(partial, std::ios::out | std::ios::binary | std::ios::trunc);
    if (!file) {
        return false;
    }
    const std::uint32_t width = static_cast<std::uint32_t>(image.s());
    const std::uint32_t height = static_cast<std::uint32_t>(image.t());
    CPngStreamEncoder encoder(file, width, height, compression, threads);
    // Scene-graph images keep the bottom row first; the file starts at the top.
    std::vector<const unsigned char*> rows;
    const std::size_t batch = encoder.RowsPerBatch();
    bool ok = true;
    for (std::uint32_t done = 0; ok && done < height;) {
        const std::uint32_t count = static_cast<std::uint32_t>(std::min<std::size_t>(batch, height - done));
        rows.clear();
        for (std::uint32_t i = 0; i < count; ++i) {
            rows.push_back(image.data(0, height - 1 - (done + i)));
        }
        ok = encoder.AddRows(rows.data(), rows.size());
        done += count;
    }
    bool written = ok && encoder.Finish();
    file.close();
    return written && !file.fail();
}

}  // namespace

bool WritePngImageFile(const osg::Image& image, const std::string& path, EPngCompression compression,
                       unsigned int threads)
{
    if (image.getPixelFormat() != GL_RGBA || image.getDataType() != GL_UNSIGNED_BYTE || image.r() != 1 ||
        image.data() == nullptr || image.isCompressed() || !PngCanHold(image.s(), image.t())) {
        return false;
    }
    return WriteThroughPartialName(path, [&](const std::string& partial) {
        return EncodePngFile(image, partial, compression, threads);
    });
}

}  // namespace DataCompiler
