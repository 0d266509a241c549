#pragma once

// PNG writing of 8-bit RGBA images with the compression spread over every core: the rows are
// cut into pieces that are filtered and deflated independently and joined into the one zlib
// stream a PNG holds (each piece but the last ends on a byte boundary with its last block left
// open, the Adler-32 checksums of the pieces combined). Rows arrive top row first, in calls of
// any number of rows, so an image can be written band by band without being whole in memory.
// Encoders compress on the run's shared workers and never start threads of their own.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <osg/Image>
#include <ostream>
#include <string>
#include <vector>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

class ThreadPool;

// The longest side a PNG written here may have: the format stores 31-bit sizes, and libpng (the
// reader of most programs) refuses images wider or taller than a million pixels by default.
inline constexpr std::uint32_t kPngLargestSide = kLargestStreamedBlockSide;

bool PngCanHold(std::int64_t width, std::int64_t height);

// Encodes one RGBA image into `out`: signature and header at construction, the rows as they are
// added, the end with Finish. Not thread-safe; its pieces go to the shared workers while rows are
// added, so it must not be used on one of those workers.
class CPngStreamEncoder {
public:
    // `threads` 0 takes every usable processor. The image size must pass PngCanHold.
    CPngStreamEncoder(std::ostream& out, std::uint32_t width, std::uint32_t height,
                      EPngCompression compression, unsigned int threads = 0);
    ~CPngStreamEncoder();
    CPngStreamEncoder(const CPngStreamEncoder&) = delete;
    CPngStreamEncoder& operator=(const CPngStreamEncoder&) = delete;

    // The next rows in file order (top row first), each `width` RGBA pixels. False once
    // anything failed (a short write, more rows than the header holds).
    bool AddRows(const unsigned char* const* rows, std::size_t rowCount);
    // Writes the checksum and the end chunk; true when every row arrived and every byte was written.
    bool Finish();

    // Rows worth handing over in one call to keep every worker busy.
    std::size_t RowsPerBatch() const;

private:
    struct Piece;
    void CompressPiece(Piece& piece) const;
    bool WritePiece(Piece& piece);
    // Filters and deflates rows into the one-core stream, `above` the row above the first (null at the top).
    void DeflateSliceWithZlib(const unsigned char* const* rows, std::size_t rowCount,
                              const unsigned char* above, bool last);

    std::ostream& m_out;
    std::uint32_t m_width;
    std::uint32_t m_height;
    EPngCompression m_compression;
    unsigned int m_threads;
    std::size_t m_rowsPerPiece;
    // The run's shared workers (SharedThreadPool); `m_threads` bounds this encoder's share.
    std::shared_ptr<ThreadPool> m_pool;
    std::uint32_t m_rowsAdded = 0;
    // The last row added, unfiltered: the rows above the next piece's first row.
    std::vector<unsigned char> m_previousRow;
    // The one-core encoder's stream, which runs on across calls.
    struct ZlibStream;
    std::unique_ptr<ZlibStream> m_zlib;
    std::uint32_t m_adler = 1;
    bool m_headerWritten = false;
    bool m_failed = false;
};

// Writes the image as PNG to `path` (through its partial name, as every output). False, and no
// new file, for an image that is not 8-bit RGBA, is too large for the format, or cannot be written.
// `threads` as for the encoder. An allocation that fails fails the file, and nothing is thrown.
bool WritePngImageFile(const osg::Image& image, const std::string& path, EPngCompression compression,
                       unsigned int threads = 0);

}  // namespace DataCompiler
