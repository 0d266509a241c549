#pragma once

// Rasters opened through GDAL, as a GIS user's tools open the outputs.
#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <memory>

namespace TestSupport {

struct GdalCloser {
    void operator()(GDALDataset* dataset) const { GDALClose(dataset); }
};
using GdalDataset = std::unique_ptr<GDALDataset, GdalCloser>;

// `path` opened read-only as a raster; null when GDAL cannot open it.
inline GdalDataset OpenRaster(const std::filesystem::path& path)
{
    GDALAllRegister();
    return GdalDataset(GDALDataset::Open(path.string().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
}

// The raster's geotransform; a test fails where it has none.
inline std::array<double, 6> GeoTransformOf(GDALDataset& dataset)
{
    std::array<double, 6> transform{};
    EXPECT_EQ(dataset.GetGeoTransform(transform.data()), CE_None);
    return transform;
}

}  // namespace TestSupport
