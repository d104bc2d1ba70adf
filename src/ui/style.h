#pragma once

#include <QColor>
#include <QFont>
#include <QString>
#include <functional>

class QPushButton;
class QWidget;

// The look every window of the desktop application shares: the palette, the
// three font families and the one button factory.
namespace tqr::ui {

// The palette, by key.
namespace colors {
inline constexpr const char* bg = "#f4f7fb";
inline constexpr const char* side = "#102a56";
inline constexpr const char* active = "#1d4f91";
inline constexpr const char* ink = "#182235";
inline constexpr const char* muted = "#66758c";
inline constexpr const char* line = "#dce4ef";
inline constexpr const char* white = "#ffffff";
inline constexpr const char* teal = "#0f9f8f";
inline constexpr const char* green = "#1eaa59";
// Fixed colours of single elements.
inline constexpr const char* nav_hover = "#173b70";
inline constexpr const char* primary_hover = "#2864ad";
inline constexpr const char* secondary_hover = "#edf2f8";
inline constexpr const char* sidebar_note = "#a8c4e9";
inline constexpr const char* sidebar_version = "#7695bd";
}  // namespace colors

enum class FontRole {
  plain,     // "Segoe UI", else the system's sans-serif
  semibold,  // "Segoe UI Semibold", else the plain family at demi-bold weight
  mono,      // "Consolas", else the system's monospace
};

// The font of `role` at `points`; `bold` for the bold monospace texts.
QFont ui_font(FontRole role, double points, bool bold = false);

// The family name the role resolves to on this machine.
QString font_family(FontRole role);

// The one button factory: a flat, borderless button with a hand cursor,
// "Segoe UI Semibold" 10, 15 x 8 pixels of inner spacing. Primary: white on
// `active`; secondary: `ink` on white.
QPushButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                    bool primary = false);

// Style sheet text of a label: colour, optional background and padding.
QString label_style(const char* color, const char* background = nullptr, int pad_x = 0,
                    int pad_y = 0);

}  // namespace tqr::ui
