/*
 * Writes images to files on background threads, each serving a bounded queue of its own. Submit
 * picks the queue by a hash of the path, so two writes to the same path never run at once. Finish
 * closes the queues and joins the threads, and the destructor calls it too.
 */
#include "DataCompiler/ImageWriterPool.h"

#include <functional>
#include <osgDB/Registry>
#include <osgDB/WriteFile>
#include <sstream>

#include "DataCompiler/OutputFiles.h"
#include "Platform/Platform.h"

namespace DataCompiler {

ImageWriterPool::ImageWriterPool(std::size_t workers, std::size_t depth,
                                 osg::ref_ptr<const osgDB::Options> options, WrittenFn written)
    : m_options(std::move(options)), m_written(std::move(written))
{
    // At least one queue must exist, since Submit takes the hash modulo their number.
    const std::size_t count = workers > 0 ? workers : 1;
    for (std::size_t i = 0; i < count; ++i) {
        m_queues.push_back(std::make_unique<BoundedQueue<WriteJob>>(depth));
    }
    try {
        for (std::size_t i = 0; i < count; ++i) {
            BoundedQueue<WriteJob>& queue = *m_queues[i];
            m_workers.emplace_back([this, &queue] { RunWorker(queue); });
        }
    } catch (...) {
        // The destructor does not run when a constructor throws, and destroying a thread that is
        // still joinable would end the program.
        Finish();
        throw;
    }
}

ImageWriterPool::~ImageWriterPool() { Finish(); }

void ImageWriterPool::Submit(osg::ref_ptr<const osg::Image> image, std::string path)
{
    const std::size_t shard = std::hash<std::string>{}(path) % m_queues.size();
    m_queues[shard]->Push(WriteJob{std::move(image), std::move(path)});
}

void ImageWriterPool::Finish()
{
    for (auto& queue : m_queues) {
        queue->Close();
    }
    for (std::thread& worker : m_workers) {
        // Skips threads joined by an earlier Finish, such as one before the destructor's.
        if (worker.joinable()) {
            worker.join();
        }
    }
}

void ImageWriterPool::RunWorker(BoundedQueue<WriteJob>& queue)
{
    Platform::RunOnAllUsableProcessors();
    while (std::optional<WriteJob> job = queue.Pop()) {
        // A tile image that cannot be written whole is left out; stitching never reads a cut-off one.
        const bool written = WriteWholeImageFile(*job->image, job->path, m_options.get());
        // Runs on the worker's thread, so several calls may overlap.
        if (m_written) {
            m_written(job->path, written);
        }
    }
}

osg::ref_ptr<osgDB::Options> OptionsWithPngCompression(int level)
{
    // Works on a clone, so the registry's shared options keep their own text.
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
