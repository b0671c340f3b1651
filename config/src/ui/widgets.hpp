#pragma once

// The frames and small widgets that every card shares. Each widget draws at the
// cursor; inside a Row, place it first with the matching *_size.

#include <functional>
#include <string_view>

#include "imgui.h"
#include "layout.hpp"
#include "look.hpp"
#include "toolkit.hpp"

namespace zorvik::config::ui {

// ---- Frames -----------------------------------------------------------------------------
FrameStyle section_card_frame(const Palette& palette);
FrameStyle brand_panel_frame();

// ---- Texts ------------------------------------------------------------------------------
// The size of a text in a font, whole pixels wide; wrapped at `wrap_width` when it is not 0.
ImVec2 text_size(ImFont* font, std::string_view text, float wrap_width = 0);
// The text when it fits in `width`, else as much of it as fits followed by "…" (whole UTF-8
// sequences only; just "…" when nothing else fits).
std::string fit_text(ImFont* font, std::string_view text, float width);
// One label in a font and colour, on one line.
void label(ImFont* font, ImU32 colour, std::string_view text);
// The same, wrapping at the given width.
void wrapped_label(ImFont* font, ImU32 colour, std::string_view text, float wrap_width);

// Tells ImGui's test engine (when compiled in) the label of an item that ImGui reports
// without one, such as a combo box showing its choice.
void report_item(ImGuiID id, std::string_view label);

// ---- Buttons ----------------------------------------------------------------------------
// The size of a button of the Button text style (or the font given): the text and the button
// padding, at least the interact height.
ImVec2 button_size(const Ui& ui, std::string_view text, ImFont* font = nullptr);
// A plain button in the inactive, hovered and active looks; true on a click.
bool button(const Ui& ui, std::string_view text);
// A selectable label: the selection fill when selected; true on a click.
bool selectable_button(const Ui& ui, std::string_view text, bool selected);
// The hovered or active border of the item just drawn (ImGui has no per-state border).
void state_border(const Ui& ui);

// ---- The shared widgets -----------------------------------------------------------------
inline const ImVec2 STATUS_DOT_SIZE{8, 8};
void status_dot(const Ui& ui, ImU32 colour);

ImVec2 hint_label_size(const Ui& ui, std::string_view text);
void hint_label(const Ui& ui, std::string_view text);

ImVec2 tag_pill_size(const Ui& ui, std::string_view text);
void tag_pill(const Ui& ui, std::string_view text);

ImVec2 value_box_size(const Ui& ui, std::string_view text);
void value_box(const Ui& ui, std::string_view text);

// White strong text on the accent fill, no border, always enabled; true on a click.
bool accent_button(const Ui& ui, std::string_view text);
// Danger text and a danger border on the normal fill; disabled: ImGui's disabled look and no
// clicks. True on a click.
bool danger_button(const Ui& ui, bool enabled, std::string_view text);

// One bullet per Unicode scalar value of the text (invalid UTF-8 bytes count one each).
std::string secret_mask(std::string_view text);
// The value box (the text or its mask), "Show" / "Hide" flipping `show`, and "Copy" putting
// the text itself on the clipboard. Three items placed left to right on `row`.
void secret_field(const Ui& ui, Row& row, std::string_view text, bool& show);

// The contents of a confirmation window: the text wrapping within 400 px, 10 px of space, and
// the button row, whose items are placed right to left on the given row.
inline constexpr float DIALOG_WIDTH = 400;
void dialog_body(const Ui& ui, std::string_view text, const std::function<void(Row&)>& buttons);

// The first row of every card: the title (12 px, strong, in the accent colour), and the
// extras, placed right to left from the card's right edge. `extras_height` is the height of
// the tallest extra (0 without extras).
void card_title_row(const Ui& ui, std::string_view title, ImU32 accent,
                    const std::function<void(Row&)>& extras = {}, float extras_height = 0);

}  // namespace zorvik::config::ui
