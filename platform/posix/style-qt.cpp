// The layer's look: the desktop's own style, with the few parts that some palettes
// leave unreadable drawn from the palette with enough contrast. A dark or
// high-contrast desktop theme then shows every check box, bar and label.
#include "ui-qt.h"

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QProxyStyle>
#include <QPushButton>
#include <QStyleOption>

#include <algorithm>
#include <cmath>

namespace lw::ui {

namespace {

// The least contrast a control's outline or a disabled label keeps against what
// lies behind it: the usual bar for parts of a control that must be seen.
constexpr double kMinContrast = 3.0;
// A disabled label, as dim as a classic desktop's grey text on a button face and no dimmer.
constexpr double kDisabledTextContrast = 4.5;

// fg over bg in the proportion t (0: bg, 1: fg).
QColor Mix(const QColor& fg, const QColor& bg, double t) {
    auto at = [t](int a, int b) { return static_cast<int>(std::lround(a * t + b * (1 - t))); };
    return QColor(at(fg.red(), bg.red()), at(fg.green(), bg.green()), at(fg.blue(), bg.blue()));
}

// The lightest blend of fg into bg that stands out from bg; fg itself when none does.
QColor Contrasting(const QColor& fg, const QColor& bg, double minimum = kMinContrast) {
    for (double t = 0.4; t < 1.0; t += 0.05) {
        QColor c = Mix(fg, bg, t);
        if (ContrastRatio(c, bg) >= minimum)
            return c;
    }
    return fg;
}

class LayerStyle : public QProxyStyle {
public:
    explicit LayerStyle(const QString& base) : QProxyStyle(base) {}

    void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                       const QWidget* widget) const override {
        if (element == PE_IndicatorItemViewItemCheck || element == PE_IndicatorCheckBox) {
            DrawCheck(option, painter);
            return;
        }
        QProxyStyle::drawPrimitive(element, option, painter, widget);
        const bool focusedField = element == PE_FrameLineEdit && (option->state & State_HasFocus);
        if ((element == PE_FrameLineEdit || element == PE_Frame) && !focusedField) {
            // A field's or a list's edge, which some palettes draw hardly darker than
            // the window around it; a focused field keeps the style's focus outline.
            const QPalette& pal = option->palette;
            painter->save();
            painter->setRenderHint(QPainter::Antialiasing, false);
            painter->setPen(
                Contrasting(pal.color(QPalette::WindowText), pal.color(QPalette::Window)));
            painter->setBrush(Qt::NoBrush);
            painter->drawRect(option->rect.adjusted(0, 0, -1, -1));
            painter->restore();
        }
    }

