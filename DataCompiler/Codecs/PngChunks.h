#pragma once

// The chunk structure of PNG files, checked before anything decodes them: libpng, as the image
// plug-in drives it, reads on past the end of a cut-short file and, on a damaged ancillary chunk
// there, rereads the same chunk header for ever.
#include <cstdint>
#include <functional>
#include <string>

namespace DataCompiler {

// One chunk of a PNG file: its type, where its data lies in the file and how long it is, and the
// first bytes of the data (all of an IHDR chunk's thirteen).
struct PngChunk {
    char type[5] = {};
    std::uint64_t dataOffset = 0;
    std::uint32_t length = 0;
    unsigned char head[13] = {};
};

// Reads the chunks of the PNG file at `path` in order and hands each to `take`, which may refuse
// it. True when the file is the PNG signature and then chunks, every one whole within the file
// with its checksum right and taken, the first IHDR and the last IEND, with nothing after it
// unless `bytesAfterEnd` (no reader looks past the end).
bool WalkPngChunks(const std::string& path, const std::function<bool(const PngChunk&)>& take,
                   bool bytesAfterEnd = false);

// True when the first bytes of the file at `path`, as many as it has up to eight, are those of
// the PNG signature: an empty file and one cut short within the signature claim to be PNG too.
// False when the file cannot be opened.
bool ClaimsToBePng(const std::string& path);

// True when the file at `path` is a whole PNG (WalkPngChunks, bytes after its end allowed) whose
// header describes an image that a reader can hold in memory addressed by 32-bit sizes.
bool IsWholePng(const std::string& path);

}  // namespace DataCompiler
