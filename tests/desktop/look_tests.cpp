// What a person sees of each page, at whatever scale the suite runs (ctest runs it
// at 100% and at 200%): nothing clipped, nothing outside its page, the buttons in
// a row below the pages, and a progress bar that fills from the left.
#include "pages/PageFinish.h"
#include "pages/PageStart.h"
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using lwtest::Button;
using lwtest::CurrentTemplate;
using lwtest::WizardDialog;

// A page on its real template that does nothing but let the wizard on.
class PlainPage : public CMFCPropertyPage {
public:
    explicit PlainPage(UINT id) : CMFCPropertyPage(id) {}
    BOOL OnSetActive() override {
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_BACK | PSWIZB_NEXT);
        return CMFCPropertyPage::OnSetActive();
    }
};

// Pixels a push button's label keeps from each of its edges: its frame line and a
// few clear pixels. With fewer, a label looks jammed against the frame.
constexpr int kLabelRoom = 5;

// Every fault a person would see on the current page, one line each.
std::vector<std::string> Faults() {
    std::vector<std::string> faults;
    const int id = CurrentTemplate();
    QWidget* page = WizardDialog()->findChild<QWidget*>(QStringLiteral("page%1").arg(id));
    auto where = [&](QWidget* w) {
        QString text = w->property("text").toString().left(30);
        return std::to_string(id) + " " + w->objectName().toStdString() + " \"" +
               text.toStdString() + "\": ";
    };
    const QRect pageRect = page->rect();
    for (QWidget* w : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
        if (!w->isVisible())
            continue;
        if (!pageRect.contains(w->geometry()))
            faults.push_back(where(w) + "reaches outside its page");
        if (auto* label = qobject_cast<QLabel*>(w)) {
            // A wrapped text needs this much height at the label's width.
            if (label->heightForWidth(label->width()) > label->height())
                faults.push_back(where(w) + "text cut off at the bottom");
            // A paragraph keeps half a line clear of any control below it.
            const int textBottom = label->y() + label->heightForWidth(label->width());
            for (QWidget* below : page->findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
                const QRect b = below->geometry();
                if (below == w || !below->isVisible() || b.top() < label->y() ||
                    b.right() < label->x() || b.left() > label->geometry().right())
                    continue;
                if (b.top() - textBottom < label->fontMetrics().height() / 2)
                    faults.push_back(where(w) + "text crowds " + below->objectName().toStdString() +
                                     " below it");
            }
        } else if (auto* button = qobject_cast<QPushButton*>(w)) {
            // The label keeps clear of the button's edges: a frame line and some air.
            int need = button->fontMetrics().horizontalAdvance(button->text()) + 2 * kLabelRoom;
            if (need > button->width())
                faults.push_back(where(w) + "text touches the button's edges");
            if (button->fontMetrics().height() > button->height() - 2)
                faults.push_back(where(w) + "text taller than the button");
        } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
            if (edit->height() < edit->minimumSizeHint().height())
                faults.push_back(where(w) + "lower than a line of text");
        }
    }
    // The sheet's buttons: below the page, inside the window, in one row, apart.
    const QRect pageInDialog(page->mapTo(WizardDialog(), QPoint(0, 0)), page->size());
    std::vector<QPushButton*> row;
    for (const char* n : {"back", "next", "cancel"})
        row.push_back(Button(n));
    for (QPushButton* b : row) {
        if (!WizardDialog()->rect().contains(b->geometry()))
            faults.push_back(where(b) + "outside the window");
        if (b->geometry().top() < pageInDialog.bottom())
            faults.push_back(where(b) + "over the page");
        if (b->fontMetrics().horizontalAdvance(b->text().remove(QLatin1Char('&'))) > b->width() - 4)
            faults.push_back(where(b) + "text wider than the button");
        if (b->geometry().top() != row.front()->geometry().top())
            faults.push_back(where(b) + "out of the row");
    }
    for (std::size_t i = 1; i < row.size(); ++i)
        if (row[i - 1]->geometry().intersects(row[i]->geometry()))
            faults.push_back(where(row[i]) + "overlaps its neighbour");
    if (Button("finish")->geometry() != Button("next")->geometry())
        faults.push_back(where(Button("finish")) + "not where Next is");
    return faults;
}

TEST(Look, NothingClippedOrMisplacedOnAnyPage) {
    CPageStart start;
    PlainPage download(108), folder(109), scripts(110);
    CPageFinish finish;
    CPropertySheet sheet;
    for (CPropertyPage* p :
         std::initializer_list<CPropertyPage*>{&start, &download, &folder, &scripts, &finish})
        sheet.AddPage(p);
    sheet.SetWizardMode();
    std::vector<std::string> faults;
    std::vector<int> seen;
    lwtest::RunWizard(sheet, [&] {
        for (int i = 0; i < 5; ++i) {
            lwtest::Settle();
            seen.push_back(CurrentTemplate());
            for (const std::string& f : Faults())
                faults.push_back(f);
            sheet.PressButton(PSBTN_NEXT);
        }
        Button("cancel")->click();
    });
    EXPECT_EQ(seen, (std::vector<int>{107, 108, 109, 110, 112}));
    for (const std::string& f : faults)
        ADD_FAILURE() << f;
}

TEST(Look, TheProgressBarFillsFromTheLeft) {
    PlainPage download(108);
    CPropertySheet sheet;
    sheet.AddPage(&download);
    sheet.SetWizardMode();
    QImage empty, half;
    lwtest::RunWizard(sheet, [&] {
        CWnd* bar = download.GetDlgItem(1001);
        QWidget* widget = WizardDialog()->findChild<QWidget*>(QStringLiteral("ctl1001"));
        bar->SendMessage(PBM_SETRANGE32, 0, 1000);
        bar->SendMessage(PBM_SETPOS, 0);
        QTest::qWait(100); // the bar repaints on its next frame
        empty = widget->grab().toImage();
        bar->SendMessage(PBM_SETPOS, 500);
        QTest::qWait(100);
        half = widget->grab().toImage();
        Button("cancel")->click();
    });
    ASSERT_FALSE(half.isNull());
    // Half way: the left half has changed along the middle line, the right half not.
    const int y = half.height() / 2;
    int changedLeft = 0, changedRight = 0;
    for (int x = half.width() / 8; x < half.width() * 3 / 8; ++x)
        changedLeft += half.pixel(x, y) != empty.pixel(x, y);
    for (int x = half.width() * 5 / 8; x < half.width() * 7 / 8; ++x)
        changedRight += half.pixel(x, y) != empty.pixel(x, y);
    EXPECT_GT(changedLeft, half.width() / 5) << "the left half does not show progress";
    EXPECT_EQ(changedRight, 0) << "the right half shows progress not yet made";
}

} // namespace
