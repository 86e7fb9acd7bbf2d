/*
 * Runs coroutines on a fixed set of threads that share one io_context, and blocking functions on a
 * separate pool that grows with demand. A blocking call suspends its coroutine, runs on a pool
 * thread and posts its outcome back to the coroutine's executor. start publishes the shared state
 * under a mutex; spawn and the blocking calls throw while none is published. shutdown unpublishes
 * it first, then stops and joins the workers, drains the pool and deletes the state, in that
 * order.
 */
#include "tasks/runtime.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/memory.hpp"

namespace asio = boost::asio;

namespace tasks {
namespace {

// A pool for blocking calls that grows on demand, so a slow call (a monitor waiting out its
// time-out, a long disk copy) never delays another, and shrinks back when threads sit idle.
class BlockingPool {
public:
    // Hides the handler's type, so one queue can hold every BlockingCall; jobs are deleted through
    // this base, hence the virtual destructor.
    struct Job {
        virtual ~Job() = default;
        virtual void run() = 0;
    };

    // A woken thread still counts as idle until it gets the lock back, so the whole queue is
    // compared with idle_. With one idle thread, a first job gives 1 > 1, false, and wakes it; a
    // second arriving at once gives 2 > 1 and starts a thread. At MAX_THREADS a job waits in the
    // queue for a thread to come free.
    void submit(std::unique_ptr<Job> job) {
        std::lock_guard lock(m_);
        queue_.push_back(std::move(job));
        if (queue_.size() > idle_ && threads_ < MAX_THREADS) {
            ++threads_;
            std::thread([this] { work(); }).detach();
        } else {
            cv_.notify_one();
        }
    }

    // Lets the pool finish what it holds; true when every thread had ended before the deadline.
    bool drain(std::chrono::milliseconds grace) {
        std::unique_lock lock(m_);
        // Threads look at this only when the queue is empty, so jobs already queued still run
        // during the grace period.
        stopping_ = true;
        cv_.notify_all();
        return done_.wait_for(lock, grace, [&] { return threads_ == 0; });
    }

    std::size_t threads() {
        std::lock_guard lock(m_);
        return threads_;
    }

private:
    static constexpr std::size_t MAX_THREADS = 512;
    static constexpr auto IDLE_EXIT = std::chrono::seconds(10);

    // Holds the lock except while a job runs, so the queue and both counters change together.
    void work() {
        std::unique_lock lock(m_);
        for (;;) {
            while (queue_.empty()) {
                if (stopping_) return leave();
                ++idle_;
                bool woken = cv_.wait_for(lock, IDLE_EXIT, [&] { return !queue_.empty() || stopping_; });
                --idle_;
                // False means the time-out passed with no job and no stop. The lock is held from
                // here through leave, so submit cannot count on a thread that is going.
                if (!woken) return leave();
            }
            auto job = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            job->run();
            // Destroyed before the lock is taken again, so destructors of what the job captured
            // run outside it.
            job.reset();
            lock.lock();
        }
    }

    // Needs m_ held; the caller must return straight after, since this thread is no longer
    // counted.
    void leave() {
        --threads_;
        done_.notify_all();
        // The burst of blocking work is over; what it allocated and freed can go back.
        if (threads_ == 0 && !stopping_) platform::release_free_memory();
    }

