// The whole page of the Windows build against the simulated unit that scripts/wine-tests
// serves on TCP (ZORVIK_TEST_SIM_TCP): connect through the drawn button, the cards filled
// from what the unit answered, "Refresh", "Disconnect". The unit is shared with the other
// Windows suites, so nothing here changes it.

#include <cstdlib>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "ui/cards_identity.hpp"
#include "ui/settings.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

TEST(PageSimWindows, ConnectRefreshAndDisconnectOverTcp) {
    const char* address = std::getenv("ZORVIK_TEST_SIM_TCP");
    if (address == nullptr || *address == '\0') GTEST_SKIP() << "ZORVIK_TEST_SIM_TCP is not set";
    HeadlessUi ui;
    ImGui::GetIO().DisplaySize = ImVec2(FIRST_WIDTH, 1400);  // the whole page, no scrolling
    auto state = headless_app_state(ui);
    state->openers = system_link_openers();
    state->wifi_target = address;
    const auto frame = [&] { ui.page_frame(*state); };
    const auto log = [&] { return fmt::format("{}", fmt::join(state->activity, " | ")); };

    frame();
    ui.click("Connect", frame);
    ASSERT_TRUE(state->connected()) << log();
    frame();
    EXPECT_TRUE(ui.has(fmt::format("Connected over WiFi  \u00b7  {}", address)));
    EXPECT_TRUE(ui.has("Serial")) << log();
    EXPECT_TRUE(ui.has("readable over USB only"));

    state->identity.reset();  // "Refresh" reads it again
    ui.click("Refresh", frame);
    frame();
    EXPECT_TRUE(state->identity.has_value()) << log();
    EXPECT_TRUE(ui.has("Serial"));

    ui.click("Disconnect", frame);
    frame();
    EXPECT_FALSE(state->connected());
    EXPECT_TRUE(ui.has(IDENTITY_HINT));
}

}  // namespace
}  // namespace zorvik::config::ui::test
