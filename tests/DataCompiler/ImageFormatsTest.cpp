// The image formats: every known one writes its image, an extension is taken when its writer
// takes the map, and no image past a format's limits reaches its writer.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <osg/Image>
#include <osgDB/ReadFile>
#include <string>

#include "DataCompiler/Codecs/ImageFormats.h"
#include "DataCompiler/Codecs/OutputFiles.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;
using DataCompiler::ImageSizeProblem;

// An RGBA image whose channels vary smoothly (so that JPEG's loss stays small) and whose alpha
// is 255 or 0 in a checker, with a flat grey, transparent patch like the mosaic's fill.
osg::ref_ptr<osg::Image> RampImage(int width, int height)
{
    osg::ref_ptr<osg::Image> image = new osg::Image;
    image->allocateImage(width, height, 1, GL_RGBA, GL_UNSIGNED_BYTE, 1);
    for (int row = 0; row < height; ++row) {
        for (int column = 0; column < width; ++column) {
            unsigned char* pixel = image->data(column, row);
            const bool fill = column < width / 4 && row < height / 4;
            pixel[0] = fill ? 127 : static_cast<unsigned char>(40 + 4 * column);
            pixel[1] = fill ? 127 : static_cast<unsigned char>(200 - 3 * row);
            pixel[2] = fill ? 127 : static_cast<unsigned char>(60 + 2 * (column + row));
            pixel[3] = fill ? 0 : ((column / 8 + row / 8) % 2 == 0 ? 255 : 0);
        }
    }
    return image;
}

TEST(ImageFormats, EveryOfferedFormatWritesItsImage)
{
    const struct {
        const char* extension;
        // Largest and mean difference of a channel after the round trip: JPEG's loss is
        // largest at the patch's sharp edge.
        int worstTolerance;
        double meanTolerance;
        bool alpha;
    } cases[] = {
        {"png", 0, 0.0, true}, {"PNG", 0, 0.0, true},  {"jpg", 32, 1.5, false}, {"jpeg", 32, 1.5, false},
        {"tif", 0, 0.0, true}, {"tiff", 0, 0.0, true}, {"bmp", 0, 0.0, false},  {"tga", 0, 0.0, true},
    };
    const osg::ref_ptr<osg::Image> image = RampImage(40, 32);
    TestSupport::TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.extension);
        ASSERT_TRUE(DataCompiler::HasImageWriter(c.extension));
        const fs::path path = dir.Path() / (std::string("0image.") + c.extension);
        ASSERT_TRUE(DataCompiler::WriteWholeImageFile(*image, path.string()));
        const osg::ref_ptr<osg::Image> back = osgDB::readImageFile(path.string());
        ASSERT_TRUE(back.valid());
        ASSERT_EQ(back->s(), image->s());
        ASSERT_EQ(back->t(), image->t());
        ASSERT_EQ(back->getDataType(), static_cast<GLenum>(GL_UNSIGNED_BYTE));
        ASSERT_EQ(back->getPixelFormat(), static_cast<GLenum>(c.alpha ? GL_RGBA : GL_RGB));
        const int channels = c.alpha ? 4 : 3;
        int worst = 0;
        double sum = 0.0;
        for (int row = 0; row < image->t(); ++row) {
            for (int column = 0; column < image->s(); ++column) {
                for (int channel = 0; channel < channels; ++channel) {
                    const int difference =
                        std::abs(back->data(column, row)[channel] - image->data(column, row)[channel]);
                    worst = std::max(worst, difference);
                    sum += difference;
                }
            }
        }
        EXPECT_LE(worst, c.worstTolerance);
        EXPECT_LE(sum / (image->s() * image->t() * channels), c.meanTolerance);
    }
}

