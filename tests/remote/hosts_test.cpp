/*
 * Checks the parts of the remote-host code that need no server: reading a typed destination,
 * storing the host list, wording domain states, spacing reconnects, and building ssh options and
 * viewer files. Apart from the host list, which is written under a temporary home, the tests pass
 * values in and compare what comes back. Several inputs are hostile, such as a host that looks
 * like an ssh option or a domain name with line breaks, and must be refused or made harmless.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "remote/host_link.hpp"
#include "remote/hosts.hpp"
#include "remote/libvirt.hpp"
#include "remote/ssh.hpp"
#include "remote/viewer.hpp"
#include "support/support.hpp"

namespace {

// One typed destination and port with the expected outcome. The port is text because it is read as
// typed: "22x" must be refused, not read as 22.
struct DestinationCase {
    const char* destination;
    const char* port;
    bool ok;
    const char* detail;  // the host on success, a part of the reason on refusal
};

TEST(RemoteHosts, DestinationsAreReadOrRefusedWithTheReason) {
    const DestinationCase cases[] = {
        {"ann@server.lan", "", true, "server.lan"},
        {" ann@10.0.0.5 ", "2222", true, "10.0.0.5"},
        {"ann@[fe80::1]", "", true, "fe80::1"},
        {"server.lan", "", false, "user@host"},
        {"ann@", "", false, "host name is missing"},
        {"@server", "", false, "user name is missing"},
        {"ann@-oProxyCommand=x", "", false, "cannot start with '-'"},
        {"-l@server", "", false, "cannot start with '-'"},
        {"ann@host;rm", "", false, "';'"},
        {"a n@host", "", false, "' '"},
        {"ann@host", "0", false, "1 to 65535"},
        {"ann@host", "70000", false, "1 to 65535"},
        {"ann@host", "22x", false, "1 to 65535"},
    };
    for (const auto& c : cases) {
        auto r = remote::parse_destination(c.destination, c.port);
        ASSERT_EQ(r.ok(), c.ok) << c.destination << " " << (r.ok() ? "" : r.error());
        if (c.ok) EXPECT_EQ(r->host, c.detail);
        else EXPECT_NE(r.error().find(c.detail), std::string::npos) << r.error();
    }
    auto with_port = remote::parse_destination("ann@h", "2222");
    ASSERT_TRUE(with_port.ok());
    EXPECT_EQ(with_port->port, 2222);
    // OpenSSH records a host on a port other than 22 as [host]:port, so the name must have that
    // form to match.
    EXPECT_EQ(with_port->known_hosts_name(), "[h]:2222");
    EXPECT_EQ(with_port->label(), "ann@h:2222 (session)");
}

TEST(RemoteHosts, TheHostsFileIsOwnerOnlyAndReadsBackAsWritten) {
    testing_support::TempHome home;
    // The first entry keeps the defaults and the second sets port, key file and daemon, so the
    // round trip covers both.
    std::vector<remote::HostEntry> hosts(2);
    hosts[0].user = "ann";
    hosts[0].host = "big.lan";
    hosts[1].user = "bob";
    hosts[1].host = "10.1.1.1";
    hosts[1].port = 2200;
    hosts[1].key_file = "/home/bob/.ssh/id_lab";
    hosts[1].daemon = remote::Daemon::System;
    const auto file = remote::hosts_file();
    ASSERT_TRUE(remote::save_hosts(file, hosts).ok());
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    auto back = remote::load_hosts(file);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, hosts);
    // A hand edit that slips in a refused name is not taken.
    testing_support::write_text(file, R"({"hosts":[{"user":"ann","host":"-oProxyCommand=sh"}]})");
    // Loading applies the destination rules again, so the file is no way round them.
    auto bad = remote::load_hosts(file);
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("cannot start with '-'"), std::string::npos) << bad.error();
    testing_support::write_text(file, "[1,2");
    EXPECT_FALSE(remote::load_hosts(file).ok());
}

TEST(RemoteHosts, StatesReadAsLibvirtMeansThem) {
    // A reason code has meaning only together with its state: 1 is "booted" for a running domain
    // and "panicked" for a crashed one. An unknown code, such as 99, leaves the state alone.
    EXPECT_EQ(remote::state_text(remote::DomainState::Running, 1), "running (booted)");
    EXPECT_EQ(remote::state_text(remote::DomainState::ShutOff, 2), "shut off (destroyed)");
    EXPECT_EQ(remote::state_text(remote::DomainState::Crashed, 1), "crashed (panicked)");
    EXPECT_EQ(remote::state_text(remote::DomainState::Paused, 99), "paused");
}

TEST(RemoteHosts, ReconnectsBackOffToHalfAMinute) {
    EXPECT_EQ(remote::reconnect_delay(1).count(), 1000);
    EXPECT_EQ(remote::reconnect_delay(2).count(), 2000);
    EXPECT_EQ(remote::reconnect_delay(4).count(), 8000);
    // The delay doubles from one second, so attempt 4 waits 1000 * 8 = 8000 ms. Attempt 20 would
    // reach 1000 * 2^19 ms and is held at 30000.
    EXPECT_EQ(remote::reconnect_delay(20).count(), 30000);
}

TEST(RemoteHosts, TheLibvirtHelperGoesThroughTheOneConnectionOnly) {
    remote::HostEntry e;
    e.user = "ann";
    e.host = "big.lan";
    auto opts = remote::connect_options(e, "/k/known_hosts");
    auto has = [&](const std::string& s) { return std::find(opts.begin(), opts.end(), s) != opts.end(); };
    EXPECT_TRUE(has("StrictHostKeyChecking=yes"));
    EXPECT_TRUE(has("BatchMode=yes"));
    EXPECT_TRUE(has("UserKnownHostsFile=/k/known_hosts"));
    // A single quote cannot stand inside single quotes in a shell, so the text is closed, an
    // escaped quote added, and the quotes opened again.
    EXPECT_EQ(remote::shell_quote("it's"), "'it'\\''s'");
}

TEST(RemoteHosts, AHostileDomainNameCannotRedirectTheViewer) {
    auto text = remote::viewer_file_text("spice", 40001, "pw", "x\nhost=10.9.9.9\rport=1 on big.lan");
    // The search starts with a newline because the words may stay in the title; they must not
    // begin a line, where the viewer would read them as a setting. Both the newline and the
    // carriage return become blanks.
    EXPECT_EQ(text.find("\nhost=10.9.9.9"), std::string::npos) << text;
    EXPECT_NE(text.find("\nhost=127.0.0.1\nport=40001\n"), std::string::npos) << text;
    EXPECT_NE(text.find("title=x host=10.9.9.9 port=1 on big.lan\n"), std::string::npos) << text;
    // A display listening everywhere is reached on the host's own loopback; one on an address, there.
    remote::Graphics g;
    g.listen = "0.0.0.0";
    EXPECT_EQ(remote::tunnel_target(g), "127.0.0.1");
    g.listen = "192.0.2.7";
    EXPECT_EQ(remote::tunnel_target(g), "192.0.2.7");
}

}  // namespace
