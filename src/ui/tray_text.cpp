/*
 * Builds the tray's tooltip, client count and menu status line as plain strings; the status line
 * reuses the count label, giving for instance "Ready | 2 connected".
 */
#include "ui/tray_text.h"

#include "app/text.h"
#include "app/version.h"

namespace tqr::ui {

std::string tray_tooltip(std::string_view status) {
  return app::cut_code_points(std::string(app::APP_NAME) + " - " + std::string(status),
                              TRAY_TOOLTIP_LIMIT);
}

std::string clients_text(std::size_t clients) {
  return std::to_string(clients) + " connected";
}

std::string tray_status_line(std::string_view status, std::size_t clients) {
  return std::string(status) + " | " + clients_text(clients);
}

}  // namespace tqr::ui
