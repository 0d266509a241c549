#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <osg/Image>
#include <osgDB/Options>
#include <string>
#include <vector>

#include "DataCompiler/Concurrency/WorkerPool.h"

namespace DataCompiler {

// Writes images to files on worker threads. Writes of the same path always go to the same
// worker, in the order they were submitted, so the last submitted image of a path is the one
// that ends up in the file. Each worker holds at most `depth` waiting images besides the one
// it writes; Submit waits while that worker's queue is full.
class ImageWriterPool {
public:
    ImageWriterPool(std::size_t workers, std::size_t depth, osg::ref_ptr<const osgDB::Options> options);
    // Writes through `write` (true when the file is whole in place) instead of the image writers.
    using WriteFn = std::function<bool(const osg::Image& image, const std::string& path)>;
    ImageWriterPool(std::size_t workers, std::size_t depth, WriteFn write);
    // Finishes every submitted write.
    ~ImageWriterPool();

    ImageWriterPool(const ImageWriterPool&) = delete;
    ImageWriterPool& operator=(const ImageWriterPool&) = delete;

    // A failed write leaves the file out. `written`, when given, is called on the writer's thread
    // once the write has ended, with whether the file is in place.
    void Submit(osg::ref_ptr<const osg::Image> image, std::string path,
                std::function<void(bool whole)> written = {});

    // Waits until every submitted write has finished and stops the workers.
    void Finish();

private:
    osg::ref_ptr<const osgDB::Options> m_options;
    WriteFn m_write;
    // One single-worker pool per writer: the writes of one path stay in order.
    std::vector<std::unique_ptr<WorkerPool>> m_lanes;
};

// The registry's reading and writing options plus the PNG writer's compression level
// (0 stores, 9 packs hardest); the pixels written are the same at every level.
osg::ref_ptr<osgDB::Options> OptionsWithPngCompression(int level);

}  // namespace DataCompiler