    std::mutex m_;
    std::condition_variable cv_, done_;
    std::deque<std::unique_ptr<Job>> queue_;
    std::size_t idle_ = 0, threads_ = 0;
    bool stopping_ = false;
};

struct State {
    asio::io_context io;
    // Keeps io.run() from returning while there is no work; without it the workers would end soon
    // after start.
    asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
    std::vector<std::thread> workers;
    BlockingPool* blocking = new BlockingPool;  // outlives detached pool threads on purpose
};

// Guards g_state and g_retired_pools, not the State itself.
std::mutex g_state_mutex;
State* g_state = nullptr;
// Pools of runtimes that were shut down: their detached threads may still be returning from a
// blocking call, so the pool itself is kept (and stays reachable) for the life of the process.
auto* g_retired_pools = new std::vector<BlockingPool*>;  // never destroyed

// The reference is used after the lock is released, so callers must not overlap with shutdown,
// which deletes the State.
State& state() {
    std::lock_guard lock(g_state_mutex);
    if (!g_state) throw std::runtime_error("the task runtime is not running");
    return *g_state;
}

// Rethrows because an exception_ptr gives no other access to its text; a thrown int, for example,
// becomes "unknown failure".
std::string describe(std::exception_ptr p) {
    try {
        std::rethrow_exception(p);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Carries one function to a pool thread and its outcome back. Exceptions are caught here, since
// one escaping a detached thread would end the process.
template <class Handler>
struct BlockingCall final : BlockingPool::Job {
    BlockingCall(std::function<void()> f, Handler h) : fn(std::move(f)), handler(std::move(h)) {}
    void run() override {
        bool failed = false;
        std::string why;
        try {
            fn();
        } catch (...) {
            failed = true;
            why = describe(std::current_exception());
        }
        // Taken before the handler is moved into the lambda. Posting makes the coroutine resume on
        // its own executor, not on the pool thread.
        auto ex = asio::get_associated_executor(handler);
        asio::post(ex, [h = std::move(handler), failed, why = std::move(why)]() mutable {
            std::move(h)(failed, std::move(why));
        });
    }
    std::function<void()> fn;
    Handler handler;
};

}  // namespace

common::Result<void> start() {
    std::lock_guard lock(g_state_mutex);
    if (g_state) return common::success();
    try {
        auto s = std::make_unique<State>();
        // hardware_concurrency may return 0 when the count is unknown; the minimum of two also
        // lets one coroutine proceed while another holds a worker.
        unsigned n = std::max(2u, std::thread::hardware_concurrency());
        // Captures the address of io by value: the State stays where it is when s gives up
        // ownership below.
        for (unsigned i = 0; i < n; ++i) s->workers.emplace_back([io = &s->io] { io->run(); });
        g_state = s.release();
    } catch (const std::exception& e) {
        return common::err(std::string("building the task runtime failed: ") + e.what());
    }
    return common::success();
}

bool shutdown(std::chrono::milliseconds blocking_grace) {
    State* s;
    {
        std::lock_guard lock(g_state_mutex);
        s = g_state;
        g_state = nullptr;
    }
    // Never started or already shut down: there is nothing to wait for.
    if (!s) return true;
    s->guard.reset();
    // Makes run() return without waiting for pending work; resetting the guard alone would leave
    // the workers waiting for every timer and task.
    s->io.stop();
    for (auto& t : s->workers) t.join();
    bool drained = s->blocking->drain(blocking_grace);
    {
        std::lock_guard lock(g_state_mutex);
        g_retired_pools->push_back(s->blocking);
    }
    delete s;  // drops every task still pending
    return drained;
}

bool is_running() {
    std::lock_guard lock(g_state_mutex);
    return g_state != nullptr;
}

void spawn(Task<void> task) {
    asio::co_spawn(state().io, std::move(task), asio::detached);
}

// The timer lives in the coroutine's frame, so it lasts through the wait; a zero or negative
// duration is already due.
Task<void> sleep_for(std::chrono::steady_clock::duration d) {
    asio::steady_timer timer(co_await asio::this_coro::executor, d);
    co_await timer.async_wait(asio::use_awaitable);
}

// async_initiate packs the suspended coroutine into a handler, which goes to the pool with fn.
// Calling that handler with (failed, why) resumes the coroutine with those two values.
Task<common::Result<void>> run_blocking_void(std::function<void()> fn) {
    BlockingPool* pool = state().blocking;
    auto [failed, why] = co_await asio::async_initiate<decltype(asio::use_awaitable), void(bool, std::string)>(
        [pool](auto handler, std::function<void()> f) {
            using H = decltype(handler);
            pool->submit(std::make_unique<BlockingCall<H>>(std::move(f), std::move(handler)));
        },
        asio::use_awaitable, std::move(fn));
    if (failed) co_return common::err(std::move(why));
    co_return common::success();
}

void block_on_void(Task<void> task) {
    auto done = asio::co_spawn(state().io, std::move(task), asio::use_future);
    // Rethrows whatever escaped the task. Called from a worker, it would hold that thread for the
    // whole wait.
    done.get();
}

// Counts busy and idle threads alike, and throws when the runtime is not running.
std::size_t blocking_pool_threads() { return state().blocking->threads(); }

}  // namespace tasks
