#include "DataCompiler/Concurrency/ThreadPool.h"

#include <mutex>

namespace DataCompiler {
namespace {

struct SharedPoolState {
    std::mutex lock;
    std::weak_ptr<ThreadPool> current;
    // The pool kept alive for the holds.
    std::shared_ptr<ThreadPool> held;
    std::size_t holds = 0;
};

SharedPoolState& State()
{
    static SharedPoolState state;
    return state;
}

}  // namespace

std::shared_ptr<ThreadPool> SharedThreadPool()
{
    SharedPoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    std::shared_ptr<ThreadPool> pool = state.current.lock();
    if (!pool) {
        pool = std::make_shared<ThreadPool>(UsableWorkers());
        state.current = pool;
    }
    if (state.holds > 0) {
        state.held = pool;
    }
    return pool;
}

CSharedThreadPoolHold::CSharedThreadPoolHold()
{
    SharedPoolState& state = State();
    std::lock_guard<std::mutex> guard(state.lock);
    ++state.holds;
}

CSharedThreadPoolHold::~CSharedThreadPoolHold()
{
    std::shared_ptr<ThreadPool> released;
    {
        SharedPoolState& state = State();
        std::lock_guard<std::mutex> guard(state.lock);
        if (--state.holds == 0) {
            released = std::move(state.held);
        }
    }
    // The workers are joined here, outside the lock, when nothing else uses the pool.
}

}  // namespace DataCompiler
