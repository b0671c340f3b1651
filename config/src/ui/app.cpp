#include "app.hpp"

#include <utility>

#include "embedded.hpp"

namespace zorvik::config::ui {

void rescale_toolkit(Toolkit& toolkit, float scale) {
    toolkit.scale = scale > 0 ? scale : 1;
    toolkit.looks = make_looks(toolkit.scale);
    ImFontAtlas& atlas = *ImGui::GetIO().Fonts;
    atlas.Clear();
    toolkit.fonts = add_fonts(atlas, toolkit.scale);
}

std::unique_ptr<AppState> create_app_state(Toolkit& toolkit, const TextureUpload& upload,
                                           UsbDiscovery discovery) {
    // 1. Both styles, not only the one in force, so that a later change of the preference
    //    shows the same look; and the fonts of the text styles.
    rescale_toolkit(toolkit, toolkit.scale);

    // 2. The header logo.
    std::optional<TextureHandle> logo;
    if (auto image = load_png_rgba(HEADER_LOGO_PNG); image && upload) {
        logo = upload(*image, LOGO_TEXTURE_NAME);
    }

    // 3 and 4. One USB scan, and the initial state.
    auto state = std::make_unique<AppState>(std::move(discovery));
    state->logo = logo;
    return state;
}

}  // namespace zorvik::config::ui
