#include "DataCompiler/Stitching/TileRowReader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <osgDB/FileNameUtils>
#include <osgDB/ReadFile>
#include <osgDB/Registry>
#include <utility>

#include "DataCompiler/Codecs/PngChunks.h"
#include "DataCompiler/Codecs/PngEncoder.h"
#include "DataCompiler/Codecs/PngFilters.h"
#include "DataCompiler/Codecs/TileRaster.h"
#include "Scene/SafeRead.h"

namespace DataCompiler {
namespace {

constexpr std::size_t kBytesPerPixel = 4;
// Input read from the file at a time while rows are decoded.
constexpr std::size_t kInputBytes = std::size_t{64} << 10;

std::uint32_t BigEndian(const unsigned char* bytes)
{
    return (std::uint32_t{bytes[0]} << 24) | (std::uint32_t{bytes[1]} << 16) |
           (std::uint32_t{bytes[2]} << 8) | std::uint32_t{bytes[3]};
}

// Undoes one row's filter in place: `row` holds the filtered bytes, `above` the unfiltered row
// above it (zeros for the top row). False for a filter type the format does not have.
bool UnfilterRow(unsigned char filter, unsigned char* row, const unsigned char* above, std::size_t size)
{
    const std::size_t first = std::min(kBytesPerPixel, size);
    switch (filter) {
        case 0:
            return true;
        case 1:
            for (std::size_t i = first; i < size; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + row[i - kBytesPerPixel]);
            }
            return true;
        case 2:
            for (std::size_t i = 0; i < size; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + above[i]);
            }
            return true;
        case 3:
            for (std::size_t i = 0; i < first; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + above[i] / 2);
            }
            for (std::size_t i = first; i < size; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + (row[i - kBytesPerPixel] + above[i]) / 2);
            }
            return true;
        case 4:
            for (std::size_t i = 0; i < first; ++i) {
                row[i] = static_cast<unsigned char>(row[i] + above[i]);
            }
            for (std::size_t i = first; i < size; ++i) {
                row[i] = static_cast<unsigned char>(
                    row[i] + PaethPredictor(row[i - kBytesPerPixel], above[i], above[i - kBytesPerPixel]));
            }
            return true;
        default:
            return false;
    }
}

// An empty RGBA image of `width` x `rows`, or null when the memory cannot be had.
osg::ref_ptr<osg::Image> AllocateRows(int width, int rows, GLenum pixelFormat, GLenum dataType, int packing)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    try {
        image->allocateImage(width, rows, 1, pixelFormat, dataType, packing);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    return image->data() != nullptr ? image : nullptr;
}

}  // namespace

// Where the image data of a checked file lies, and how far decoding has got.
struct CTileRowReader::Decoder {
    struct Chunk {
        std::uint64_t fileOffset = 0;
        std::uint64_t streamOffset = 0;
        std::uint32_t length = 0;
    };

    int width = 0;
    int height = 0;
    std::size_t rowBytes = 0;
    std::vector<Chunk> chunks;
    std::uint64_t streamBytes = 0;
    z_stream inflater{};
    bool inflaterOpen = false;
    // Bytes of the image data handed to the inflater so far.
    std::uint64_t streamPosition = 0;
    // File rows (top first) decoded so far, and the last of them unfiltered.
    int nextRow = 0;
    std::vector<unsigned char> previous;
    bool failed = false;

    ~Decoder() { Close(); }

    void Close()
    {
        if (inflaterOpen) {
            inflateEnd(&inflater);
            inflaterOpen = false;
        }
    }

    bool Restart()
    {
        Close();
        inflater = z_stream{};
        inflaterOpen = inflateInit(&inflater) == Z_OK;
        streamPosition = 0;
        nextRow = 0;
        previous.assign(rowBytes, 0);
        failed = !inflaterOpen;
        return !failed;
    }

