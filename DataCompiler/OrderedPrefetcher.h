/*
 * Worker threads claim indexes from a shared counter, compute results outside the lock and park
 * them in a map, from which the consumer removes them by index. Each removal moves the window
 * forward and wakes workers waiting for room. One mutex guards the counters, the map and the stop
 * flag, while two condition variables separate waiting for room from waiting for a result.
 * Destruction stops further claims and joins the threads.
 */
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "Platform/Platform.h"

namespace DataCompiler {

// Produces item 0, 1, 2, ... of a sequence on worker threads ahead of one consumer that takes
// them in that order. At most `window` items are produced or waiting at any time, so memory
// stays bounded whatever the length of the sequence. An exception thrown by `produce` is
// rethrown by Take for that item.
template <typename T>
class OrderedPrefetcher {
public:
    using Produce = std::function<T(std::size_t)>;

    OrderedPrefetcher(std::size_t count, Produce produce, std::size_t workers, std::size_t window)
        : m_count(count), m_produce(std::move(produce)), m_window(window > 0 ? window : 1)
    {
        // Threads beyond the window could never all be busy: 8 workers with a window of 3 start 3
        // threads, and 0 workers still start one.
        const std::size_t threads = std::max<std::size_t>(1, std::min(workers, m_window));
        m_workers.reserve(threads);
        try {
            for (std::size_t i = 0; i < threads; ++i) {
                m_workers.emplace_back([this] { RunWorker(); });
            }
        } catch (...) {
            // The destructor does not run when a constructor throws, and destroying a joinable
            // thread would terminate the process.
            Stop();
            throw;
        }
    }

    ~OrderedPrefetcher() { Stop(); }

    OrderedPrefetcher(const OrderedPrefetcher&) = delete;
    OrderedPrefetcher& operator=(const OrderedPrefetcher&) = delete;

    // Item `index`; items must be taken in order, each once.
    T Take(std::size_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        // An index at or past m_count, or one already taken, never appears here, so the wait would
        // not end.
        m_ready.wait(lock, [this, index] { return m_done.count(index) != 0; });
        auto entry = m_done.find(index);
        Outcome outcome = std::move(entry->second);
        m_done.erase(entry);
        m_taken = index + 1;
        m_room.notify_all();
        lock.unlock();
        if (outcome.error) {
            std::rethrow_exception(outcome.error);
        }
        return std::move(outcome.value);
    }

private:
    struct Outcome {
        T value{};
        std::exception_ptr error;
    };

    void RunWorker()
    {
        Platform::RunOnAllUsableProcessors();
        for (;;) {
            std::size_t index = 0;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                // With a window of 4 and items 0 and 1 taken, indexes up to 5 may be claimed; 6
                // waits for Take(2).
                m_room.wait(lock,
                            [this] { return m_stop || m_next >= m_count || m_next < m_taken + m_window; });
                if (m_stop || m_next >= m_count) {
                    return;
                }
                index = m_next++;
            }
            Outcome outcome;
            try {
                outcome.value = m_produce(index);
            } catch (...) {
                outcome.error = std::current_exception();
            }
            std::lock_guard<std::mutex> lock(m_mutex);
            m_done.emplace(index, std::move(outcome));
            m_ready.notify_all();
        }
    }

    void Stop() noexcept
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that a worker about to sleep cannot miss the wake-up.
            m_stop = true;
        }
        m_room.notify_all();
        for (std::thread& worker : m_workers) {
            if (worker.joinable()) {
                worker.join();
            }
        }
    }

    const std::size_t m_count;
    // Called from several workers at once, without the lock.
    const Produce m_produce;
    const std::size_t m_window;
    std::vector<std::thread> m_workers;
    std::mutex m_mutex;
    std::condition_variable m_room;
    std::condition_variable m_ready;
    std::map<std::size_t, Outcome> m_done;
    std::size_t m_next = 0;
    std::size_t m_taken = 0;
    bool m_stop = false;
};

}  // namespace DataCompiler
