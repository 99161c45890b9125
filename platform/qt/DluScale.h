#pragma once

// Dialog units to pixels for a font: horizontally a quarter of the font's average character
// width, vertically an eighth of its height, as dialog templates measure their controls.

#include <QFont>
#include <QFontMetrics>
#include <QRect>
#include <QString>

#include <cmath>

namespace kvoplatform {

// A control's place in dialog units: left, top, width, height.
struct DluRect {
    int x, y, width, height;
};

class DluScale {
public:
    explicit DluScale(const QFont& font)
    {
        const QFontMetrics fm(font);
        baseX_ = (fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"))
                         / 26
                     + 1)
            / 2;
        baseY_ = fm.height();
    }
    int X(int dlu) const { return static_cast<int>(std::lround(dlu * baseX_ / 4.0)); }
    int Y(int dlu) const { return static_cast<int>(std::lround(dlu * baseY_ / 8.0)); }
    QRect Rect(const DluRect& r) const { return QRect(X(r.x), Y(r.y), X(r.width), Y(r.height)); }

private:
    int baseX_ = 1;
    int baseY_ = 1;
};

} // namespace kvoplatform
