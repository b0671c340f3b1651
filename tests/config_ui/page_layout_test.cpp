// The whole page, laid out at the window widths and scales users have: nothing overlaps,
// nothing runs out of its card, and every size follows the window's scale.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "device.hpp"
#include "imgui_internal.h"
#include "scripted_transport.hpp"
#include "ui/cards_identity.hpp"
#include "ui/layout.hpp"
#include "ui_harness.hpp"

namespace zorvik::config::ui::test {
namespace {

UsbCandidate usb_port() {
    UsbCandidate c;
    c.port_name = "COM7";
    c.serial_number = "ZV24A00123";
    c.pid_matched = true;
    return c;
}

// A page connected over WiFi or USB with everything the cards can show: every protocol pill,
// the low-supply note, the factory passkey warning, the credentials, a few log lines.
std::unique_ptr<AppState> connected_page(HeadlessUi& ui, bool wifi) {
    auto state = headless_app_state(ui, {usb_port()});
    state->link = std::make_unique<Device>(std::make_shared<zorvik::test::LinkScript>()->transport());
    state->link_is_wifi = wifi;
    if (wifi) {
        state->selected_device = state->usb_devices.size();  // the WiFi entry, its field shown
        state->wifi_target = "192.168.4.1:35000";
        state->link_name = "192.168.4.1:35000";
    } else {
        state->selected_device = 0;
        state->link_name = "COM7";
        state->passkey = 123456;
    }
    Identity identity;
    identity.serial = "ZV24A00123";
    identity.esp_fw = 0x010005;
    identity.stm32_fw = 0x010004;
    identity.protocols = 63;
    identity.vehicle_mv = 5400;
    identity.factory_passkey = true;
    identity.hw_rev = 3;
    state->identity = identity;
    state->credentials = Credentials{"ZORVIK-3F2A", "x7Kp-29Qa-Lm4T-88Zr"};
    state->activity = {"Connected over WiFi", "Identity read", "Mode read: WiFi mode"};
    return state;
}

// The labelled items of the page's panel in the groups they were drawn in: first those
// outside every card (the status row), then one group per card with the card's rectangle.
struct Group {
    std::vector<SeenItem> items;
    std::optional<SeenItem> card;
};

std::vector<Group> groups_of(const std::vector<SeenItem>& seen) {
    std::vector<Group> groups(1);
    std::size_t open = 0;  // the group of the items being drawn; 0 outside the cards
    for (const SeenItem& item : seen) {
        if (item.label == FRAME_START_LABEL) {
            groups.emplace_back();
            open = groups.size() - 1;
        } else if (item.label == FRAME_LABEL) {
            groups[open].card = item;
            open = 0;
        } else if (!item.label.empty() && item.window.starts_with("central")) {
            groups[open].items.push_back(item);
        }
    }
    return groups;
}

bool overlap(const SeenItem& a, const SeenItem& b) {
    // Touching edges are no overlap.
    constexpr float SLACK = 0.5f;
    return a.min.x + SLACK < b.max.x && b.min.x + SLACK < a.max.x && a.min.y + SLACK < b.max.y &&
           b.min.y + SLACK < a.max.y;
}

std::string describe(const SeenItem& item) {
    return fmt::format("\"{}\" ({:.1f},{:.1f})-({:.1f},{:.1f})", item.label, item.min.x, item.min.y,
                       item.max.x, item.max.y);
}

struct LayoutCase {
    float width;
    float height;  // 820: the page scrolls; 1500: it does not
    bool wifi;
    float scale;
};

void PrintTo(const LayoutCase& c, std::ostream* out) {
    *out << c.width << " x " << c.height << (c.wifi ? " over WiFi" : " over USB") << " at scale " << c.scale;
}

class PageLayout : public ::testing::TestWithParam<LayoutCase> {};

// The checks of one frame: within each group no two items overlap, and each item lies
// inside its card (the status row: inside the page's width, above the first card).
void check_frame(const std::string& where_frame) {
    const std::vector<Group> groups = groups_of(seen_items());
    ASSERT_EQ(groups.size(), 9u) << "the status row and eight cards";
    std::optional<SeenItem> first_card;
    for (const Group& group : groups) {
        if (group.card && !first_card) first_card = group.card;
    }
    ASSERT_TRUE(first_card.has_value());
    for (std::size_t g = 0; g < groups.size(); ++g) {
        const Group& group = groups[g];
        if (group.items.empty()) continue;  // scrolled out of view
        ASSERT_TRUE(g == 0 || group.card.has_value()) << where_frame;
        const ImVec2 box_min = g == 0 ? ImVec2(first_card->min.x, -FLT_MAX) : group.card->min;
        const ImVec2 box_max = g == 0 ? ImVec2(first_card->max.x, FLT_MAX) : group.card->max;
        const std::string where = where_frame + (g == 0 ? ", status row" : fmt::format(", card {}", g));
        for (std::size_t i = 0; i < group.items.size(); ++i) {
            const SeenItem& a = group.items[i];
            EXPECT_TRUE(a.min.x >= box_min.x && a.max.x <= box_max.x + 0.5f && a.min.y >= box_min.y &&
                        a.max.y <= box_max.y + 0.5f)
                << describe(a) << " leaves its box" << where;
            for (std::size_t j = i + 1; j < group.items.size(); ++j) {
                EXPECT_FALSE(overlap(a, group.items[j]))
                    << describe(a) << " overlaps " << describe(group.items[j]) << where;
            }
        }
    }
}

ImGuiWindow* page_window() {
    for (ImGuiWindow* window : GImGui->Windows) {
        if (std::string_view(window->Name).starts_with("central/page")) return window;
    }
    return nullptr;
}

TEST_P(PageLayout, NoItemOverlapsAnotherOrLeavesItsCard) {
    const LayoutCase c = GetParam();
    HeadlessUi ui;
    auto state = connected_page(ui, c.wifi);
    ui.set_scale(c.scale, ImVec2(c.width, c.height));
    ui.page_frame(*state);
    ui.page_frame(*state);  // the second frame knows whether the page scrolls
    ImGuiWindow* page = page_window();
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(page->ScrollbarY, c.height < 1000) << "the scroll bar";

    // Items scrolled out of view are not laid out: the page is checked view by view.
    std::vector<std::string> seen;
    for (float y = 0;; y += page->InnerRect.GetHeight() / 2) {
        ImGui::SetScrollY(page, y);
        ui.page_frame(*state);
        check_frame(fmt::format("scrolled to {}", y));
        for (const SeenItem& item : seen_items()) seen.push_back(item.label);
        if (y >= page->ScrollMax.y) break;
    }
    auto drawn = [&seen](std::string_view label) { return std::find(seen.begin(), seen.end(), label) != seen.end(); };
    // Every pill, and the card at the end.
    for (const ProtocolName& p : PROTOCOL_NAMES) EXPECT_TRUE(drawn(p.name)) << p.name;
    EXPECT_TRUE(drawn(c.wifi ? "Disconnect" : "Copy label text"));
    EXPECT_TRUE(drawn("ACTIVITY"));
}

// Both widths, with and without the scroll bar, over both links, at three scales.
std::vector<LayoutCase> layout_cases() {
    std::vector<LayoutCase> cases;
    for (float scale : {1.0f, 1.5f, 2.0f}) {
        for (float width : {540.0f, 620.0f}) {
            for (float height : {820.0f, 1500.0f}) {
                for (bool wifi : {true, false}) cases.push_back({width, height, wifi, scale});
            }
        }
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Widths, PageLayout, ::testing::ValuesIn(layout_cases()),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                             const LayoutCase& c = info.param;
                             return fmt::format("W{}H{}{}Scale{}", c.width, c.height,
                                                c.wifi ? "Wifi" : "Usb",
                                                static_cast<int>(c.scale * 10));
                         });

// At 1.5 and 2.0 every item of the page is where it is at 1.0 times the scale, and as large.
// Rounding each size to whole pixels moves items by a little, growing down the page.
TEST(PageScale, ItemRectanglesScaleWithTheWindow) {
    HeadlessUi ui;
    auto state = connected_page(ui, false);
    // Wide enough that no line of the page is near its wrapping point at any scale.
    const ImVec2 logical(760, 1500);
    ui.set_scale(1, logical);
    ui.page_frame(*state);
    ui.page_frame(*state);
    const std::vector<SeenItem> base = seen_items();
    for (float scale : {1.5f, 2.0f}) {
        ui.set_scale(scale, logical);
        ui.page_frame(*state);
        ui.page_frame(*state);
        const std::vector<SeenItem>& scaled = seen_items();
        ASSERT_EQ(scaled.size(), base.size()) << "scale " << scale;
        EXPECT_FLOAT_EQ(ui.toolkit.fonts.body->FontSize, 14 * scale);
        for (std::size_t i = 0; i < base.size(); ++i) {
            const SeenItem& a = base[i];
            const SeenItem& b = scaled[i];
            ASSERT_EQ(a.label, b.label);
            if (a.label.empty() || a.label == FRAME_START_LABEL) continue;
            auto near = [scale](float at_one, float at_scale) {
                return std::abs(at_scale - at_one * scale) <= 2 + 0.01f * at_one * scale;
            };
            EXPECT_TRUE(near(a.min.x, b.min.x) && near(a.min.y, b.min.y) && near(a.width(), b.width()) &&
                        near(a.height(), b.height()))
                << "scale " << scale << ": " << describe(b) << " at 1.0 " << describe(a);
        }
    }
}

}  // namespace
}  // namespace zorvik::config::ui::test
