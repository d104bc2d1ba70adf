#include "ui/tray_image.h"

#include <QPainter>

namespace tqr::ui {

namespace {

// Shapes are given by their first and last pixel, both included.
QRectF pixels(int left, int top, int right, int bottom) {
  return QRectF(left, top, right - left + 1, bottom - top + 1);
}

}  // namespace

QImage tray_image() {
  QImage image(64, 64, QImage::Format_RGBA8888);
  image.fill(QColor("#0b1220"));
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  painter.setBrush(QColor("#2dd4bf"));
  painter.drawRoundedRect(pixels(5, 8, 59, 46), 7, 7);  // bezel
  painter.setBrush(QColor("#141f33"));
  painter.drawRoundedRect(pixels(10, 13, 54, 41), 4, 4);  // screen
  painter.setBrush(QColor("#91a4bd"));
  painter.drawRect(pixels(28, 46, 36, 54));               // neck
  painter.drawRoundedRect(pixels(18, 53, 46, 59), 3, 3);  // foot
  // The status dot's 2-pixel outline lies inside its box.
  painter.setPen(QPen(QColor("#f5f8ff"), 2));
  painter.setBrush(QColor("#22c55e"));
  painter.drawEllipse(pixels(42, 2, 63, 23).adjusted(1, 1, -1, -1));
  return image;
}

}  // namespace tqr::ui
