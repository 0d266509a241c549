// Reads under an address-space cap: an allocation that fails costs the read it happens in, never
// the reads after it.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <osg/Geode>
#include <osg/Geometry>
#include <osgDB/WriteFile>
#include <string>
#include <vector>

#include "Scene/SceneIO.h"
#include "support/TestSupport.h"

namespace {

namespace fs = std::filesystem;

// A leaf of `vertices` distinct points, so every file has bytes of its own (checked anew, never
// answered from what an earlier file was found to be).
void WriteLeaf(const fs::path& path, std::size_t vertices, float x)
{
    osg::ref_ptr<osg::Vec3Array> points = new osg::Vec3Array(vertices);
    for (std::size_t i = 0; i < vertices; ++i) {
        (*points)[i].set(x + static_cast<float>(i % 100) * 0.1f, static_cast<float>(i / 100) * 0.1f, x);
    }
    osg::ref_ptr<osg::Geometry> geometry = new osg::Geometry;
    geometry->setVertexArray(points);
    geometry->addPrimitiveSet(new osg::DrawArrays(GL_TRIANGLES, 0, static_cast<GLsizei>(vertices / 3 * 3)));
    osg::ref_ptr<osg::Geode> geode = new osg::Geode;
    geode->addDrawable(geometry);
    ASSERT_TRUE(osgDB::writeNodeFile(*geode, path.string()));
}

// Reads pairs of new files under caps from none spare to 1 MB spare, in fine steps and over again,
// the cap lifted between reads, then reads two more uncapped. Exits 0 when those load, 3 when they
// do not. A read that let an allocation failure out would end the process; one that kept a
// checker's place after running out of memory would leave the last read waiting for a checker
// for ever, until the alarm ends the process.
void ReadUnderTighteningCaps(const std::vector<std::string>& files)
{
    rlimit cap{};
    getrlimit(RLIMIT_AS, &cap);
    const rlim_t uncapped = cap.rlim_cur;
    // Checkers started, and everything a first read sets up in place, before the first cap.
    if (!osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles({files[0], files[1]})).valid()) {
        std::_Exit(4);
    }
    std::size_t next = 2;
    for (std::size_t spare = 0; next + 4 <= files.size();
         spare = (spare + (std::size_t{16} << 10)) % (std::size_t{1} << 20)) {
        cap.rlim_cur = TestSupport::AddressSpaceBytes() + spare;
        setrlimit(RLIMIT_AS, &cap);
        osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles({files[next], files[next + 1]}));
        cap.rlim_cur = uncapped;
        setrlimit(RLIMIT_AS, &cap);
        next += 2;
    }
    const bool loaded =
        osg::ref_ptr<osg::Node>(Vantrel::ReadNodeFiles({files[next], files[next + 1]})).valid();
    std::_Exit(loaded ? 0 : 3);
}

}  // namespace

TEST(LowMemory, ReadsThatRunOutOfMemoryLeaveLaterReadsWorking)
{
    if (TestSupport::kSanitized) {
        GTEST_SKIP() << "sanitizers reserve address space that the cap would break";
    }
    TestSupport::TempDir dir;
    std::vector<std::string> files;
    // About 260 kB each: their bytes and a request to a checker are larger than the smallest spares.
    for (int i = 0; i < 260; ++i) {
        const fs::path path = dir.Path() / ("leaf" + std::to_string(i) + ".osgb");
        WriteLeaf(path, 22000, static_cast<float>(i));
        files.push_back(path.string());
    }
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            alarm(240);
            ReadUnderTighteningCaps(files);
        },
        ::testing::ExitedWithCode(0), "");
}