    void drawControl(ControlElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget) const override {
        if (element == CE_ProgressBarGroove) {
            // The empty bar: a field with an outline that shows against the window.
            const QPalette& pal = option->palette;
            QRect r = option->rect.adjusted(0, 0, -1, -1);
            painter->save();
            painter->setPen(
                Contrasting(pal.color(QPalette::WindowText), pal.color(QPalette::Window)));
            painter->setBrush(pal.base());
            painter->drawRect(r);
            painter->restore();
            return;
        }
        if (element == CE_ProgressBarContents) {
            // The part done, in the highlight colour where it stands out from the empty part.
            const auto* bar = qstyleoption_cast<const QStyleOptionProgressBar*>(option);
            if (!bar)
                return;
            const QPalette& pal = option->palette;
            QColor fill = pal.color(QPalette::Highlight);
            if (ContrastRatio(fill, pal.color(QPalette::Base)) < kMinContrast)
                fill = pal.color(QPalette::Text);
            QRect inner = option->rect.adjusted(2, 2, -2, -2);
            const double span = double(bar->maximum) - bar->minimum;
            const double done = span > 0 ? (bar->progress - bar->minimum) / span : 0;
            int w = static_cast<int>(inner.width() * std::clamp(done, 0.0, 1.0));
            if (w > 0)
                painter->fillRect(QRect(inner.left(), inner.top(), w, inner.height()), fill);
            return;
        }
        if (element == CE_ProgressBarLabel)
            return; // the page's bar shows no text
        if (element == CE_PushButtonLabel && !(option->state & State_Enabled)) {
            // Some palettes give a disabled label hardly any contrast: keep it readable.
            if (const auto* button = qstyleoption_cast<const QStyleOptionButton*>(option)) {
                QStyleOptionButton copy = *button;
                const QColor bg = copy.palette.color(QPalette::Disabled, QPalette::Button);
                const QColor fg = copy.palette.color(QPalette::Disabled, QPalette::ButtonText);
                if (ContrastRatio(fg, bg) < kDisabledTextContrast)
                    copy.palette.setColor(
                        QPalette::Disabled, QPalette::ButtonText,
                        Contrasting(copy.palette.color(QPalette::Active, QPalette::ButtonText), bg,
                                    kDisabledTextContrast));
                QProxyStyle::drawControl(element, &copy, painter, widget);
                return;
            }
        }
        QProxyStyle::drawControl(element, option, painter, widget);
    }

private:
    static void DrawCheck(const QStyleOption* option, QPainter* painter) {
        const QPalette& pal = option->palette;
        const int side = std::min(option->rect.width(), option->rect.height());
        QRectF box(0, 0, side - 1, side - 1);
        box.moveCenter(QRectF(option->rect).center());
        const QColor base = pal.color(QPalette::Base);
        const QColor text = pal.color(QPalette::Text);
        painter->save();
        painter->setRenderHint(QPainter::Antialiasing, false);
        // With a margin over the bar: the row behind the box may be tinted a little off
        // Base (the focused view's current row, for one).
        painter->setPen(QPen(Contrasting(text, base, kMinContrast + 1.0), 1));
        painter->setBrush((option->state & State_Sunken) ? Mix(text, base, 0.2) : base);
        painter->drawRect(box.adjusted(0.5, 0.5, -0.5, -0.5));
        painter->setRenderHint(QPainter::Antialiasing, true);
        const QRectF in = box.adjusted(side * 0.2, side * 0.2, -side * 0.2, -side * 0.2);
        if (option->state & State_On) {
            QPainterPath tick;
            tick.moveTo(in.left(), in.center().y());
            tick.lineTo(in.left() + in.width() * 0.4, in.bottom());
            tick.lineTo(in.right(), in.top());
            painter->setPen(
                QPen(text, std::max(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
            painter->setBrush(Qt::NoBrush);
            painter->drawPath(tick);
        } else if (option->state & State_NoChange) {
            painter->fillRect(
                QRectF(in.left(), in.center().y() - side / 12.0, in.width(), side / 6.0), text);
        }
        painter->restore();
    }
};

} // namespace

double ContrastRatio(const QColor& a, const QColor& b) {
    auto channel = [](double c) {
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    auto luminance = [&](const QColor& c) {
        return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) +
               0.0722 * channel(c.blueF());
    };
    double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

void UseLayerStyle() {
    if (dynamic_cast<LayerStyle*>(QApplication::style()))
        return;
    // A fresh instance of the desktop's style underneath: the application deletes
    // the style it replaces.
    QApplication::setStyle(new LayerStyle(QApplication::style()->name()));
}

int ButtonPadding(const QWidget* button) {
    // The frame and the style's margin, as a button sized to its label gets, and
    // two pixels of air: with the style's bare minimum a label looks jammed in.
    const QStyle* s = button->style();
    return s->pixelMetric(QStyle::PM_ButtonMargin, nullptr, button) / 2 +
           s->pixelMetric(QStyle::PM_DefaultFrameWidth, nullptr, button) + 2;
}

void FitButtonLabel(QPushButton* button, const QFont& font) {
    // The template's width stays; a label a wide font would push against the edges
    // is set a little narrower instead, as far as it stays easy to read.
    const int room = button->width() - 2 * ButtonPadding(button);
    const QString text = button->text().remove(QLatin1Char('&'));
    QFont f = font;
    f.setStretch(QFont::AnyStretch);
    for (int stretch = 98; QFontMetrics(f).horizontalAdvance(text) > room && stretch >= 82;
         stretch -= 2)
        f.setStretch(stretch);
    if (f != button->font())
        button->setFont(f);
}

} // namespace lw::ui
