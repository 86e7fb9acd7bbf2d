// The task runtime: a multi-threaded worker pool for coroutines, a separate pool for blocking
// calls, timers and detached tasks. It exists from start-up until the window has closed, and any
// thread (the GUI thread included) may spawn onto it.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "common/result.hpp"
#include "tasks/task.hpp"

namespace tasks {

// Builds the runtime: worker threads (one per hardware thread) and the on-demand blocking pool.
common::Result<void> start();
// Stops the workers and drops every task still pending; waits a bounded time for blocking calls
// in progress to return. Returns false when some were still running at the deadline.
bool shutdown(std::chrono::milliseconds blocking_grace = std::chrono::seconds(6));
bool is_running();

// Runs the task detached on the worker threads; its handle is not kept. An exception escaping the
// task ends it silently (tasks report through their results, never by throwing).
void spawn(Task<void> task);

Task<void> sleep_for(std::chrono::steady_clock::duration d);

// Runs fn on the blocking pool and resumes the caller on its own executor when fn returns.
// The result is the text of the exception fn threw, if any.
Task<common::Result<void>> run_blocking_void(std::function<void()> fn);

namespace detail {
template <class R>
Task<common::Result<R>> finish_blocking(std::function<void()> call, std::shared_ptr<std::optional<R>> slot) {
    auto done = co_await run_blocking_void(std::move(call));
    if (!done) co_return common::err(done.error());
    co_return std::move(**slot);
}
}  // namespace detail

// Runs fn on the blocking pool; a throwing fn gives the exception's text as the error.
//
// GCC 12 destroys a capturing lambda (or any aggregate temporary) twice when the temporary is
// created inside a co_await expression. Name it first:
//     auto work = [path] { return read(path); };
//     auto r = co_await tasks::run_blocking(std::move(work));
// scripts/check-coroutines rejects the inline form.
template <class F>
auto run_blocking(F fn) -> Task<common::Result<std::invoke_result_t<F&>>> {
    using R = std::invoke_result_t<F&>;
    auto slot = std::make_shared<std::optional<R>>();
    std::function<void()> call = [slot, fn = std::move(fn)]() mutable { slot->emplace(fn()); };
    return detail::finish_blocking<R>(std::move(call), std::move(slot));
}

// Blocks the calling thread until the task has finished on the runtime; for tests and tools
// that live outside the frame loop. Never called on the GUI thread.
void block_on_void(Task<void> task);

template <class T>
T block_on(Task<T> task) {
    std::optional<T> out;
    block_on_void([](Task<T> t, std::optional<T>& o) -> Task<void> { o.emplace(co_await std::move(t)); }(
        std::move(task), out));
    return std::move(*out);
}

// How many threads the blocking pool holds right now (for tests and benchmarks).
std::size_t blocking_pool_threads();

}  // namespace tasks
