#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "DataCompiler/Concurrency/WorkerPool.h"

namespace DataCompiler {

// Produces item 0, 1, 2, ... of a sequence on worker threads ahead of the consumers that take
// them in that order. At most `window` items are produced or waiting at any time, so memory
// stays bounded whatever the length of the sequence. An exception thrown by `produce` is
// rethrown by Take for that item.
template <typename T>
class OrderedPrefetcher {
public:
    using Produce = std::function<T(std::size_t)>;

    OrderedPrefetcher(std::size_t count, Produce produce, std::size_t workers, std::size_t window)
        : m_count(count),
          m_produce(std::move(produce)),
          m_window(window > 0 ? window : 1),
          m_pool(std::max<std::size_t>(1, std::min(workers, m_window)), m_window)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SubmitAhead();
    }

    // Items not yet started are dropped; the ones being produced are finished first.
    ~OrderedPrefetcher()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_pool.Finish();
    }

    OrderedPrefetcher(const OrderedPrefetcher&) = delete;
    OrderedPrefetcher& operator=(const OrderedPrefetcher&) = delete;

    // Item `index`; every item is taken once. Several consumers may take items side by side,
    // each taking the next index not yet handed out.
    T Take(std::size_t index)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        m_ready.wait(lock, [this, index] { return m_done.count(index) != 0; });
        auto entry = m_done.find(index);
        Outcome outcome = std::move(entry->second);
        m_done.erase(entry);
        ++m_taken;
        SubmitAhead();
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

    // Starts the items that fit the window; called with the lock held. The pool's capacity is
    // the window, so Submit never waits here.
    void SubmitAhead()
    {
        while (!m_stop && m_next < m_count && m_next < m_taken + m_window) {
            const std::size_t index = m_next++;
            m_pool.Submit([this, index] { ProduceItem(index); });
        }
    }

    void ProduceItem(std::size_t index)
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stop) {
                return;
            }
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

    const std::size_t m_count;
    const Produce m_produce;
    const std::size_t m_window;
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::map<std::size_t, Outcome> m_done;
    std::size_t m_next = 0;
    std::size_t m_taken = 0;
    bool m_stop = false;
    // Last: its workers go before anything they use.
    WorkerPool m_pool;
};

}  // namespace DataCompiler
