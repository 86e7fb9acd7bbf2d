// A one-shot channel: a task sends exactly one message; the frame loop polls it without waiting
// and can tell "nothing yet" from "the sender is gone".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "common/wake.hpp"

namespace tasks {

enum class Poll { Empty, Value, Closed };

namespace detail {
template <class T>
struct OneShotState {
    std::mutex m;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};
}  // namespace detail

template <class T>
class Sender {
public:
    explicit Sender(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;
    ~Sender() { release(); }

    // Delivers the message and closes the sending side. False when the receiver is gone (the
    // message is then discarded) or the message was already sent.
    bool send(T value) {
        if (!s_) return false;
        bool delivered;
        {
            std::lock_guard lock(s_->m);
            delivered = s_->receiver_alive && !s_->value;
            if (delivered) s_->value = std::move(value);
            s_->sender_alive = false;
        }
        s_.reset();
        // Whoever waits on the answer is the window's loop, which then draws it at once.
        if (delivered) common::wake_ui();
        return delivered;
    }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->sender_alive = false;
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
class Receiver {
public:
    explicit Receiver(std::shared_ptr<detail::OneShotState<T>> s) : s_(std::move(s)) {}
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            release();
            s_ = std::move(o.s_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    // Never waits. Value: `out` holds the message (taken out of the channel). Empty: not sent yet.
    // Closed: the sender went away without sending, or the message was already taken.
    Poll try_recv(std::optional<T>& out) {
        std::lock_guard lock(s_->m);
        if (s_->value) {
            out = std::move(s_->value);
            s_->value.reset();
            s_->sender_alive = false;
            return Poll::Value;
        }
        return s_->sender_alive ? Poll::Empty : Poll::Closed;
    }

private:
    void release() {
        if (!s_) return;
        std::lock_guard lock(s_->m);
        s_->receiver_alive = false;
    }
    std::shared_ptr<detail::OneShotState<T>> s_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> oneshot() {
    auto s = std::make_shared<detail::OneShotState<T>>();
    return {Sender<T>(s), Receiver<T>(s)};
}

}  // namespace tasks
