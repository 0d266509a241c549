#include "DataCompiler/Codecs/ImageFormats.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>
#include <sstream>

#include "DataCompiler/CompilerText.h"

namespace DataCompiler {
namespace {

// libpng refuses, by aborting the process in the writer we use, widths and heights above its
// default user limit (PNG_USER_WIDTH_MAX and PNG_USER_HEIGHT_MAX), though the format takes 2^31 - 1.
constexpr std::uint32_t kPngMaxSide = 1000000;
// libjpeg's JPEG_MAX_DIMENSION, "a tad under" the 65535 that the format's 16-bit fields hold.
constexpr std::uint32_t kJpegMaxSide = 65500;
// TIFF, DDS and KTX hold sizes in 32 bits, BMP in signed 32 bits, TGA and SGI in 16 bits; PNM
// writes them in decimal, which its readers take into an int.
constexpr std::uint32_t kTiffMaxSide = 4294967295u;
constexpr std::uint32_t kBmpMaxSide = 2147483647u;
constexpr std::uint32_t kTgaMaxSide = 65535;
constexpr std::uint32_t kSgiMaxSide = 65535;
constexpr std::uint32_t kDdsMaxSide = 4294967295u;
constexpr std::uint32_t kPnmMaxSide = 2147483647u;

// The formats this library knows. OpenSceneGraph's JPEG writer refuses four channels and its
// BMP writer drops the alpha channel itself. Its PNM writer, given RGBA through a stream, writes
// the four-byte pixels as if they were three (a garbled image), so PPM gets RGB; PGM and PBM
// hold grey levels and bits, which a colour map is not.
constexpr SImageFormat kImageFormats[] = {
    {"png", true, kPngMaxSide, nullptr},
    {"jpg", false, kJpegMaxSide, nullptr},
    {"jpeg", false, kJpegMaxSide, nullptr},
    {"tif", true, kTiffMaxSide, nullptr},
    {"tiff", true, kTiffMaxSide, nullptr},
    {"bmp", false, kBmpMaxSide, nullptr},
    {"tga", true, kTgaMaxSide, nullptr},
    {"rgb", true, kSgiMaxSide, nullptr},
    {"rgba", true, kSgiMaxSide, nullptr},
    {"sgi", true, kSgiMaxSide, nullptr},
    {"dds", true, kDdsMaxSide, nullptr},
    {"ktx", true, kDdsMaxSide, nullptr},
    {"ppm", false, kPnmMaxSide, nullptr},
    {"pnm", false, kPnmMaxSide, nullptr},
    {"pgm", false, kPnmMaxSide, ConsoleText::kFormatGreyOnly},
    {"pbm", false, kPnmMaxSide, ConsoleText::kFormatBitsOnly},
};

constexpr unsigned int kRgbaBytes = 4;
constexpr unsigned int kRgbBytes = 3;

std::string LowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// An 8-bit RGB copy of an 8-bit RGBA image, or null when the memory cannot be had.
osg::ref_ptr<osg::Image> WithoutAlpha(const osg::Image& image)
{
    osg::ref_ptr<osg::Image> rgb = new osg::Image;
    try {
        rgb->allocateImage(image.s(), image.t(), 1, GL_RGB, GL_UNSIGNED_BYTE, 1);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
    if (rgb->data() == nullptr) {
        return nullptr;
    }
    rgb->setOrigin(image.getOrigin());
    const std::size_t columns = static_cast<std::size_t>(image.s());
    for (std::size_t row = 0; row < static_cast<std::size_t>(image.t()); ++row) {
        const unsigned char* from = image.data() + row * image.getRowStepInBytes();
        unsigned char* to = rgb->data() + row * rgb->getRowStepInBytes();
        for (std::size_t column = 0; column < columns; ++column) {
            std::copy(from + column * kRgbaBytes, from + column * kRgbaBytes + kRgbBytes,
                      to + column * kRgbBytes);
        }
    }
    return rgb;
}

}  // namespace

const SImageFormat* FindImageFormat(const std::string& extension)
{
    const std::string lower = LowerCase(extension);
    for (const SImageFormat& format : kImageFormats) {
        if (lower == format.extension) {
            return &format;
        }
    }
    return nullptr;
}

namespace {

// Whether the writer takes this library's images (8-bit RGBA, or RGB for a format without
// alpha): one pixel is written to memory. A writer that writes only to files is taken at its word.
bool WriterTakesBlockImages(osgDB::ReaderWriter& writer, const std::string& extension)
{
    osg::ref_ptr<osg::Image> pixel = new osg::Image;
    pixel->allocateImage(1, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    if (pixel->data() == nullptr) {
        return false;
    }
    std::fill(pixel->data(), pixel->data() + kRgbaBytes, static_cast<unsigned char>(255));
    const osg::ref_ptr<const osg::Image> formatImage = ImageForFormat(*pixel, extension);
    if (!formatImage) {
        return false;
    }
    std::ostringstream stream;
    const osgDB::ReaderWriter::WriteResult result =
        writer.writeImage(*formatImage, stream, osgDB::Registry::instance()->getOptions());
    return result.success() || result.status() == osgDB::ReaderWriter::WriteResult::NOT_IMPLEMENTED;
}

// Known formats first, in the table's order, whether written here or not.
std::string JoinExtensions(bool writableOnly)
{
    std::string list;
    for (const SImageFormat& format : kImageFormats) {
        if (format.refusal == nullptr && (!writableOnly || HasImageWriter(format.extension))) {
            list += (list.empty() ? "" : ", ") + std::string(format.extension);
        }
    }
    return list;
}

}  // namespace

std::string ImageWriterProblem(const std::string& extension)
{
    const std::string lower = LowerCase(extension);
    const SImageFormat* format = FindImageFormat(lower);
    if (format != nullptr && format->refusal != nullptr) {
        return lower + format->refusal;
    }
    osgDB::ReaderWriter* writer =
        lower.empty() ? nullptr : osgDB::Registry::instance()->getReaderWriterForExtension(lower);
    if (writer == nullptr || (writer->supportedFeatures() & osgDB::ReaderWriter::FEATURE_WRITE_IMAGE) == 0) {
        return ConsoleText::kNoImageWriter + extension;
    }
    if (!WriterTakesBlockImages(*writer, lower)) {
        return ConsoleText::kNoImageWriterFor + extension + ConsoleText::kImageWriterRefuses;
    }
    return {};
}

bool HasImageWriter(const std::string& extension) { return ImageWriterProblem(extension).empty(); }

std::string OfferedImageExtensions() { return JoinExtensions(false); }

std::string WritableImageExtensions() { return JoinExtensions(true); }

std::string ImageSizeProblem(const std::string& extension, std::int64_t width, std::int64_t height)
{
    const std::string size = std::to_string(width) + " x " + std::to_string(height) + " pixels";
    if (width < 1 || height < 1) {
        return size + ", an image without pixels";
    }
    const SImageFormat* format = FindImageFormat(extension);
    if (format == nullptr || (width <= format->maxSide && height <= format->maxSide)) {
        return {};
    }
    return size + ", " + format->extension + " takes at most " + std::to_string(format->maxSide) + " a side";
}

osg::ref_ptr<const osg::Image> ImageForFormat(const osg::Image& image, const std::string& extension)
{
    const SImageFormat* format = FindImageFormat(extension);
    const bool rgba8 = image.getPixelFormat() == GL_RGBA && image.getDataType() == GL_UNSIGNED_BYTE &&
                       image.data() != nullptr && image.r() == 1;
    if (format != nullptr && format->refusal != nullptr) {
        return nullptr;
    }
    if (format == nullptr || format->keepsAlpha || !rgba8) {
        return &image;
    }
    return WithoutAlpha(image);
}

}  // namespace DataCompiler
