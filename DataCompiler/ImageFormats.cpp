#include "DataCompiler/ImageFormats.h"

#include <algorithm>
#include <cctype>
#include <new>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

namespace DataCompiler {
namespace {

// libpng refuses, by aborting the process in the writer we use, widths and heights above its
// default user limit (PNG_USER_WIDTH_MAX and PNG_USER_HEIGHT_MAX), though the format takes 2^31 - 1.
constexpr std::uint32_t kPngMaxSide = 1000000;
// libjpeg's JPEG_MAX_DIMENSION, "a tad under" the 65535 that the format's 16-bit fields hold.
constexpr std::uint32_t kJpegMaxSide = 65500;
// TIFF holds sizes in 32 bits, BMP in signed 32 bits, TGA in 16 bits.
constexpr std::uint32_t kTiffMaxSide = 4294967295u;
constexpr std::uint32_t kBmpMaxSide = 2147483647u;
constexpr std::uint32_t kTgaMaxSide = 65535;

// The formats offered for block images. OpenSceneGraph's JPEG writer refuses four channels, and
// its BMP writer drops the alpha channel itself.
constexpr SImageFormat kImageFormats[] = {
    {"png", true, kPngMaxSide},  {"jpg", false, kJpegMaxSide}, {"jpeg", false, kJpegMaxSide},
    {"tif", true, kTiffMaxSide}, {"tiff", true, kTiffMaxSide}, {"bmp", false, kBmpMaxSide},
    {"tga", true, kTgaMaxSide},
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

bool HasImageWriter(const std::string& extension)
{
    if (FindImageFormat(extension) == nullptr) {
        return false;
    }
    osgDB::ReaderWriter* writer =
        osgDB::Registry::instance()->getReaderWriterForExtension(LowerCase(extension));
    return writer != nullptr && (writer->supportedFeatures() & osgDB::ReaderWriter::FEATURE_WRITE_IMAGE) != 0;
}

std::string OfferedImageExtensions()
{
    std::string list;
    for (const SImageFormat& format : kImageFormats) {
        list += (list.empty() ? "" : ", ") + std::string(format.extension);
    }
    return list;
}

std::string WritableImageExtensions()
{
    std::string list;
    for (const SImageFormat& format : kImageFormats) {
        if (HasImageWriter(format.extension)) {
            list += (list.empty() ? "" : ", ") + std::string(format.extension);
        }
    }
    return list;
}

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
    if (format == nullptr || format->keepsAlpha || !rgba8) {
        return &image;
    }
    return WithoutAlpha(image);
}

}  // namespace DataCompiler
