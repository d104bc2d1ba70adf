#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The texts of the tray icon, kept apart from the widgets so they can be
// checked on their own.
namespace tqr::ui {

// Tooltips longer than this are cut (the Windows notification area holds 127
// characters plus the terminator).
inline constexpr std::size_t TRAY_TOOLTIP_LIMIT = 127;

// "Tarvok Quest Remote - <status>", cut to its first 127 characters.
std::string tray_tooltip(std::string_view status);

// The status line of the tray menu: "<status> | <clients> connected".
std::string tray_status_line(std::string_view status, std::size_t clients);

// The client count label: "<clients> connected".
std::string clients_text(std::size_t clients);

}  // namespace tqr::ui