TEST(ImageFormats, ExtensionsAreAcceptedWhenTheirWriterTakesTheMap)
{
    const struct {
        const char* extension;
        const char* problem;  // empty: accepted
    } cases[] = {
        {"Jpg", ""},
        {"rgb", ""},
        {"DDS", ""},
        {"ppm", ""},
        // Not known here, and written as its writer writes it.
        {"osgb", ""},
        {"pgm", "pgm holds grey levels only"},
        {"pbm", "pbm holds black and white only"},
        // Its writer takes floating-point images only.
        {"hdr", "no image writer for hdr takes 8-bit RGBA or RGB images"},
        {"gif", "no image writer handles the extension gif"},
        {"nosuchformat", "no image writer handles the extension nosuchformat"},
        {"", "no image writer handles the extension "},
    };
    for (const auto& c : cases) {
        const std::string problem = DataCompiler::ImageWriterProblem(c.extension);
        EXPECT_EQ(problem.substr(0, std::string(c.problem).size()), c.problem) << c.extension;
        EXPECT_EQ(problem.empty(), std::string(c.problem).empty()) << c.extension << ": " << problem;
        EXPECT_EQ(DataCompiler::HasImageWriter(c.extension), problem.empty()) << c.extension;
    }
    EXPECT_EQ(DataCompiler::WritableImageExtensions(),
              "png, jpg, jpeg, tif, tiff, bmp, tga, rgb, rgba, sgi, dds, ktx, ppm, pnm");
}

// Handed RGBA through a stream, the PNM writer wrote four-byte pixels as three: PPM gets RGB.
TEST(ImageFormats, PpmGetsTheColoursWithoutAlpha)
{
    const osg::ref_ptr<osg::Image> image = RampImage(40, 32);
    TestSupport::TempDir dir;
    const std::string path = (dir.Path() / "0image.ppm").string();
    ASSERT_TRUE(DataCompiler::WriteWholeImageFile(*image, path));
    const osg::ref_ptr<osg::Image> back = osgDB::readImageFile(path);
    ASSERT_TRUE(back.valid());
    ASSERT_EQ(back->getPixelFormat(), static_cast<GLenum>(GL_RGB));
    ASSERT_EQ(back->s(), image->s());
    ASSERT_EQ(back->t(), image->t());
    for (int row = 0; row < image->t(); ++row) {
        for (int column = 0; column < image->s(); ++column) {
            for (int channel = 0; channel < 3; ++channel) {
                ASSERT_EQ(back->data(column, row)[channel], image->data(column, row)[channel])
                    << column << ", " << row;
            }
        }
    }
    // A grey-only format is never handed the map.
    EXPECT_FALSE(DataCompiler::WriteWholeImageFile(*image, (dir.Path() / "0image.pgm").string()));
    EXPECT_FALSE(fs::exists(dir.Path() / "0image.pgm"));
}

TEST(ImageFormats, SizesPastTheFormatsLimitsAreNamed)
{
    const struct {
        const char* extension;
        std::int64_t width;
        std::int64_t height;
        const char* problem;
    } cases[] = {
        {"png", 1000000, 1000000, ""},
        {"png", 1000001, 1, "1000001 x 1 pixels, png takes at most 1000000 a side"},
        {"PNG", 1, 1000001, "1 x 1000001 pixels, png takes at most 1000000 a side"},
        {"jpg", 65500, 65500, ""},
        {"jpg", 65501, 8, "65501 x 8 pixels, jpg takes at most 65500 a side"},
        {"jpeg", 8, 65501, "8 x 65501 pixels, jpeg takes at most 65500 a side"},
        {"tga", 65535, 1, ""},
        {"tga", 65536, 1, "65536 x 1 pixels, tga takes at most 65535 a side"},
        {"tif", 4294967295, 1, ""},
        {"tif", 4294967296, 1, "4294967296 x 1 pixels, tif takes at most 4294967295 a side"},
        {"bmp", 2147483648, 1, "2147483648 x 1 pixels, bmp takes at most 2147483647 a side"},
        // A format that is not offered is left to its writer; no format takes an empty image.
        {"dds", 5000000, 5000000, ""},
        {"png", 0, 10, "0 x 10 pixels, an image without pixels"},
        {"dds", 10, -1, "10 x -1 pixels, an image without pixels"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ImageSizeProblem(c.extension, c.width, c.height), c.problem)
            << c.extension << " " << c.width << " x " << c.height;
    }
}