    // Reads image data from the stream position on into `input`; 0 at the end of the data.
    std::size_t ReadInput(std::ifstream& file, std::vector<unsigned char>& input)
    {
        auto chunk = std::upper_bound(
            chunks.begin(), chunks.end(), streamPosition,
            [](std::uint64_t position, const Chunk& c) { return position < c.streamOffset; });
        if (chunk == chunks.begin() || streamPosition >= streamBytes) {
            return 0;
        }
        --chunk;
        const std::uint64_t within = streamPosition - chunk->streamOffset;
        const std::size_t count =
            static_cast<std::size_t>(std::min<std::uint64_t>(input.size(), chunk->length - within));
        file.seekg(static_cast<std::streamoff>(chunk->fileOffset + within));
        file.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(count));
        if (static_cast<std::size_t>(file.gcount()) != count) {
            return 0;
        }
        streamPosition += count;
        return count;
    }

    // Decodes the next file row into `row` (rowBytes + 1 bytes: filter type, then the pixels).
    bool DecodeRow(std::ifstream& file, std::vector<unsigned char>& input, unsigned char* row)
    {
        inflater.next_out = row;
        inflater.avail_out = static_cast<uInt>(rowBytes + 1);
        while (inflater.avail_out > 0) {
            if (inflater.avail_in == 0) {
                const std::size_t count = ReadInput(file, input);
                if (count == 0) {
                    return false;
                }
                inflater.next_in = input.data();
                inflater.avail_in = static_cast<uInt>(count);
            }
            const int result = inflate(&inflater, Z_NO_FLUSH);
            // The stream may end with the last row, never before it.
            if (result == Z_STREAM_END ? inflater.avail_out > 0 || nextRow + 1 != height : result != Z_OK) {
                return false;
            }
        }
        if (!UnfilterRow(row[0], row + 1, previous.data(), rowBytes)) {
            return false;
        }
        std::memcpy(previous.data(), row + 1, rowBytes);
        ++nextRow;
        return true;
    }

    // Decodes file rows up to `endRow`, copying those from `firstRow` on into `target` (bottom
    // row first, so file row `endRow` - 1 lands in its row 0).
    bool Decode(const std::string& path, int firstRow, int endRow, osg::Image* target)
    {
        if (failed || (nextRow > firstRow && !Restart())) {
            return false;
        }
        std::ifstream file(path, std::ios::in | std::ios::binary);
        if (!file) {
            failed = true;
            return false;
        }
        std::vector<unsigned char> input(kInputBytes);
        std::vector<unsigned char> row(rowBytes + 1);
        while (nextRow < endRow) {
            const int fileRow = nextRow;
            if (!DecodeRow(file, input, row.data())) {
                failed = true;
                return false;
            }
            if (fileRow >= firstRow) {
                std::memcpy(target->data(0, endRow - 1 - fileRow), row.data() + 1, rowBytes);
            }
        }
        // Input handed over but not yet taken is read again by the next call, which has a buffer
        // of its own.
        streamPosition -= inflater.avail_in;
        inflater.avail_in = 0;
        inflater.next_in = nullptr;
        return true;
    }
};

namespace {

// The chunks of a PNG file the row decoder takes: a header of 8-bit RGBA without interlacing,
// image data and the end, nothing else, in a whole file (WalkPngChunks).
bool ScanTilePng(const std::string& path, int& width, int& height,
                 std::vector<std::pair<std::uint64_t, std::uint32_t>>& data)
{
    return WalkPngChunks(path, [&](const PngChunk& chunk) {
        const std::string type(chunk.type);
        if (type == "IHDR") {
            const std::uint32_t w = BigEndian(chunk.head);
            const std::uint32_t h = BigEndian(chunk.head + 4);
            // 8 bits a sample, colour type 6 (RGBA), deflate, adaptive filtering, no interlacing;
            // sides past what libpng reads are left to the whole read, which refuses them.
            if (!PngCanHold(w, h) || chunk.head[8] != 8 || chunk.head[9] != 6 || chunk.head[10] != 0 ||
                chunk.head[11] != 0 || chunk.head[12] != 0) {
                return false;
            }
            width = static_cast<int>(w);
            height = static_cast<int>(h);
            return true;
        }
        if (type == "IDAT") {
            data.emplace_back(chunk.dataOffset, chunk.length);
            return true;
        }
        return type == "IEND" && !data.empty();
    });
}

}  // namespace

CTileRowReader::CTileRowReader(std::string path) : m_path(std::move(path)) {}

CTileRowReader::~CTileRowReader() = default;

bool CTileRowReader::Open()
{
    // A host that watches every image read through the registry's callback sees these reads too.
    if (osgDB::Registry::instance()->getReadFileCallback() != nullptr) {
        return false;
    }
    if (IsTileRasterFile(m_path)) {
        // A damaged raster has no other reader to fall back on: it gives no rows.
        m_raster = CTileRasterRows::Open(m_path);
        m_rasterFailed = !m_raster;
        return true;
    }
    int width = 0;
    int height = 0;
    std::vector<std::pair<std::uint64_t, std::uint32_t>> data;
    if (!ScanTilePng(m_path, width, height, data)) {
        return false;
    }
    auto decoder = std::make_unique<Decoder>();
    decoder->width = width;
    decoder->height = height;
    decoder->rowBytes = static_cast<std::size_t>(width) * kBytesPerPixel;
    for (const auto& [fileOffset, length] : data) {
        decoder->chunks.push_back(Decoder::Chunk{fileOffset, decoder->streamBytes, length});
        decoder->streamBytes += length;
    }
    if (!decoder->Restart()) {
        return false;
    }
    m_decoder = std::move(decoder);
    return true;
}

