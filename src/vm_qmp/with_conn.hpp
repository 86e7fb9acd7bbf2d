// Runs one monitor exchange on the blocking pool: connect, run the body on the connection, drop
// it. Socket work never runs on a worker thread or the GUI thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "common/text.hpp"
#include "tasks/runtime.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace vm_qmp {

namespace testing {
// While set, every blocking task of this module fails with the given text before connecting, as
// a task that panicked or was cancelled would.
void set_task_fault(std::optional<std::string> reason);
}  // namespace testing

namespace detail {
void check_task_fault();
}  // namespace detail

// body: common::Result<T>(QmpConn&). The closure owns the path and the body (with whatever it
// captured by value).
template <class Body>
auto with_conn(std::filesystem::path socket, Body body) -> tasks::Task<std::invoke_result_t<Body&, QmpConn&>> {
    using R = std::invoke_result_t<Body&, QmpConn&>;
    auto exchange = [socket = std::move(socket), body = std::move(body)]() mutable -> R {
        detail::check_task_fault();
        auto conn = QmpConn::connect(socket);
        if (!conn) return std::move(conn).take_error();
        return body(*conn);
    };
    // Named rather than a temporary inside the co_await: GCC 12 destroys such temporaries twice.
    auto task = tasks::run_blocking(std::move(exchange));
    auto done = co_await std::move(task);
    if (!done) co_return common::err(common::fill("QMP task failed to run: {}", done.error()));
    co_return std::move(done).value();
}

// A result together with how far its exchange came.
template <class R>
struct Exchange {
    R result;
    Reach reach = Reach::Unreachable;
};

// As with_conn, and says how far the exchange came, for a caller that must tell a monitor nobody
// can reach from one that is only slow to answer.
template <class Body>
auto with_conn_reach(std::filesystem::path socket, Body body)
    -> tasks::Task<Exchange<std::invoke_result_t<Body&, QmpConn&>>> {
    using R = std::invoke_result_t<Body&, QmpConn&>;
    auto exchange = [socket = std::move(socket), body = std::move(body)]() mutable -> Exchange<R> {
        detail::check_task_fault();
        Reach reached;
        auto conn = QmpConn::connect(socket, reached);
        if (!conn) return {std::move(conn).take_error(), reached};
        R r = body(*conn);
        Reach after = r.ok() ? Reach::Answered : conn->reach();
        return {std::move(r), after};
    };
    auto task = tasks::run_blocking(std::move(exchange));
    auto done = co_await std::move(task);
    // Nothing was learnt about the monitor, so it is not taken for gone.
    if (!done)
        co_return Exchange<R>{common::err(common::fill("QMP task failed to run: {}", done.error())), Reach::Busy};
    co_return std::move(done).value();
}

}  // namespace vm_qmp
