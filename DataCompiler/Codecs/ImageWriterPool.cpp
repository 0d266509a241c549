/*
 * Spreads image writes over single-worker lanes. Submit turns an image, its path and its callback
 * into a job, which writes through the caller's function or else through WriteWholeImageFile, then
 * reports the outcome. Jobs point into the pool's own members, so the destructor waits for them
 * through Finish.
 */
#include "DataCompiler/Codecs/ImageWriterPool.h"

#include <exception>
#include <functional>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sstream>

#include "DataCompiler/Codecs/OutputFiles.h"

namespace DataCompiler {

ImageWriterPool::ImageWriterPool(std::size_t workers, std::size_t depth,
                                 osg::ref_ptr<const osgDB::Options> options)
    : m_options(std::move(options))
{
    // At least one lane must exist, because Submit takes the hash modulo their number; 0 workers
    // with depth 0 give one lane of capacity 2.
    const std::size_t count = workers > 0 ? workers : 1;
    // A lane holds the image it writes and `depth` more waiting.
    const std::size_t capacity = (depth > 0 ? depth : 1) + 1;
    for (std::size_t i = 0; i < count; ++i) {
        m_lanes.push_back(std::make_unique<WorkerPool>(1, capacity));
    }
}

ImageWriterPool::ImageWriterPool(std::size_t workers, std::size_t depth, WriteFn write)
    : ImageWriterPool(workers, depth, osg::ref_ptr<const osgDB::Options>())
{
    m_write = std::move(write);
}

ImageWriterPool::~ImageWriterPool() { Finish(); }

void ImageWriterPool::Submit(osg::ref_ptr<const osg::Image> image, std::string path,
                             std::function<void(bool whole)> written)
{
    // Computed before the path is moved into the job.
    const std::size_t lane = std::hash<std::string>{}(path) % m_lanes.size();
    const osgDB::Options* options = m_options.get();
    const WriteFn* write = m_write ? &m_write : nullptr;
    m_lanes[lane]->Submit([image = std::move(image), path = std::move(path), written = std::move(written),
                           options, write] {
        // A tile image that cannot be written whole, even for want of memory, is left out;
        // stitching never reads a cut-off one, and the writer goes on.
        bool whole = false;
        try {
            whole = write != nullptr ? (*write)(*image, path) : WriteWholeImageFile(*image, path, options);
        } catch (const std::exception&) {
        }
        // Reached after an exception from the write too, with `whole` still false.
        if (written) {
            written(whole);
        }
    });
}

void ImageWriterPool::Finish()
{
    // All lanes are closed before the first wait.
    for (auto& lane : m_lanes) {
        lane->Close();
    }
    for (auto& lane : m_lanes) {
        lane->Finish();
    }
}

osg::ref_ptr<osgDB::Options> OptionsWithPngCompression(int level)
{
    // The level goes into a clone, so the registry's own options keep their text; "A" with level 1
    // becomes "A PNG_COMPRESSION 1".
    const osgDB::Options* registryOptions = osgDB::Registry::instance()->getOptions();
    osg::ref_ptr<osgDB::Options> options =
        registryOptions != nullptr
            ? static_cast<osgDB::Options*>(registryOptions->clone(osg::CopyOp::SHALLOW_COPY))
            : new osgDB::Options;
    std::ostringstream text;
    if (!options->getOptionString().empty()) {
        text << options->getOptionString() << ' ';
    }
    text << "PNG_COMPRESSION " << level;
    options->setOptionString(text.str());
    return options;
}

}  // namespace DataCompiler
