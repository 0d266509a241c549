#pragma once

#include <cstddef>
#include <future>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

#include "DataCompiler/Concurrency/WorkerPool.h"

namespace DataCompiler {

// A fixed set of worker threads taking tasks from one first-in-first-out queue, each task
// handing its result to a future. The destructor runs every queued task before the workers end;
// it must not run on a worker.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t workers) : m_pool(workers, WorkerPool::kUnbounded) {}
    ~ThreadPool() = default;

    ThreadPool(const ThreadPool&) = delete;
    ThreadPool& operator=(const ThreadPool&) = delete;
    ThreadPool(ThreadPool&&) = delete;
    ThreadPool& operator=(ThreadPool&&) = delete;

    // Queues `callable(arguments...)`, bound to copies of the arguments; the future receives
    // its result or the exception it raised. Throws std::runtime_error once the pool is stopping.
    template <class Callable, class... Arguments>
    auto enqueue(Callable&& callable, Arguments&&... arguments)
        -> std::future<std::invoke_result_t<std::decay_t<Callable>&, std::decay_t<Arguments>&...>>;

private:
    // Its queue never fills, so a task may queue further tasks without waiting for itself.
    WorkerPool m_pool;
};

// The one pool of UsableWorkers() threads that every encoder of a run shares, made when the
// first encoder asks for it. It ends when the last user lets it go, or, while a
// CSharedThreadPoolHold exists, once that hold goes: so a run's encoders, however many and on
// whichever threads, share one set of workers, and a run that encodes nothing starts none. Its
// tasks must not wait for other tasks of the pool, and no user may let it go on one of its workers.
std::shared_ptr<ThreadPool> SharedThreadPool();

// Keeps the shared pool, once made, until this goes (one per run, on the run's thread).
class CSharedThreadPoolHold {
public:
    CSharedThreadPoolHold();
    ~CSharedThreadPoolHold();
    CSharedThreadPoolHold(const CSharedThreadPoolHold&) = delete;
    CSharedThreadPoolHold& operator=(const CSharedThreadPoolHold&) = delete;
};

template <class Callable, class... Arguments>
auto ThreadPool::enqueue(Callable&& callable, Arguments&&... arguments)
    -> std::future<std::invoke_result_t<std::decay_t<Callable>&, std::decay_t<Arguments>&...>>
{
    using Result = std::invoke_result_t<std::decay_t<Callable>&, std::decay_t<Arguments>&...>;
    // The bound copies are passed as lvalues on the single call, as std::bind passes them.
    auto task = std::make_shared<std::packaged_task<Result()>>(
        [bound = std::forward<Callable>(callable),
         copies = std::make_tuple(std::forward<Arguments>(arguments)...)]() mutable -> Result {
            return std::apply(bound, copies);
        });
    std::future<Result> result = task->get_future();
    if (!m_pool.Submit([task] { (*task)(); })) {
        throw std::runtime_error("enqueue on stopped ThreadPool");
    }
    return result;
}

}  // namespace DataCompiler
