/*
 * Lends callers one common pool that lasts only while some caller holds it.
 */
#include "DataCompiler/ThreadPool.h"

#include <mutex>

namespace DataCompiler {

std::shared_ptr<ThreadPool> SharedThreadPool()
{
    static std::mutex lock;
    static std::weak_ptr<ThreadPool> current;
    // Spans check and creation, so simultaneous first callers get the same pool.
    std::lock_guard<std::mutex> guard(lock);
    std::shared_ptr<ThreadPool> pool = current.lock();
    if (!pool) {
        pool = std::make_shared<ThreadPool>(UsableWorkers());
        current = pool;
    }
    return pool;
}

}  // namespace DataCompiler
