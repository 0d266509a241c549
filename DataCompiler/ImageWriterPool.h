#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <osg/Image>
#include <osgDB/Options>
#include <string>
#include <thread>
#include <vector>

#include "DataCompiler/BoundedQueue.h"

namespace DataCompiler {

// Writes images to files on worker threads. Writes of the same path always go to the same
// worker, in the order they were submitted, so the last submitted image of a path is the one
// that ends up in the file. Each worker holds at most `depth` waiting images besides the one
// it writes; Submit waits while that worker's queue is full.
class ImageWriterPool {
public:
    // Called on a worker after each write with its path and whether the file is in place.
    using WrittenFn = std::function<void(const std::string& path, bool written)>;

    ImageWriterPool(std::size_t workers, std::size_t depth, osg::ref_ptr<const osgDB::Options> options,
                    WrittenFn written = {});
    // Finishes every submitted write.
    ~ImageWriterPool();

    ImageWriterPool(const ImageWriterPool&) = delete;
    ImageWriterPool& operator=(const ImageWriterPool&) = delete;

    // A failed write leaves the file out; only the WrittenFn hears of it.
    void Submit(osg::ref_ptr<const osg::Image> image, std::string path);

    // Waits until every submitted write has finished and stops the workers.
    void Finish();

private:
    struct WriteJob {
        osg::ref_ptr<const osg::Image> image;
        std::string path;
    };

    void RunWorker(BoundedQueue<WriteJob>& queue);

    osg::ref_ptr<const osgDB::Options> m_options;
    WrittenFn m_written;
    std::vector<std::unique_ptr<BoundedQueue<WriteJob>>> m_queues;
    std::vector<std::thread> m_workers;
};

// The registry's reading and writing options plus the PNG writer's compression level
// (0 stores, 9 packs hardest); the pixels written are the same at every level.
osg::ref_ptr<osgDB::Options> OptionsWithPngCompression(int level);

}  // namespace DataCompiler
