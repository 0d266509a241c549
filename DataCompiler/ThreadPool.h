#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <queue>
#include <stdexcept>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace DataCompiler {

// A fixed set of worker threads taking tasks from one first-in-first-out queue. The
// destructor runs every queued task before the workers end; it must not run on a worker.
class ThreadPool {
public:
    explicit ThreadPool(std::size_t workers);
    ~ThreadPool();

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
    void RunWorker();
    // Sets the stop flag, wakes every worker and joins them in the order they were started.
    void StopAndJoin() noexcept;

    std::vector<std::thread> m_workers;
    std::queue<std::function<void()>> m_tasks;
    std::mutex m_queueLock;
    std::condition_variable m_wakeUp;
    bool m_stop = false;
};

inline ThreadPool::ThreadPool(std::size_t workers)
{
    m_workers.reserve(workers);
    try {
        for (std::size_t i = 0; i < workers; ++i) {
            m_workers.emplace_back([this] { RunWorker(); });
        }
    } catch (...) {
        // A worker that cannot be started must not leave the ones already running unjoined.
        StopAndJoin();
        throw;
    }
}

inline ThreadPool::~ThreadPool() { StopAndJoin(); }

inline void ThreadPool::StopAndJoin() noexcept
{
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        m_stop = true;
    }
    m_wakeUp.notify_all();
    for (std::thread& worker : m_workers) {
        worker.join();
    }
}

inline void ThreadPool::RunWorker()
{
    // A pool made on the thread that renders would otherwise inherit the graphics driver's pin
    // to one processor, and all its workers would share that one.
    Platform::RunOnAllUsableProcessors();
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock<std::mutex> lock(m_queueLock);
            m_wakeUp.wait(lock, [this] { return m_stop || !m_tasks.empty(); });
            // A stopping pool still drains its queue: workers end only once it is empty.
            if (m_stop && m_tasks.empty()) {
                return;
            }
            task = std::move(m_tasks.front());
            m_tasks.pop();
        }
        task();
    }
}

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
    {
        std::lock_guard<std::mutex> lock(m_queueLock);
        if (m_stop) {
            throw std::runtime_error("enqueue on stopped ThreadPool");
        }
        m_tasks.emplace([task] { (*task)(); });
    }
    m_wakeUp.notify_one();
    return result;
}

}  // namespace DataCompiler
