#include "FuzzTargets.h"

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <osg/Notify>
#include <string>
#include <system_error>

#include "DataCompiler/Dataset/MetadataReader.h"
#include "Scene/SceneIO.h"
#include "Scene/TileInspection.h"

namespace VantrelFuzz {
namespace {

// A folder of this process's own under the temporary folder, so parallel fuzz jobs never
// share an input file. It is removed when the process ends.
class ScratchFolder {
public:
    ScratchFolder()
    {
        std::error_code error;
        m_path = std::filesystem::temp_directory_path(error) / ("vantrel-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(m_path, error);
    }
    ~ScratchFolder()
    {
        std::error_code error;
        std::filesystem::remove_all(m_path, error);
    }
    const std::filesystem::path& Path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

const std::filesystem::path& Scratch()
{
    static const ScratchFolder folder;
    return folder.Path();
}

// The path of the written input, or empty when it could not be written.
std::string WriteInput(const char* name, const std::uint8_t* data, std::size_t size)
{
    const std::filesystem::path path = Scratch() / name;
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    file.close();
    return file ? path.string() : std::string();
}

bool IsFiniteValidBox(const osg::BoundingBox& box)
{
    for (int axis = 0; axis < 3; ++axis) {
        if (!std::isfinite(box._min[axis]) || !std::isfinite(box._max[axis]) ||
            box._max[axis] < box._min[axis]) {
            return false;
        }
    }
    return true;
}

}  // namespace

void QuietLibraries() { osg::setNotifyLevel(osg::FATAL); }

void AbortOnBrokenPromise(const char* brokenPromise)
{
    if (brokenPromise != nullptr) {
        std::fprintf(stderr, "broken promise: %s\n", brokenPromise);
        std::abort();
    }
}

const char* FuzzMetadataReader(const std::uint8_t* data, std::size_t size)
{
    const std::string path = WriteInput("metadata.xml", data, size);
    if (path.empty()) {
        return "the input can be written to a file";
    }
    // Sentinels show whether a successful read really filled both outputs. The file may hold a
    // sentinel's own text (the fuzzer learns it from the comparison), so the read is made twice
    // with different sentinels: an output left alone keeps each run's own.
    struct SRead {
        bool described;
        bool srsKept;
        bool srsEmpty;
        bool originKept;
    };
    const auto readWith = [&path](const std::string& noSrs, const std::string& noOrigin) {
        std::string srs = noSrs;
        std::string srsOrigin = noOrigin;
        const bool described = DataCompiler::ReadModelMetadata(srs, srsOrigin, path);
        return SRead{described, srs == noSrs, srs.empty(), srsOrigin == noOrigin};
    };
    const SRead first = readWith("\x01srs", "\x01origin");
    const SRead second = readWith("\x02srs", "\x02origin");
    if (first.described != second.described) {
        return "reading the same file twice gives the same answer";
    }
    if (first.described) {
        if (first.srsEmpty || (first.srsKept && second.srsKept)) {
            return "a described dataset has an SRS text";
        }
        if (first.originKept && second.originKept) {
            return "a described dataset has its origin read";
        }
    }
    return nullptr;
}

const char* FuzzTileInspection(const std::uint8_t* data, std::size_t size)
{
    const std::string path = WriteInput("tile.osgb", data, size);
    if (path.empty()) {
        return "the input can be written to a file";
    }
    for (const Vantrel::SGeodeInfo& leaf : Vantrel::GetGeodeFileInfo(path, false)) {
        if (leaf.fileName.empty()) {
            return "every leaf names a file";
        }
        if (!IsFiniteValidBox(leaf.boundingBox)) {
            return "every leaf has a finite, valid box";
        }
    }
    return nullptr;
}

const char* FuzzImageReader(const std::uint8_t* data, std::size_t size)
{
    // The promise is that the reads return: a reader that crashes, loops or claims all memory on
    // the bytes does so in the checker, and the read gives nothing.
    for (const char* name : {"image.hdr", "image.png", "image.jpg", "image.tga", "image.dds", "image.rgb"}) {
        const std::string path = WriteInput(name, data, size);
        if (path.empty()) {
            return "the input can be written to a file";
        }
        const osg::ref_ptr<osg::Image> image = Vantrel::ReadImageFile(path);
    }
    return nullptr;
}

}  // namespace VantrelFuzz
