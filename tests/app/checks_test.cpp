// The contract checks are live in the builds that run the tests: a toolkit call in a state the
// toolkit forbids stops the program and names the check, instead of passing unseen.
#include <gtest/gtest.h>

#include <imgui.h>

#include "common/check.hpp"

namespace {

TEST(Checks, AToolkitCallItForbidsStopsTheProgramNamingTheCheck) {
    ASSERT_EQ(ImGui::GetCurrentContext(), nullptr);
    // Without a context NewFrame's first check fails.
    EXPECT_DEATH(ImGui::NewFrame(), "check failed: GImGui != .*No current context.*imgui\\.cpp:[0-9]+");
}

TEST(Checks, OurOwnChecksStopTheProgramToo) {
    const int machines = 0;
    EXPECT_DEATH(VANDRY_CHECK(machines > 0), "check failed: machines > 0 \\(.*checks_test\\.cpp:[0-9]+\\)");
    VANDRY_CHECK(machines == 0);  // a check that holds does nothing
}

}  // namespace
