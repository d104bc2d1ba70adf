#pragma once

#include <QString>
#include <string>

#include "ui/style.h"

class QFrame;
class QGridLayout;
class QLabel;
class QMessageBox;
class QWidget;

// Small widget helpers the pages and dialogs of the desktop application share.
namespace tqr::ui {

QString qs(const std::string& text);
// "Tarvok Quest Remote": the title of the main window and of every box.
QString app_name();

// A label in `role` at `points`, coloured, with an optional background and padding.
QLabel* make_label(const QString& text, QWidget* parent, FontRole role, double points,
                   const char* color, const char* background = nullptr, int pad_x = 0,
                   int pad_y = 0);
// A muted semibold caption ("HOST STATUS").
QLabel* caption(const QString& text, QWidget* parent, double points = 9);
// A white card with a thin border.
QFrame* card(QWidget* parent = nullptr);
// A card laid out as a grid whose first column stretches.
QFrame* grid_card(QGridLayout** grid, QWidget* parent = nullptr);

// Takes a widget out of its window at once and deletes it once control is back
// in the event loop: the widget may be the one whose signal is being handled.
void discard(QWidget* widget);

// A modal error box over `parent`, for a dialog's own refusal while it waits
// for a correction.
void error_box(QWidget* parent, const std::string& message);

// A box for a result that arrives later (a file sent, a device's answer): it
// blocks no window, so a viewer keeps its keys while it is up, and it deletes
// itself when closed. Shown at once, on top; returns it for tests.
enum class Notice { information, warning, error };
QMessageBox* notice_box(Notice kind, const std::string& message);

}  // namespace tqr::ui
