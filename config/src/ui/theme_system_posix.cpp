#include "look.hpp"

namespace zorvik::config::ui {

// No desktop-wide setting is read on Linux (see look.hpp): "System" is the dark theme.
std::optional<Theme> query_system_theme() { return std::nullopt; }

}  // namespace zorvik::config::ui
