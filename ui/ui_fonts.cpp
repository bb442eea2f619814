// Fonts by pixel height and the face substitutions.
#include "ui/ui_fonts.h"

#include <QFontMetrics>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ui/theme.h"

const QString kUiFaceName = QStringLiteral("微软雅黑");
const QString kMonoFaceName = QStringLiteral("Consolas");

void InstallFontSubstitutions() {
  // The CJK face first: fontconfig's own fallback would mix Latin and Han faces by locale.
  const QStringList cjk = {QStringLiteral("WenQuanYi Micro Hei"), QStringLiteral("Noto Sans CJK SC")};
  for (const QString& face : {kUiFaceName, QStringLiteral("Microsoft YaHei UI"), QStringLiteral("Microsoft YaHei"),
                              QStringLiteral("Segoe UI")}) {
    QFont::insertSubstitutions(face, cjk);
  }
  QFont::insertSubstitutions(kMonoFaceName, {QStringLiteral("DejaVu Sans Mono")});
}

int MulDiv(int a, int b, int c) {
  if (c == 0) return -1;
  int64_t product = static_cast<int64_t>(a) * b;
  bool negative = (product < 0) != (c < 0);
  int64_t absProduct = std::llabs(product);
  int64_t absDivisor = std::llabs(static_cast<int64_t>(c));
  int64_t q = (absProduct + absDivisor / 2) / absDivisor;
  return static_cast<int>(negative ? -q : q);
}

namespace {

void SetFace(QFont& font, const QString& face) {
  font.setFamily(face.left(31));
  // Sharp text as the design's ClearType fonts draw it, without Qt's own hinting changing widths.
  font.setStyleStrategy(QFont::PreferAntialias);
  font.setHintingPreference(QFont::PreferNoHinting);
  font.setItalic(false);
  font.setUnderline(false);
  font.setStrikeOut(false);
}

QFont::Weight ToWeight(int weight) {
  if (weight <= 0) return QFont::Normal;
  if (weight > 1000) weight = 1000;
  return static_cast<QFont::Weight>(weight);
}

}  // namespace

void CreateUiFont(QFont& font, int points, bool bold, const QString& face) {
  QFont made;
  SetFace(made, face);
  int height = MulDiv(points, ScreenDpi(), 72);
  made.setPixelSize(height > 0 ? height : 1);
  made.setWeight(bold ? QFont::Bold : QFont::Normal);
  font = made;
}

void CreateClearTypeFont(QFont& font, int height, int weight, const QString& face) {
  QFont made;
  SetFace(made, face);
  made.setWeight(ToWeight(weight));
  if (height < 0) {
    made.setPixelSize(-height);
  } else if (height > 0) {
    // A positive height names the cell: shrink the character height until ascent plus descent fits it.
    made.setPixelSize(height);
    QFontMetrics metrics(made);
    int cell = metrics.ascent() + metrics.descent();
    if (cell > height) made.setPixelSize(std::max(1, height * height / cell));
  } else {
    made.setPixelSize(MulDiv(12, ScreenDpi(), 96));
  }
  font = made;
}

void CreateFontPx(QFont& font, int size, bool semibold, const QString& face) {
  CreateClearTypeFont(font, -size, semibold ? 600 : 400, face);
}

namespace {
// Kept for the life of the process and never deleted: a font freed after the application object would reach into
// its gone font database.
const QFont& Cached(int points, bool bold, const QString& face, QFont*& slot) {
  if (!slot) {
    slot = new QFont();
    CreateUiFont(*slot, points, bold, face);
  }
  return *slot;
}
QFont* title = nullptr;
QFont* heading = nullptr;
QFont* body = nullptr;
QFont* bodyBold = nullptr;
QFont* small = nullptr;
QFont* mono = nullptr;
}  // namespace

const QFont& UiFontTitle() { return Cached(16, true, kUiFaceName, title); }
const QFont& UiFontHeading() { return Cached(10, true, kUiFaceName, heading); }
const QFont& UiFontBody() { return Cached(9, false, kUiFaceName, body); }
const QFont& UiFontBodyBold() { return Cached(9, true, kUiFaceName, bodyBold); }
const QFont& UiFontSmall() { return Cached(8, false, kUiFaceName, small); }
const QFont& UiFontMono() { return Cached(8, false, kMonoFaceName, mono); }
