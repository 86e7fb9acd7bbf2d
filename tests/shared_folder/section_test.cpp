// The airlock section on Linux: what is missing, where guests reach the share and how they sign in.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "jobs/jobs.hpp"
#include "platform/paths.hpp"
#include "recording_ui.hpp"
#include "tasks/runtime.hpp"
#include "shared_folder/shared_folder.hpp"
#include "support/support.hpp"
#include "tools/tools.hpp"

namespace {

namespace th = theme;
using app_test::RecordingUi;

// The temporary home is declared before the app, so it is in place when the app is built.
// RecordingUi keeps what the section draws, which lets the tests look up widgets by their exact
// text.
class Section : public ::testing::Test {
protected:
    void SetUp() override { testing_support::ensure_runtime(); }
    void TearDown() override { tools::set_override(tools::Tool::SambaNet, std::nullopt); }
    testing_support::TempHome home;
    app::VandryApp app;
    RecordingUi ui;
};

TEST_F(Section, SaysWhatIsMissingAndLeavesOpenHarmless) {
    auto absent = home.home() / "no-net";
    tools::set_override(tools::Tool::SambaNet, absent);
    app.share_open = tasks::block_on(shared_folder::is_open());
    app.ui_shared_folder_section(ui);
    EXPECT_EQ(ui.find("🔒  Closed — no path in or out")->colour, th::ACCENT);
    const auto* problem = ui.find("Samba is not installed (" + absent.string() +
                                  " not found) -- installing it needs administrator rights: sudo apt install samba");
    ASSERT_NE(problem, nullptr);
    EXPECT_EQ(problem->colour, th::AMBER);
    EXPECT_TRUE(ui.find("🔓 Open")->enabled) << "a retry after the fix needs no restart";
    const std::string address = "\\\\10.0.2.2\\" + shared_folder::share_name();
    EXPECT_FALSE(ui.shows("Guests reach it at " + address)) << "only while open";
    const auto* name = ui.find("Share name " + shared_folder::share_name() + ": guests reach it at " + address +
                               " once it is open");
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->colour, th::MUTED);
}

TEST_F(Section, WhileOpenShowsTheAddressAndTheSignIn) {
    app.share_open = true;
    app.ui_shared_folder_section(ui);
    EXPECT_EQ(ui.find("🔓  Open — guest can reach it")->colour, th::AMBER);
    const auto* address = ui.find("Guests reach it at \\\\10.0.2.2\\" + shared_folder::share_name());
    ASSERT_NE(address, nullptr);
    EXPECT_EQ(address->colour, th::MUTED);
    const std::string user = platform::account_principal();
    const auto* note = ui.find("Guests sign in as " + user + " with that account's Samba password (setting it the first "
                               "time needs administrator rights: sudo smbpasswd -a " + user + ")");
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(note->colour, th::MUTED);
}

}  // namespace
