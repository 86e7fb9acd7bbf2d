// A value with its own lock: every field of a machine's runtime record is one of these, so no
// lock ever covers a whole record.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <utility>

namespace machines {

template <class T>
class Guarded {
public:
    class Ref {
    public:
        Ref(std::mutex& m, T& v) : lock_(m), v_(v) {}
        T& operator*() { return v_; }
        T* operator->() { return &v_; }

    private:
        std::unique_lock<std::mutex> lock_;
        T& v_;
    };

    Guarded() = default;
    explicit Guarded(T v) : v_(std::move(v)) {}

    // Holds the lock for as long as the returned reference lives.
    Ref lock() { return Ref(m_, v_); }

    T get() {
        std::lock_guard lock(m_);
        return v_;
    }
    void set(T v) {
        std::lock_guard lock(m_);
        v_ = std::move(v);
    }
    // Takes the value out, leaving a default one.
    T take() {
        std::lock_guard lock(m_);
        return std::exchange(v_, T{});
    }

private:
    std::mutex m_;
    T v_{};
};

// A value under a reader-writer lock, replaced whole by writers and copied by readers.
template <class T>
class WatchCell {
public:
    explicit WatchCell(T v) : v_(std::move(v)) {}
    T get() const {
        std::shared_lock lock(m_);
        return v_;
    }
    void set(T v) {
        std::unique_lock lock(m_);
        v_ = std::move(v);
    }

private:
    mutable std::shared_mutex m_;
    T v_;
};

}  // namespace machines
