// The monitor client reading whatever a peer sends. The input is the whole byte stream a monitor
// writes on one connection; the client connects, negotiates, then sends commands until the
// stream gives it an error. A peer thread in this process plays the monitor over a real AF_UNIX
// socket, ending its side of the stream after the input so no read ever waits for a time-out.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "common/text.hpp"
#include "fuzz_check.hpp"
#include "platform/random.hpp"
#include "platform/socket.hpp"
#include "vm_qmp/qmp_conn.hpp"

namespace {

class Peer {
public:
    Peer() {
        std::uint32_t tag = platform::random_below(0xFFFFFFFFu);
        dir_ = std::filesystem::temp_directory_path() / ("vandry-fuzz-qmp-" + std::to_string(tag));
        std::filesystem::create_directories(dir_);
        socket_ = dir_ / "m.qmp";
        auto l = platform::UnixListener::bind(socket_);
        FUZZ_CHECK(l.ok());
        listener_.emplace(std::move(*l));
        std::thread([this] { serve(); }).detach();
    }

    const std::filesystem::path& socket() const { return socket_; }

    void set_input(std::string_view bytes) {
        std::lock_guard lock(m_);
        input_.assign(bytes);
    }

private:
    void serve() {
        for (;;) {
            auto conn = listener_->accept();
            if (!conn) continue;
            std::string bytes;
            {
                std::lock_guard lock(m_);
                bytes = input_;
            }
            for (std::size_t done = 0; done < bytes.size();) {
                auto n = conn->write(bytes.data() + done, bytes.size() - done);
                if (!n) break;
                done += *n;
            }
            (void)conn->shutdown_write();
            // Read what the client sends until it hangs up, so closing never resets the stream.
            char sink[4096];
            for (;;) {
                auto n = conn->read(sink, sizeof sink);
                if (!n || *n == 0) break;
            }
        }
    }

    std::filesystem::path dir_, socket_;
    std::optional<platform::UnixListener> listener_;
    std::mutex m_;
    std::string input_;
};

Peer& peer() {
    static Peer* p = new Peer;  // serves for the life of the process, never torn down
    return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    peer().set_input(fuzz_text(data, size));
    auto conn = vm_qmp::QmpConn::connect(peer().socket());
    if (!conn) return 0;
    for (int i = 0; i < 64; ++i) {
        if (i % 2 == 0) {
            auto reply = conn->cmd(vm_qmp::Json{{"execute", "query-status"}});
            if (!reply) break;
            // Events are skipped and error replies are failures, never values.
            FUZZ_CHECK(!reply->is_object() || (!reply->contains("event") && !reply->contains("error")));
        } else {
            auto out = conn->human_monitor("info status");
            if (!out) break;
            FUZZ_CHECK(common::is_valid_utf8(*out));
        }
    }
    return 0;
}
