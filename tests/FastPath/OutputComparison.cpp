/*
 * Decides whether two output folders hold the same results. The sorted file lists must match
 * first; then each pair of files is compared by a method picked from its extension. The
 * comparisons return an empty string for equality and a short reason otherwise, so a failed
 * assertion prints what differs. An input that cannot be read counts as a difference, even when
 * both sides are unreadable.
 */
#include "OutputComparison.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <osg/Image>
#include <osgDB/ReadFile>

#include "support/TestSupport.h"

namespace FastPathTesting {

namespace fs = std::filesystem;

std::vector<std::string> ListFiles(const fs::path& root)
{
    std::vector<std::string> files;
    for (const fs::directory_entry& entry : fs::recursive_directory_iterator(root)) {
        if (entry.is_regular_file()) {
            // Forward slashes on every platform, so callers can test for prefixes such as "temp/".
            files.push_back(fs::relative(entry.path(), root).generic_string());
        }
    }
    // Directory iteration has no fixed order; without sorting, two equal folders could give
    // unequal lists.
    std::sort(files.begin(), files.end());
    return files;
}

std::string ComparePixels(const fs::path& expectedPath, const fs::path& actualPath)
{
    osg::ref_ptr<osg::Image> expected = osgDB::readImageFile(expectedPath.string());
    osg::ref_ptr<osg::Image> actual = osgDB::readImageFile(actualPath.string());
    if (!expected || !actual) {
        return "cannot decode";
    }
    // Shape comes before bytes: a 2 x 8 and a 4 x 4 image have equally many bytes and could pass
    // the memcmp.
    if (expected->s() != actual->s() || expected->t() != actual->t() ||
        expected->getPixelFormat() != actual->getPixelFormat() ||
        expected->getDataType() != actual->getDataType()) {
        return "size or format differs";
    }
    // The byte counts are compared first, so that memcmp never reads past the end of the shorter
    // buffer.
    if (expected->getTotalSizeInBytes() != actual->getTotalSizeInBytes() ||
        std::memcmp(expected->data(), actual->data(), expected->getTotalSizeInBytes()) != 0) {
        return "pixels differ";
    }
    return {};
}

namespace {

// Lets the unique_ptr close its dataset through GDALClose on every return path, early ones
// included.
struct DatasetCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using DatasetPtr = std::unique_ptr<GDALDataset, DatasetCloser>;

// Every value of the band, as doubles (exact for bytes and 32-bit floats).
std::vector<double> BandValues(GDALRasterBand& band)
{
    // The cast widens the product, which could overflow as an int for a large raster.
    std::vector<double> values(static_cast<std::size_t>(band.GetXSize()) * band.GetYSize());
    if (band.RasterIO(GF_Read, 0, 0, band.GetXSize(), band.GetYSize(), values.data(), band.GetXSize(),
                      band.GetYSize(), GDT_Float64, 0, 0, nullptr) != CE_None) {
        // An empty vector stands for a failed read; CompareBands relies on that.
        values.clear();
    }
    return values;
}

std::string CompareBands(GDALRasterBand& expected, GDALRasterBand& actual)
{
    if (expected.GetXSize() != actual.GetXSize() || expected.GetYSize() != actual.GetYSize() ||
        expected.GetRasterDataType() != actual.GetRasterDataType() ||
        expected.GetColorInterpretation() != actual.GetColorInterpretation() ||
        expected.GetNoDataValue() != actual.GetNoDataValue()) {
        return "band size, type, colour or nodata differs";
    }
    const std::vector<double> expectedValues = BandValues(expected);
    // Checking one side for emptiness is enough: if only the other read failed, its empty vector
    // differs from the filled one. Values must be exactly equal, so a NaN sample counts as a
    // difference.
    if (expectedValues.empty() || expectedValues != BandValues(actual)) {
        return "band values differ";
    }
    return {};
}

}  // namespace

std::string CompareRasters(const fs::path& expectedPath, const fs::path& actualPath)
{
    // Drivers must be registered before the first Open; repeating the call is harmless.
    GDALAllRegister();
    DatasetPtr expected(GDALDataset::Open(expectedPath.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    DatasetPtr actual(GDALDataset::Open(actualPath.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    if (!expected || !actual) {
        return "cannot open";
    }
    if (expected->GetRasterCount() != actual->GetRasterCount() ||
        expected->GetRasterXSize() != actual->GetRasterXSize() ||
        expected->GetRasterYSize() != actual->GetRasterYSize()) {
        return "size or band count differs";
    }
    double expectedTransform[6] = {};
    double actualTransform[6] = {};
    expected->GetGeoTransform(expectedTransform);
    actual->GetGeoTransform(actualTransform);
    // The six coefficients are compared without tolerance. Wrapping one projection in std::string
    // makes the comparison go by text, not by pointer.
    if (!std::equal(expectedTransform, expectedTransform + 6, actualTransform) ||
        std::string(expected->GetProjectionRef()) != actual->GetProjectionRef()) {
        return "georeferencing differs";
    }
    // GDAL numbers bands from 1, but overviews from 0.
    for (int b = 1; b <= expected->GetRasterCount(); ++b) {
        GDALRasterBand* expectedBand = expected->GetRasterBand(b);
        GDALRasterBand* actualBand = actual->GetRasterBand(b);
        std::string difference = CompareBands(*expectedBand, *actualBand);
        // Unequal counts set a difference, which keeps the loop below from asking the actual band
        // for an overview it lacks.
        if (expectedBand->GetOverviewCount() != actualBand->GetOverviewCount()) {
            difference = "overview count differs";
        }
        for (int o = 0; difference.empty() && o < expectedBand->GetOverviewCount(); ++o) {
            difference = CompareBands(*expectedBand->GetOverview(o), *actualBand->GetOverview(o));
        }
        if (!difference.empty()) {
            return "band " + std::to_string(b) + ": " + difference;
        }
    }
    return {};
}

void ExpectSameOutputs(const fs::path& expected, const fs::path& actual)
{
    const std::vector<std::string> files = ListFiles(expected);
    // Without this, two empty folders would pass with nothing compared. The ASSERT lines end only
    // this function; the calling test carries on.
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(files, ListFiles(actual));
    for (const std::string& file : files) {
        const fs::path extension = fs::path(file).extension();
        if (extension == ".png") {
            EXPECT_EQ(ComparePixels(expected / file, actual / file), "") << file;
        } else if (extension == ".tif") {
            // GeoTIFFs written band by band lay out their tiles otherwise: compared by georeference,
            // bands and every overview's values.
            EXPECT_EQ(CompareRasters(expected / file, actual / file), "") << file;
        } else {
            EXPECT_EQ(TestSupport::ReadFile(expected / file), TestSupport::ReadFile(actual / file)) << file;
        }
    }
}

}  // namespace FastPathTesting
