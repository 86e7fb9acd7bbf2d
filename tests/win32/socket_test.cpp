// AF_UNIX sockets through Winsock. Wine has none (WSAEAFNOSUPPORT), so the connection tests skip
// there; the address rules need no socket.
#include <gtest/gtest.h>

#include <winsock2.h>

#include <thread>

#include "platform/socket.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;

// Checks which paths fit into a socket address, then sends four bytes from a client to an echoing
// server thread and back. The listener is bound before the client connects, and both use the same
// path in a temporary folder.
TEST(Win32Socket, AddressesMustFitAndBeText) {
    EXPECT_TRUE(platform::unix_address(L"C:\\Users\\a\\AppData\\Local\\vandry\\qmp\\vm.qmp"));
    // The address has room for 108 bytes including the closing zero, so 107 is the longest path
    // that fits.
    EXPECT_TRUE(platform::unix_address(std::wstring(107, L'a')));
    EXPECT_FALSE(platform::unix_address(std::wstring(108, L'a')));
    auto bad = platform::unix_address(win_test::NOT_UNICODE);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), "path contains invalid UTF-8 characters");
}

TEST(Win32Socket, StreamRoundTripWithTimeoutsAndClone) {
    auto probe = platform::UnixStream::create();
    // Only the missing address family skips the test. Any other failure goes on to the assertion
    // and fails it.
    if (!probe && probe.error().find("(os error 10047)") != std::string::npos)
        GTEST_SKIP() << "no AF_UNIX sockets on this system (WSAEAFNOSUPPORT): " << probe.error();
    ASSERT_TRUE(probe) << probe.error();
    win_test::TempDir dir;
    auto path = dir / L"t.qmp";
    auto listener = platform::UnixListener::bind(path);
    ASSERT_TRUE(listener) << listener.error();
    std::thread server([&] {
        auto conn = listener->accept();
        if (!conn) return;
        char buf[64];
        auto n = conn->read(buf, sizeof buf);
        if (n && *n) (void)conn->write(buf, *n);
        // Keeps the connection open beyond the client's 300 ms limit. If it closed at once, the
        // last read would meet the end of the stream and not run into its time-out.
        std::this_thread::sleep_for(1s);
    });
    auto addr = platform::unix_address(path);
    ASSERT_TRUE(addr);
    auto& s = *probe;
    ASSERT_TRUE(s.connect(*addr));
    ASSERT_TRUE(s.set_read_timeout(300ms));
    ASSERT_TRUE(s.set_write_timeout(300ms));
    auto clone = s.try_clone();
    ASSERT_TRUE(clone) << clone.error();
    // Sent through the clone and answered on the original, which shows that both stand for the
    // same connection.
    ASSERT_TRUE(clone->write("ping", 4));
    char buf[8];
    auto n = s.read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error();
    EXPECT_EQ(std::string(buf, *n), "ping");
    EXPECT_FALSE(s.read(buf, sizeof buf));  // nothing more within the time-out
    server.join();
}

}  // namespace