TileRows CTileRowReader::Rows(int low, int high)
{
    std::lock_guard<std::mutex> guard(m_lock);
    try {
        return RowsLocked(low, high);
    } catch (const std::bad_alloc&) {
        return TileRows{};
    }
}

TileRows CTileRowReader::RasterRows(int low, int high)
{
    const int first = std::max(0, low);
    const int end = std::min(m_raster->Height(), high);
    TileRows rows;
    rows.firstRow = first;
    if (first >= end) {
        rows.image = new osg::Image;
        return rows;
    }
    rows.image = AllocateRows(m_raster->Width(), end - first, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    const int height = m_raster->Height();
    if (!rows.image || !m_raster->Decode(m_path, height - end, height - first, *rows.image)) {
        // Rows already handed out stay given; none come from a damaged file after this.
        m_raster.reset();
        m_rasterFailed = true;
        return TileRows{};
    }
    return rows;
}

TileRows CTileRowReader::RowsLocked(int low, int high)
{
    if (!m_opened) {
        m_opened = true;
        if (!Open()) {
            m_whole = ReadTileImageFile(m_path);
        }
    }
    if (m_rasterFailed) {
        return TileRows{};
    }
    if (m_raster) {
        return RasterRows(low, high);
    }
    if (m_decoder) {
        Decoder& decoder = *m_decoder;
        const int first = std::max(0, low);
        const int end = std::min(decoder.height, high);
        TileRows rows;
        rows.firstRow = first;
        if (first >= end) {
            rows.image = new osg::Image;
            return rows;
        }
        rows.image = AllocateRows(decoder.width, end - first, GL_RGBA, GL_UNSIGNED_BYTE, 1);
        // File rows run from the top: the image's rows first..end-1 are file rows height-end up to
        // height-first.
        if (!rows.image ||
            !decoder.Decode(m_path, decoder.height - end, decoder.height - first, rows.image.get())) {
            return TileRows{};
        }
        return rows;
    }
    if (!m_whole) {
        return TileRows{};
    }
    const osg::Image& whole = *m_whole;
    const int first = std::max(0, low);
    const int end = std::min(whole.t(), high);
    TileRows rows;
    rows.firstRow = first;
    if (whole.isCompressed() || whole.data() == nullptr || whole.s() <= 0 || first >= end) {
        // Nothing of such an image is pasted: an image with no pixels says as much.
        rows.image = new osg::Image;
        return rows;
    }
    rows.image =
        AllocateRows(whole.s(), end - first, whole.getPixelFormat(), whole.getDataType(), whole.getPacking());
    if (!rows.image) {
        return TileRows{};
    }
    const std::size_t rowStep = whole.getRowStepInBytes();
    for (int row = first; row < end; ++row) {
        std::memcpy(rows.image->data(0, row - first), whole.data(0, row),
                    std::min<std::size_t>(rowStep, rows.image->getRowStepInBytes()));
    }
    return rows;
}

osg::ref_ptr<osg::Image> ReadTileImageFile(const std::string& path)
{
    // A file that is not there goes to the registry all the same: a host's read callback may give it.
    std::error_code error;
    const std::filesystem::file_status status = std::filesystem::status(path, error);
    if (std::filesystem::exists(status)) {
        // The plug-in would wait for ever on a pipe, and it reads on past the end of a cut-short
        // PNG (for ever on a damaged ancillary chunk there): what claims to be PNG goes to it whole.
        if (!std::filesystem::is_regular_file(status)) {
            return nullptr;
        }
        if (IsTileRasterFile(path)) {
            return ReadTileRasterFile(path);
        }
        const bool pngByName = osgDB::getLowerCaseFileExtension(path) == "png";
        if ((pngByName || ClaimsToBePng(path)) && !IsWholePng(path)) {
            return nullptr;
        }
    }
    return Vantrel::ReadOrNothing(
        [&] { return osgDB::readImageFile(path, osgDB::Registry::instance()->getOptions()); });
}

}  // namespace DataCompiler
