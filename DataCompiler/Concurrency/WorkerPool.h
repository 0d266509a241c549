#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace DataCompiler {

// Workers a stage may start: one per processor the process may use. Every stage sizes its
// workers from this, and takes a share of it where several stages run side by side.
inline std::size_t UsableWorkers() { return Platform::UsableProcessorCount(); }

// A share of UsableWorkers(): `divisor`-th of them, within [least, most].
inline std::size_t WorkerShare(std::size_t divisor, std::size_t least, std::size_t most)
{
    const std::size_t share = UsableWorkers() / (divisor > 0 ? divisor : 1);
    return share < least ? least : (share > most ? most : share);
}

// What every thread the library starts is called, so a user (or a test) can tell them apart from
// the graphics driver's.
inline constexpr const char* kWorkerThreadName = "vantrel-worker";

// The one way the library starts threads: `count` threads, each running body(i) after taking
// back every processor the process may use (a thread inherits its creator's affinity, and a
// graphics driver may have pinned the creating thread to one processor). When a thread cannot be
// started, `stop` is called so the running ones return, they are joined, and the error goes on.
class WorkerThreads {
public:
    WorkerThreads(std::size_t count, const std::function<void(std::size_t)>& body,
                  const std::function<void()>& stop)
    {
        m_threads.reserve(count);
        try {
            for (std::size_t i = 0; i < count; ++i) {
                m_threads.emplace_back([body, i] {
                    Platform::NameThisThread(kWorkerThreadName);
                    Platform::RunOnAllUsableProcessors();
                    body(i);
                });
            }
        } catch (...) {
            stop();
            Join();
            throw;
        }
    }

    ~WorkerThreads() { Join(); }

    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;

    // Waits for every thread, in the order they were started; must not run on one of them.
    void Join() noexcept
    {
        for (std::thread& thread : m_threads) {
            if (thread.joinable()) {
                thread.join();
            }
        }
    }

private:
    std::vector<std::thread> m_threads;
};

// A fixed set of workers taking tasks from one first-in-first-out queue. At most `capacity`
// tasks are unfinished (queued or running) at any time: Submit waits for room, so a producer
// never runs further ahead than that. After Close, Submit refuses tasks and the workers finish
// the queue, then end. Tasks run with no lock held, so they may submit further tasks (into an
// unbounded pool; a full bounded one would wait for itself). A task must not throw: an exception
// leaving it ends the process, as one leaving any thread does.
class WorkerPool {
public:
    static constexpr std::size_t kUnbounded = std::numeric_limits<std::size_t>::max();

    WorkerPool(std::size_t workers, std::size_t capacity)
        : m_capacity(capacity > 0 ? capacity : 1),
          m_threads(
              workers, [this](std::size_t) { RunWorker(); }, [this] { Close(); })
    {
    }

    // Runs every queued task, then joins the workers; must not run on a worker.
    ~WorkerPool() { Finish(); }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Queues a task, waiting while the pool is full; false (the task dropped) once it is closed.
    bool Submit(std::function<void()> task)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_room.wait(lock, [this] { return m_closed || m_unfinished < m_capacity; });
        if (m_closed) {
            return false;
        }
        m_tasks.push_back(std::move(task));
        ++m_unfinished;
        lock.unlock();
        // One task wakes at most one idle worker.
        m_work.notify_one();
        return true;
    }

    // Waits until every task submitted so far has run.
    void WaitUntilIdle()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_idle.wait(lock, [this] { return m_unfinished == 0; });
    }

    void Close()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_closed = true;
        }
        m_work.notify_all();
        m_room.notify_all();
    }

    // Closes the pool and waits until every queued task has run and every worker has ended.
    void Finish() noexcept
    {
        Close();
        m_threads.Join();
    }

private:
    void RunWorker()
    {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_work.wait(lock, [this] { return m_closed || !m_tasks.empty(); });
                // A closed pool still drains its queue: workers end only once it is empty.
                if (m_tasks.empty()) {
                    return;
                }
                task = std::move(m_tasks.front());
                m_tasks.pop_front();
            }
            task();
            // The task is released before its room is given back, so what it holds counts too.
            task = nullptr;
            {
                std::lock_guard<std::mutex> lock(m_mutex);
                --m_unfinished;
                if (m_unfinished == 0) {
                    m_idle.notify_all();
                }
            }
            m_room.notify_one();
        }
    }

    const std::size_t m_capacity;
    std::mutex m_mutex;
    std::condition_variable m_work;
    std::condition_variable m_room;
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_tasks;
    std::size_t m_unfinished = 0;
    bool m_closed = false;
    // Last: the workers start once everything they use exists, and are joined before it goes.
    WorkerThreads m_threads;
};

}  // namespace DataCompiler
