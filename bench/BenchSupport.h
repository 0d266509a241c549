#pragma once

// Pieces shared by the benchmark programs.
#include <sys/resource.h>

#include <cstdio>
#include <osg/Image>
#include <osgDB/ReadFile>

namespace BenchSupport {

// User plus system time of the whole process so far.
inline double CpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 1e-6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The 8-bit RGBA image a benchmark encodes; null, with a line on stderr, when the file is not one.
inline osg::ref_ptr<osg::Image> ReadRgbaImage(const char* path)
{
    osg::ref_ptr<osg::Image> image = osgDB::readImageFile(path);
    if (!image || image->getPixelFormat() != GL_RGBA) {
        std::fprintf(stderr, "cannot read %s as RGBA\n", path);
        return nullptr;
    }
    return image;
}

}  // namespace BenchSupport
