/*
 * Turns font roles and palette colours into the fonts, style sheet texts and buttons that windows
 * are built from. font_family picks an installed family for a role, ui_font adds size and weight
 * to it, and button joins ui_font with a style sheet of its own. Nothing is cached: each font
 * request asks the font database again, which needs the Qt application object to exist.
 */
#include "ui/style.h"

#include <QFontDatabase>
#include <QPushButton>

namespace tqr::ui {

namespace {

bool has_family(const QString& family) {
  return QFontDatabase::families().contains(family);
}

}  // namespace

QString font_family(FontRole role) {
  switch (role) {
    case FontRole::semibold:
      // When this face is missing the role falls through to the plain families, so the name
      // returned no longer says semibold; ui_font compares the name to notice that.
      if (has_family(QStringLiteral("Segoe UI Semibold")))
        return QStringLiteral("Segoe UI Semibold");
      [[fallthrough]];
    case FontRole::plain:
      if (has_family(QStringLiteral("Segoe UI"))) return QStringLiteral("Segoe UI");
      return QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    case FontRole::mono:
      if (has_family(QStringLiteral("Consolas"))) return QStringLiteral("Consolas");
      return QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
  }
  // Each enumerator returns above; this line serves a value outside the enum.
  return {};
}

QFont ui_font(FontRole role, double points, bool bold) {
  QFont font(font_family(role));
  font.setPointSizeF(points);
  if (role == FontRole::mono) font.setStyleHint(QFont::Monospace);
  // Without the semibold face the weight stands in for it.
  if (role == FontRole::semibold && font.family() != QStringLiteral("Segoe UI Semibold"))
    font.setWeight(QFont::DemiBold);
  // Comes last so that it wins over the demi-bold weight set above.
  if (bold) font.setWeight(QFont::Bold);
  return font;
}

QString label_style(const char* color, const char* background, int pad_x, int pad_y) {
  QString style = QStringLiteral("color: %1;").arg(QLatin1String(color));
  style += background ? QStringLiteral(" background: %1;").arg(QLatin1String(background))
                      : QStringLiteral(" background: transparent;");
  // The style sheet shorthand takes the vertical value first: pad_x 10 and pad_y 4 give "padding:
  // 4px 10px;".
  if (pad_x || pad_y) style += QStringLiteral(" padding: %1px %2px;").arg(pad_y).arg(pad_x);
  return style;
}

QPushButton* button(QWidget* parent, const QString& text, std::function<void()> command,
                    bool primary) {
  // "&" would mark a keyboard mnemonic ("Pair & connect" would show as "Pair _connect").
  auto* result =
      new QPushButton(QString(text).replace(QLatin1Char('&'), QStringLiteral("&&")), parent);
  result->setFlat(true);
  result->setCursor(Qt::PointingHandCursor);
  result->setFont(ui_font(FontRole::semibold, 10));
  result->setProperty("primary", primary);
  const char* fg = primary ? colors::white : colors::ink;
  const char* bg = primary ? colors::active : colors::white;
  const char* hover = primary ? colors::primary_hover : colors::secondary_hover;
  result->setStyleSheet(QStringLiteral("QPushButton { color: %1; background: %2; border: none;"
                                       " padding: 8px 15px; }"
                                       " QPushButton:hover { background: %3; }"
                                       " QPushButton:disabled { color: %4; background: %5; }")
                            .arg(QLatin1String(fg), QLatin1String(bg), QLatin1String(hover),
                                 QLatin1String(primary ? "#e3eaf4" : colors::muted),
                                 QLatin1String(primary ? "#7f9cc4" : colors::white)));
  // Calling an empty std::function throws, so a button without a command is left unconnected.
  if (command) QObject::connect(result, &QPushButton::clicked, result, [command] { command(); });
  return result;
}

}  // namespace tqr::ui
