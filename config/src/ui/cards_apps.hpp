#pragma once

// The J2534 APPLICATIONS, RESET and ACTIVITY cards. "Factory reset…" records the
// confirmation it opens; "Clear" sets the frame's request flag.

#include <string>
#include <string_view>
#include <vector>

#include "actions.hpp"
#include "look.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

inline constexpr std::string_view J2534_TEXT =
    "Pick \"ZORVIK VANTREL\" in the application's own device list to work over USB, or "
    "\"ZORVIK VANTREL WIFI\" to work over the access point (this PC must be joined to it).";
inline constexpr std::string_view J2534_NOTE =
    "Nothing is configured here; the ZORVIK_J2534_DEVICE environment variable overrides "
    "either for one program.";
inline constexpr std::string_view RESET_LABEL = "Factory reset\u2026";
inline constexpr std::string_view RESET_NOTE =
    "Default name and WiFi mode, every paired phone forgotten, and a new random passkey and "
    "access point passphrase at once. Read both here afterwards for a new label.";
inline constexpr std::string_view EMPTY_LOG = "Nothing yet.";
inline constexpr float ACTIVITY_MAX_HEIGHT = 150;
inline constexpr float ACTIVITY_TEXT_SIZE = 12.5f;

void j2534_card(const Ui& ui, std::string_view title, const Palette& palette);
void reset_card(const Ui& ui, std::string_view title, const Palette& palette, bool connected,
                FrameInput& input);
void activity_card(const Ui& ui, std::string_view title, const Palette& palette,
                   const std::vector<std::string>& activity, bool& clear_requested);
// The small "Clear" of the title row: sets the request flag, only with lines to clear.
void clear_log_button(const Ui& ui, const std::vector<std::string>& activity,
                      bool& clear_requested);
void activity_list(const Ui& ui, const std::vector<std::string>& activity, ImU32 weak);

}  // namespace zorvik::config::ui
