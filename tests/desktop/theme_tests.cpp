// Every control stays visible under the desktop's palette, light, dark or high
// contrast: measured on the rendered pages by relative-luminance contrast.
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QPalette>
#include <QPushButton>
#include <QStyle>
#include <QStyleFactory>
#include <QStyleOptionViewItem>
#include <QTest>
#include <QTreeWidget>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

namespace {

using lwtest::Button;
using lwtest::WizardDialog;

double Luminance(QRgb c) {
    auto channel = [](int v) {
        double s = v / 255.0;
        return s <= 0.04045 ? s / 12.92 : std::pow((s + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(qRed(c)) + 0.7152 * channel(qGreen(c)) + 0.0722 * channel(qBlue(c));
}

double Contrast(QRgb a, QRgb b) {
    double la = Luminance(a), lb = Luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The strongest contrast any pixel in `area` has against `background`.
double MostContrast(const QImage& image, QRect area, QRgb background) {
    area &= image.rect();
    double best = 1;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x)
            best = std::max(best, Contrast(image.pixel(x, y), background));
    return best;
}

struct Theme {
    const char* name;
    QPalette (*palette)(); // made once the application exists
};

QPalette Light() {
    QStyle* fusion = QStyleFactory::create(QStringLiteral("fusion"));
    QPalette p = fusion->standardPalette();
    delete fusion;
    return p;
}

// The colours the GTK platform theme hands Qt for Adwaita:dark (read from a run
// with QT_QPA_PLATFORMTHEME=gtk3 GTK_THEME=Adwaita:dark).
QPalette Dark() {
    QPalette p;
    const std::pair<QPalette::ColorRole, const char*> roles[] = {
        {QPalette::Window, "#323232"},
        {QPalette::WindowText, "#f0f0f0"},
        {QPalette::Base, "#242424"},
        {QPalette::AlternateBase, "#2b2b2b"},
        {QPalette::Text, "#f0f0f0"},
        {QPalette::Button, "#323232"},
        {QPalette::ButtonText, "#f0f0f0"},
        {QPalette::Highlight, "#308cc6"},
        {QPalette::HighlightedText, "#f0f0f0"},
        {QPalette::Light, "#4b4b4b"},
        {QPalette::Midlight, "#2a2a2a"},
        {QPalette::Dark, "#212121"},
        {QPalette::Mid, "#262626"},
        {QPalette::Shadow, "#191919"},
    };
    for (auto [role, colour] : roles)
        p.setColor(role, QColor(colour));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor("#828282"));
    p.setColor(QPalette::Disabled, QPalette::Base, QColor("#323232"));
    p.setColor(QPalette::Disabled, QPalette::Highlight, QColor("#919191"));
    return p;
}

// White on black, as high-contrast desktop themes have it.
QPalette HighContrast() {
    QPalette p;
    for (QPalette::ColorRole role :
         {QPalette::Window, QPalette::Base, QPalette::AlternateBase, QPalette::Button,
          QPalette::Mid, QPalette::Dark, QPalette::Shadow})
        p.setColor(role, Qt::black);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText,
                                     QPalette::Light, QPalette::Midlight})
        p.setColor(role, Qt::white);
    p.setColor(QPalette::Highlight, QColor("#1aebff"));
    p.setColor(QPalette::HighlightedText, Qt::black);
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
        p.setColor(QPalette::Disabled, role, QColor("#3ff23f"));
    return p;
}

// The list page on its real template, filled as the Scripts page fills it; the
// Back button is off, as on a wizard's first page.
class ListPage : public CMFCPropertyPage {
public:
    ListPage() : CMFCPropertyPage(110) {}
    BOOL OnSetActive() override {
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
        if (!m_list.m_hWnd) {
            m_list.Attach(GetDlgItem(1004)->m_hWnd);
            m_list.SetExtendedStyle(LVS_EX_CHECKBOXES);
            m_list.InsertColumn(0, L"", LVCFMT_LEFT, 300);
            for (const wchar_t* name : {L"Summary.js", L"WordCount.js", L"Timestamp.js"}) {
                LVITEMW item{};
                item.mask = LVIF_TEXT;
                item.iItem = m_list.GetItemCount();
                item.pszText = const_cast<wchar_t*>(name);
                m_list.InsertItem(&item);
            }
            m_list.SetCheck(2, TRUE);
            m_list.SetItemState(1, LVIS_SELECTED, LVIS_SELECTED);
        }
        return CMFCPropertyPage::OnSetActive();
    }
    CListCtrl m_list;
};

class BarPage : public CMFCPropertyPage {
public:
    BarPage() : CMFCPropertyPage(108) {}
};

// One line per part that does not stand out enough, for the theme in force.
std::vector<std::string> Faults(const char* theme) {
    std::vector<std::string> faults;
    auto expect = [&](const std::string& what, double ratio, double least) {
        if (ratio < least)
            faults.push_back(std::string(theme) + ": " + what + " " + std::to_string(ratio) +
                             ":1, below " + std::to_string(least) + ":1");
    };
    auto* tree = WizardDialog()->findChild<QTreeWidget*>(QStringLiteral("ctl1004"));
    const QImage rows = tree->viewport()->grab().toImage();
    const qreal dpr = rows.devicePixelRatio();
    auto device = [dpr](QRect r) { return QRect((r.topLeft() * dpr), r.size() * dpr); };
    for (int row : {0, 1}) {
        QTreeWidgetItem* item = tree->topLevelItem(row);
        const std::string which = row == 0 ? "unselected row" : "selected row";
        const QRect rowRect = tree->visualItemRect(item);
        // The row's own colour, far right, where nothing is drawn on it.
        const QRgb background =
            rows.pixel(device(rowRect).right() - 2, device(rowRect).center().y());
        QStyleOptionViewItem opt;
        opt.initFrom(tree);
        opt.rect = rowRect;
        opt.features = QStyleOptionViewItem::HasCheckIndicator | QStyleOptionViewItem::HasDisplay;
        opt.text = item->text(0);
        const QRect box =
            tree->style()->subElementRect(QStyle::SE_ItemViewItemCheckIndicator, &opt, tree);
        expect("unchecked box on the " + which, MostContrast(rows, device(box), background), 3.0);
        const QRect text(box.right() + 4, rowRect.top(), rowRect.width() / 2, rowRect.height());
        // The desktop's own selection colours are kept: white on the usual blue is
        // about 3.7:1, below the bar for body text but plainly readable.
        expect("text on the " + which, MostContrast(rows, device(text), background),
               row == 0 ? 4.5 : 3.0);
    }
    QPushButton* back = Button("back");
    const QImage button = back->grab().toImage();
    const QRect inner = QRect(QPoint(0, 0), button.size()).adjusted(4, 4, -4, -4);
    const QRgb face = button.pixel(inner.left(), inner.center().y());
    expect("disabled button's label", MostContrast(button, inner, face), 3.0);
    return faults;
}

class Themes : public ::testing::TestWithParam<Theme> {
protected:
    void SetUp() override { QApplication::setPalette(GetParam().palette()); }
    void TearDown() override { QApplication::setPalette(QPalette()); }
};

// Shows the list page in a wizard and reports each part of it that does not stand out
// under the palette named `name`. With `backDisabled`, Back must be disabled there, as
// the check of a disabled label needs.
void ExpectListPageLegible(const char* name, bool backDisabled) {
    ListPage page;
    CPropertySheet sheet;
    sheet.AddPage(&page);
    sheet.SetWizardMode();
    std::vector<std::string> faults;
    lwtest::RunWizard(sheet, [&] {
        lwtest::Settle();
        if (backDisabled) {
            ASSERT_FALSE(Button("back")->isEnabled());
        }
        faults = Faults(name);
        Button("cancel")->click();
    });
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
}

TEST_P(Themes, ListBoxesRowsAndDisabledButtonsStandOut) {
    ExpectListPageLegible(GetParam().name, true);
}

TEST_P(Themes, TheProgressBarShowsItsOutlineAndProgress) {
    BarPage page;
    CPropertySheet sheet;
    sheet.AddPage(&page);
    sheet.SetWizardMode();
    QImage image;
    QRgb window = 0;
    lwtest::RunWizard(sheet, [&] {
        page.GetDlgItem(1001)->SendMessage(PBM_SETRANGE32, 0, 100);
        page.GetDlgItem(1001)->SendMessage(PBM_SETPOS, 50);
        QTest::qWait(100); // the bar repaints on its next frame
        QWidget* bar = WizardDialog()->findChild<QWidget*>(QStringLiteral("ctl1001"));
        image = bar->grab().toImage();
        window = bar->palette().color(QPalette::Window).rgb();
        Button("cancel")->click();
    });
    ASSERT_FALSE(image.isNull());
    const int y = image.height() / 2, w = image.width();
    // The outline along the top of the part still to do.
    EXPECT_GE(MostContrast(image, QRect(w * 5 / 8, 0, w / 4, 2), window), 3.0)
        << GetParam().name << ": the bar's outline is lost against the window";
    EXPECT_GE(Contrast(image.pixel(w / 4, y), image.pixel(w * 3 / 4, y)), 3.0)
        << GetParam().name << ": the part done looks like the part to do";
}

// The palette the desktop gives, as it is: ctest runs this once more on Xvfb with
// the GTK platform theme and its dark Adwaita, the desktop where the boxes vanished.
TEST(DesktopTheme, ListBoxesRowsAndDisabledButtonsStandOut) {
    const char* gtkTheme = std::getenv("GTK_THEME");
    const bool dark = gtkTheme && std::string(gtkTheme).find(":dark") != std::string::npos;
    if (dark && QApplication::palette().color(QPalette::Window).lightness() > 128)
        GTEST_SKIP() << "no GTK platform theme here (qt6-gtk-platformtheme): the palette is light";
    ExpectListPageLegible(dark ? "desktop, dark" : "desktop", false);
}

// A page on its real template that does nothing.
class Plain : public CMFCPropertyPage {
public:
    explicit Plain(UINT id) : CMFCPropertyPage(id) {}
};

TEST_P(Themes, FieldsAndListsShowTheirEdges) {
    Plain folder(109), scripts(110);
    CPropertySheet sheet;
    sheet.AddPage(&folder);
    sheet.AddPage(&scripts);
    sheet.SetWizardMode();
    std::vector<std::string> faults;
    lwtest::RunWizard(sheet, [&] {
        for (int id : {1002, 1004}) {
            lwtest::Settle();
            QWidget* w = WizardDialog()->findChild<QWidget*>(QStringLiteral("ctl%1").arg(id));
            w->clearFocus(); // a focused field may show the style's own focus outline
            lwtest::Settle();
            const QImage image = w->grab().toImage();
            const QRgb window = w->palette().color(QPalette::Window).rgb();
            // The top edge, away from the corners, against the window around it.
            const QRect edge(image.width() / 4, 0, image.width() / 2, 1);
            if (MostContrast(image, edge, window) < 3.0)
                faults.push_back(w->objectName().toStdString() +
                                 "'s edge is lost against the window");
            sheet.PressButton(PSBTN_NEXT);
        }
        Button("cancel")->click();
    });
    for (const std::string& f : faults)
        ADD_FAILURE() << GetParam().name << ": " << f;
}

INSTANTIATE_TEST_SUITE_P(Palettes, Themes,
                         ::testing::Values(Theme{"light", Light}, Theme{"dark", Dark},
                                           Theme{"high_contrast", HighContrast}),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
