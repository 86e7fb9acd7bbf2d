#include "host_gpu/state.hpp"

#include <utility>

namespace host_gpu {

// Room for one more than is kept, since a sample is appended before the oldest goes: the history
// never allocates after this.
GpuState::GpuState() { history_.reserve(HISTORY_LEN + 1); }

void GpuState::push_sample(GpuSample sample) {
    {
        std::lock_guard lock(history_m_);
        history_.push_back(sample);
        if (history_.size() > HISTORY_LEN) history_.erase(history_.begin(), history_.end() - HISTORY_LEN);
    }
    std::lock_guard lock(state_m_);
    state_ = ReaderState{ReaderState::Kind::Live, {}};
}

void GpuState::set_adapter(std::string name, std::uint64_t total_vram_bytes) {
    std::lock_guard lock(adapter_m_);
    adapter_name_ = std::move(name);
    total_vram_bytes_ = total_vram_bytes;
}

void GpuState::set_reader_state(ReaderState state) {
    std::lock_guard lock(state_m_);
    state_ = std::move(state);
}

HostGpu GpuState::current() const {
    HostGpu out;
    {
        std::lock_guard lock(adapter_m_);
        out.adapter_name = adapter_name_;
        out.total_vram_bytes = total_vram_bytes_;
    }
    // State before history: the one nesting these locks allow.
    std::lock_guard state_lock(state_m_);
    out.reader_state = state_;
    std::lock_guard history_lock(history_m_);
    if (!history_.empty()) {
        out.dedicated_bytes = history_.back().dedicated_bytes;
        out.busy_percent = history_.back().busy_percent;
    }
    return out;
}

std::vector<GpuSample> GpuState::history() const {
    std::lock_guard lock(history_m_);
    return {history_.begin(), history_.end()};
}

GpuState& global_state() {
    static GpuState* state = new GpuState;  // never torn down: the reader may outlive main's locals
    return *state;
}

}  // namespace host_gpu
