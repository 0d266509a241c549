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

#include "DataCompiler/MetadataReader.h"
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
    // Sentinels show whether a successful read really filled both outputs.
    const std::string noSrs = "\x01srs";
    const std::string noOrigin = "\x01origin";
    std::string srs = noSrs;
    std::string srsOrigin = noOrigin;
    if (DataCompiler::ReadModelMetadata(srs, srsOrigin, path)) {
        if (srs.empty() || srs == noSrs) {
            return "a described dataset has an SRS text";
        }
        if (srsOrigin == noOrigin) {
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

}  // namespace VantrelFuzz