// Handed to libpng, the wider image would abort the test program; to libjpeg, the taller one
// would end its writer with an error. Neither reaches them, and no file appears.
TEST(ImageFormats, ImagesPastTheLimitAreNotHandedToTheWriter)
{
    const struct {
        const char* extension;
        int width;
        int height;
    } cases[] = {{"png", 1000001, 1}, {"png", 1, 1000001}, {"jpg", 2, 65501}};
    TestSupport::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = (dir.Path() / (std::string("0image.") + c.extension)).string();
        const osg::ref_ptr<osg::Image> image = RampImage(c.width, c.height);
        EXPECT_FALSE(DataCompiler::WriteWholeImageFile(*image, path)) << c.extension;
        EXPECT_FALSE(fs::exists(path)) << c.extension;
        EXPECT_FALSE(fs::exists(DataCompiler::PartialFileName(path))) << c.extension;
    }
    // At the limit itself the image is written.
    const std::string atLimit = (dir.Path() / "limit.jpg").string();
    EXPECT_TRUE(DataCompiler::WriteWholeImageFile(*RampImage(2, 65500), atLimit));
    EXPECT_TRUE(fs::exists(atLimit));
}

}  // namespace

namespace {

// Writes the image under address-space caps from none spare to 64 MiB spare, the cap lifted
// between writes; each write either puts the whole file in place or leaves nothing. Exits 0
// when every write ended so, 3 when none was written even without a cap, 4 when no cap was
// tight enough to fail a write.
void WriteUnderTighteningCaps(const osg::Image& image, const std::string& folder)
{
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    const rlim_t uncapped = cap.rlim_cur;
    bool failedCleanly = true;
    bool anyFailed = false;
    for (std::size_t spare = 0; spare <= (std::size_t{64} << 20);
         spare = spare * 2 + (std::size_t{64} << 10)) {
        const std::string path = folder + "/" + std::to_string(spare) + "-image.png";
        cap.rlim_cur = TestSupport::AddressSpaceBytes() + spare;
        setrlimit(RLIMIT_AS, &cap);
        const bool written = DataCompiler::WriteWholeImageFile(image, path);
        cap.rlim_cur = uncapped;
        setrlimit(RLIMIT_AS, &cap);
        anyFailed = anyFailed || !written;
        const bool partialLeft = fs::exists(DataCompiler::PartialFileName(path));
        if (partialLeft || written != fs::exists(path)) {
            failedCleanly = false;
        }
        if (written) {
            const osg::ref_ptr<osg::Image> back = osgDB::readImageFile(path);
            failedCleanly =
                failedCleanly && back.valid() && back->s() == image.s() && back->t() == image.t() &&
                std::equal(image.data(), image.data() + image.getTotalSizeInBytes(), back->data());
        }
    }
    if (!DataCompiler::WriteWholeImageFile(image, folder + "/uncapped-image.png")) {
        std::_Exit(3);
    }
    std::_Exit(!failedCleanly ? 2 : (anyFailed ? 0 : 4));
}

}  // namespace

// A PNG writer that cannot get its memory fails its file; it never ends the process (libpng,
// whose error handler cannot return, aborts on it).
TEST(ImageFormats, PngWriteWithoutMemoryIsAFailedFile)
{
    if (TestSupport::kSanitized) {
        GTEST_SKIP() << "sanitizers reserve address space that the cap would break";
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const osg::ref_ptr<osg::Image> image = RampImage(1500, 1200);
    TestSupport::TempDir dir;
    EXPECT_EXIT(
        {
            alarm(120);
            WriteUnderTighteningCaps(*image, dir.Path().string());
        },
        ::testing::ExitedWithCode(0), "");
}
