/*
 * Walks a PNG file from its signature to its end chunk without decoding any pixels, rejecting it
 * at the first thing that does not fit. WalkPngChunks holds the loop: it reads a chunk's length
 * and type, lets ReadChunkData run the data through a checksum, and calls the caller's function
 * once the stored checksum agrees. IsWholePng is such a caller and adds a size test on the header,
 * while ClaimsToBePng looks at the first bytes alone.
 */
#include "DataCompiler/Codecs/PngChunks.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <vector>

namespace DataCompiler {
namespace {

constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
// Chunk data is read, and its checksum folded, this many bytes at a time.
constexpr std::size_t kReadBytes = std::size_t{64} << 10;
// The format's largest chunk length (2^31 - 1).
constexpr std::uint32_t kLargestChunk = 0x7fffffffu;

std::uint32_t BigEndian(const unsigned char* bytes)
{
    // Widening each byte first keeps the shifts unsigned; a promoted int would overflow when the
    // top byte is 0x80 or more.
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Reads `length` bytes of chunk data, keeping the first ones in `chunk.head`, and folds them into `crc`.
bool ReadChunkData(std::ifstream& file, PngChunk& chunk, std::vector<unsigned char>& buffer,
                   std::uint32_t& crc)
{
    std::uint32_t done = 0;
    // An empty chunk skips the loop, leaving the checksum of its type alone. 100000 bytes take two
    // rounds, 65536 and then 34464.
    while (done < chunk.length) {
        const std::size_t count = std::min<std::size_t>(chunk.length - done, buffer.size());
        file.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(file.gcount()) != count) {
            return false;
        }
        if (done < sizeof chunk.head) {
            std::memcpy(chunk.head + done, buffer.data(), std::min(count, sizeof chunk.head - done));
        }
        crc = static_cast<std::uint32_t>(libdeflate_crc32(crc, buffer.data(), count));
        done += static_cast<std::uint32_t>(count);
    }
    return true;
}

}  // namespace

bool WalkPngChunks(const std::string& path, const std::function<bool(const PngChunk&)>& take,
                   bool bytesAfterEnd)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    unsigned char signature[sizeof kSignature];
    if (!file.read(reinterpret_cast<char*>(signature), sizeof signature) ||
        std::memcmp(signature, kSignature, sizeof signature) != 0) {
        return false;
    }
    std::vector<unsigned char> buffer(kReadBytes);
    std::uint64_t offset = sizeof kSignature;
    for (bool first = true;; first = false) {
        unsigned char lengthAndType[8];
        if (!file.read(reinterpret_cast<char*>(lengthAndType), sizeof lengthAndType)) {
            return false;
        }
        PngChunk chunk;
        chunk.length = BigEndian(lengthAndType);
        // The fifth byte of `type` stays zero, so strcmp can be used on it.
        std::memcpy(chunk.type, lengthAndType + 4, 4);
        chunk.dataOffset = offset + sizeof lengthAndType;
        const bool header = std::strcmp(chunk.type, "IHDR") == 0;
        const bool end = std::strcmp(chunk.type, "IEND") == 0;
        // `first != header` refuses both a file that opens with another chunk and a second IHDR
        // later on. The fixed length means `head` is completely filled for the header.
        if (chunk.length > kLargestChunk || first != header ||
            (header && chunk.length != sizeof chunk.head)) {
            return false;
        }
        std::uint32_t crc = static_cast<std::uint32_t>(libdeflate_crc32(0, chunk.type, 4));
        unsigned char stored[4];
        // The order matters: `crc` is complete only after the data is read, and `take` never sees
        // a chunk whose checksum failed.
        if (!ReadChunkData(file, chunk, buffer, crc) ||
            !file.read(reinterpret_cast<char*>(stored), sizeof stored) || BigEndian(stored) != crc ||
            !take(chunk)) {
            return false;
        }
        offset = chunk.dataOffset + chunk.length + sizeof stored;
        if (end) {
            return bytesAfterEnd || file.peek() == std::ifstream::traits_type::eof();
        }
    }
}

bool ClaimsToBePng(const std::string& path)
{
    std::ifstream file(path, std::ios::in | std::ios::binary);
    if (!file) {
        return false;
    }
    unsigned char start[sizeof kSignature];
    file.read(reinterpret_cast<char*>(start), sizeof start);
    // Compares only the bytes actually read; with none, memcmp over zero bytes gives 0, hence
    // true.
    return std::memcmp(start, kSignature, static_cast<std::size_t>(file.gcount())) == 0;
}

bool IsWholePng(const std::string& path)
{
    return WalkPngChunks(
        path,
        [](const PngChunk& chunk) {
            if (std::strcmp(chunk.type, "IHDR") != 0) {
                return true;
            }
            const std::uint64_t width = BigEndian(chunk.head);
            const std::uint64_t height = BigEndian(chunk.head + 4);
            const unsigned int bitDepth = chunk.head[8];
            // Readers widen every pixel to at most four samples of one or (for 16-bit files) two bytes.
            const std::uint64_t bytesPerPixel = bitDepth > 8 ? 8 : 4;
            // Dividing avoids an overflowing product, and the zero tests must come first. At 8
            // bits, 32768 x 32768 is refused: 1073741823 / 32768 gives 32767.
            return width > 0 && height > 0 && width <= 0xffffffffu / bytesPerPixel / height;
        },
        true);
}

}  // namespace DataCompiler
