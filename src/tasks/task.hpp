// The coroutine type of every asynchronous operation. Only the light awaitable header is pulled in
// here; the scheduler itself stays inside runtime.cpp.
#pragma once

#include <boost/asio/awaitable.hpp>

namespace tasks {

template <class T = void>
using Task = boost::asio::awaitable<T>;

}  // namespace tasks
