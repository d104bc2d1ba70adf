// What painting one remote picture costs the viewer window's thread: a full HD
// picture scaled into the default canvas of 1120 x 672 the way the canvas
// paints it. Prints the median and 95th percentile per frame.
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "ui/viewer_window.h"

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QGuiApplication app(argc, argv);
  // A picture with detail in it, so no shortcut for plain colour applies.
  QImage picture(1920, 1080, QImage::Format_RGB32);
  for (int y = 0; y < picture.height(); ++y) {
    auto* row = reinterpret_cast<QRgb*>(picture.scanLine(y));
    for (int x = 0; x < picture.width(); ++x)
      row[x] = qRgb(x * 7 & 255, y * 3 & 255, (x ^ y) & 255);
  }
  // The canvas's backing store on the raster engine.
  QImage canvas(1120, 672, QImage::Format_ARGB32_Premultiplied);
  const tqr::ui::PictureRect rect = tqr::ui::fit_picture(1920, 1080, 1120, 672);
  const int frames = argc > 1 ? std::atoi(argv[1]) : 300;
  std::vector<double> ms;
  for (int i = 0; i < frames + 10; ++i) {
    const auto start = std::chrono::steady_clock::now();
    QPainter painter(&canvas);
    tqr::ui::draw_picture(painter, canvas.rect(), picture, rect);
    painter.end();
    const auto took = std::chrono::steady_clock::now() - start;
    if (i >= 10) ms.push_back(std::chrono::duration<double, std::milli>(took).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("viewer paint 1920x1080 -> %dx%d: median %.2f ms, p95 %.2f ms (%zu frames)\n",
              rect.width(), rect.height(), ms[ms.size() / 2], ms[ms.size() * 95 / 100], ms.size());
  return 0;
}
