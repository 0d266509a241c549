#include "OutputComparison.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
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
            files.push_back(fs::relative(entry.path(), root).generic_string());
        }
    }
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
    if (expected->s() != actual->s() || expected->t() != actual->t() ||
        expected->getPixelFormat() != actual->getPixelFormat() ||
        expected->getDataType() != actual->getDataType()) {
        return "size or format differs";
    }
    if (expected->getTotalSizeInBytes() != actual->getTotalSizeInBytes() ||
        std::memcmp(expected->data(), actual->data(), expected->getTotalSizeInBytes()) != 0) {
        return "pixels differ";
    }
    return {};
}

void ExpectSameOutputs(const fs::path& expected, const fs::path& actual)
{
    const std::vector<std::string> files = ListFiles(expected);
    ASSERT_FALSE(files.empty());
    ASSERT_EQ(files, ListFiles(actual));
    for (const std::string& file : files) {
        if (fs::path(file).extension() == ".png") {
            EXPECT_EQ(ComparePixels(expected / file, actual / file), "") << file;
        } else {
            EXPECT_EQ(TestSupport::ReadFile(expected / file), TestSupport::ReadFile(actual / file)) << file;
        }
    }
}

}  // namespace FastPathTesting
