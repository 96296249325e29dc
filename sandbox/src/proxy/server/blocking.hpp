// Blocking work (the system name resolver) kept off the threads that serve connections.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>

namespace sbx::proxy {

// The process-wide pool for blocking calls. Every name lookup holds a thread until the
// resolver answers, and a slow resolver must not make other lookups wait, so a call that
// finds every thread busy starts another, up to 32; a proxy that looks nothing up starts
// none, and one that looks up one name at a time, one. Created on first use and never
// destroyed: a lookup still running when the process ends must not hold up its exit.
boost::asio::thread_pool& blocking_pool();

// One more call for the pool: starts a thread when none is free. Throws std::system_error
// when a thread is needed and cannot be made.
void reserve_blocking_thread();
// The call's thread is free again.
void release_blocking_thread();
// How many threads the pool has started so far.
unsigned blocking_threads_started();

// Runs fn() on the blocking pool and completes with its result on the caller's executor.
// fn must not throw.
template <class Fn, class Token>
auto async_run_blocking(Fn fn, Token&& token) {
    using R = std::invoke_result_t<Fn&>;
    return boost::asio::async_initiate<Token, void(R)>(
        [](auto handler, Fn f) {
            // The caller's context must keep running until the answer is back, and must
            // outlive every reference to it that the pool thread holds: the last of those is
            // a work-tracking copy of the caller's executor, dropped after everything else. A
            // strand lets go of its shared state before its inner executor ends the work, so
            // nothing here touches the caller's context once it may have stopped. (A work
            // guard ends the work first and drops its executor after, racing with the
            // context's destruction.)
            auto work = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                            boost::asio::execution::outstanding_work.tracked);
            reserve_blocking_thread();
            boost::asio::post(blocking_pool(), [handler = std::move(handler), f = std::move(f),
                                                work = std::move(work)]() mutable {
                auto caller = std::move(work);  // destroyed last
                R result = f();
                // Free before the answer is handed on: a caller that asks again at once finds
                // this thread idle instead of starting another.
                release_blocking_thread();
                boost::asio::post(
                    caller, [handler = std::move(handler), result = std::move(result)]() mutable {
                        std::move(handler)(std::move(result));
                    });
            });
        },
        token, std::move(fn));
}

}  // namespace sbx::proxy
