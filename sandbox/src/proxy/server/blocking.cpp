// The pool that runs the system resolver's blocking lookups, grown as lookups wait.
#include "proxy/server/blocking.hpp"

#include <mutex>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace sbx::proxy {

namespace asio = boost::asio;

namespace {

// Enough threads that a burst of slow lookups does not queue behind one another.
constexpr unsigned kMaxBlockingThreads = 32;

struct BlockingThreads {
    std::mutex m;
    unsigned started = 0;
    unsigned busy = 0;
};

BlockingThreads& blocking_threads() {
    static auto* threads = new BlockingThreads;
    return *threads;
}

}  // namespace

asio::thread_pool& blocking_pool() {
    // No threads of its own: each one the pool gets joins it through attach().
    static auto* pool = new asio::thread_pool(0);
    return *pool;
}

void reserve_blocking_thread() {
    BlockingThreads& t = blocking_threads();
    std::lock_guard lock(t.m);
    if (t.busy == t.started && t.started < kMaxBlockingThreads) {
        std::thread([] { blocking_pool().attach(); }).detach();
        ++t.started;
    }
    ++t.busy;
}

void release_blocking_thread() {
    BlockingThreads& t = blocking_threads();
    std::lock_guard lock(t.m);
    --t.busy;
}

unsigned blocking_threads_started() {
    BlockingThreads& t = blocking_threads();
    std::lock_guard lock(t.m);
    return t.started;
}

}  // namespace sbx::proxy
