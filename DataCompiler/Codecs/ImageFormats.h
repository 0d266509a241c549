#pragma once

// The image formats that block images are offered in, what their writers take, and the checks
// made before an image is handed to a writer: a writer fed an image past its library's limits
// can take the whole process down (libpng aborts on a width it refuses).
#include <cstdint>
#include <osg/Image>
#include <string>

#include "DataCompiler/DataCompiler.h"

namespace DataCompiler {

// A format this library knows. Any other extension whose registry writer takes the images is
// written as that writer writes it.
struct SImageFormat {
    const char* extension;  // lower case
    bool keepsAlpha;        // false: its writer takes no alpha channel, so images go to it as RGB
    std::uint32_t maxSide;  // the largest width and height that the format and its library take
    const char* refusal;    // why block images are not written in it; null when they are
};

// The known format of an extension, in any case; null for one not known.
const SImageFormat* FindImageFormat(const std::string& extension);

// HasImageWriter, ImageWriterProblem, OfferedImageExtensions and WritableImageExtensions are
// exported, in DataCompiler.h, for the tool to check its --ext against.

// Why an image of width x height pixels may not be handed to the extension's writer, or empty
// when it may. Formats that are not known are left to their writers.
std::string ImageSizeProblem(const std::string& extension, std::int64_t width, std::int64_t height);

// The image as the extension's writer takes it: an 8-bit RGBA image without its alpha channel for
// a format that has none, else the image itself. Null when the memory for the copy cannot be had,
// or for a format block images are not written in.
osg::ref_ptr<const osg::Image> ImageForFormat(const osg::Image& image, const std::string& extension);

}  // namespace DataCompiler
