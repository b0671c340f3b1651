#pragma once

// The application-creation step: run once on the UI thread before the first
// frame, with the ImGui context and the renderer up.

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "app_state.hpp"
#include "image.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

// The renderer's upload of a named texture from RGBA pixels (straight alpha), with linear
// filtering for magnification and minification, clamped at the edges, without mipmaps.
using TextureUpload =
    std::function<std::optional<TextureHandle>(const DecodedImage& image, std::string_view name)>;

inline constexpr std::string_view LOGO_TEXTURE_NAME = "zorvik-logo";

// Makes both looks for `scale` and adds the fonts at it, to an atlas cleared first (the renderer
// builds it and uploads its texture afterwards). Also when the window moves to a monitor of
// another scale.
void rescale_toolkit(Toolkit& toolkit, float scale);

// Edits both styles and adds the fonts at the toolkit's scale, uploads the header logo when it decodes, scans USB
// once, and builds the AppState. Never fails: without the logo the header shows a word.
std::unique_ptr<AppState> create_app_state(Toolkit& toolkit, const TextureUpload& upload,
                                           UsbDiscovery discovery = system_usb_discovery());

}  // namespace zorvik::config::ui
