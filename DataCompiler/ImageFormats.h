#pragma once

// The image formats that block images are offered in, what their writers take, and the checks
// made before an image is handed to a writer: a writer fed an image past its library's limits
// can take the whole process down (libpng aborts on a width it refuses).
#include <cstdint>
#include <osg/Image>
#include <string>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

struct SImageFormat {
    const char* extension;  // lower case
    bool keepsAlpha;        // false: its writer takes no alpha channel, so images go to it as RGB
    std::uint32_t maxSide;  // the largest width and height that the format and its library take
};

// The offered format of an extension, in any case; null for one not offered.
const SImageFormat* FindImageFormat(const std::string& extension);

// HasImageWriter, OfferedImageExtensions and WritableImageExtensions are exported, in
// DataCompiler.h, for the tool to check its --ext against.

// Why an image of width x height pixels may not be handed to the extension's writer, or empty
// when it may. Formats that are not offered are left to their writers.
std::string ImageSizeProblem(const std::string& extension, std::int64_t width, std::int64_t height);

// The image as the extension's writer takes it: an 8-bit RGBA image without its alpha channel for
// a format that has none, else the image itself. Null when the memory for the copy cannot be had.
osg::ref_ptr<const osg::Image> ImageForFormat(const osg::Image& image, const std::string& extension);

}  // namespace DataCompiler
