// The Start and Finish pages in a real wizard, and the shipped program's first page.
#include "pages/PageFinish.h"
#include "pages/PageStart.h"
#include "testsupport.h"
#include "wizardkit.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

#include <functional>

using namespace lwtest;

namespace {

// Names come out in the fixed order back, next, finish, cancel, joined by commas. With only Next
// and Cancel shown and enabled the result is "next,cancel"; a button that is shown but disabled is
// left out.
std::string Usable() {
    std::string s;
    for (const char* n : {"back", "next", "finish", "cancel"})
        if (!Button(n)->isHidden() && Button(n)->isEnabled())
            s += std::string(s.empty() ? "" : ",") + n;
    return s;
}

// Stands in for the Scripts page: Next only, as after a first registration.
class ScriptsStandIn : public CMFCPropertyPage {
public:
    ScriptsStandIn() : CMFCPropertyPage(110) {}
    // Runs on each activation, not just the first. In the Finish page test this call takes Back
    // and Finish away again when the wizard returns here, which gives "110:next,cancel".
    BOOL OnSetActive() override {
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
        return CMFCPropertyPage::OnSetActive();
    }
};

// Values are copied out of the widgets while the wizard runs, because the labels belong to its
// dialog; most checks then run on the copies once RunWizard has returned.
TEST(StartPage, TitleGrowsTo24PointsInTheDialogFontsFaceAndOnlyNextIsOffered) {
    CPageStart start;
    ScriptsStandIn other;
    CPropertySheet sheet;
    sheet.AddPage(&start);
    sheet.AddPage(&other);
    sheet.SetWizardMode();
    QFont title, version;
    QString titleText, instruction;
    std::string buttons;
    RunWizard(sheet, [&] {
        auto* label = WizardDialog()->findChild<QLabel*>("ctl1000");
        title = label->font();
        titleText = label->text();
        version = WizardDialog()->findChild<QLabel*>("ctl1005")->font();
        // Read before the page changes: further down the test enables Back by hand, and a later
        // reading could include it.
        buttons = Usable();
        // A second activation makes the same font again.
        sheet.PressButton(PSBTN_NEXT);
        Button("back")->setEnabled(true);
        sheet.PressButton(PSBTN_BACK);
        Settle();
        // Were the title enlarged from its current font on each activation, this second one would
        // push it past 24.
        EXPECT_EQ(label->font().pointSize(), 24);
        EXPECT_EQ(label->font().family(), QApplication::font().family());
        Button("cancel")->click();
    });
    EXPECT_EQ(buttons, "next,cancel");
    EXPECT_EQ(title.pointSize(), 24);
    EXPECT_EQ(title.family(), QApplication::font().family());
    EXPECT_EQ(title.weight(), QFont::Normal);
    EXPECT_EQ(version.family(), QApplication::font().family());
    EXPECT_EQ(titleText, QStringLiteral("Lumenwright Online Scripting Library"));
}

// Walks 110, 112, 110, 112 and notes the page number with its usable buttons at each stop. The
// first and third notes must match, so going back leaves no trace in the Finish page's buttons.
TEST(FinishPage, BackAndFinishOnlyBackReturnsAndNextComesBackTheSame) {
    ScriptsStandIn scripts;
    CPageFinish finish;
    CPropertySheet sheet;
    sheet.AddPage(&scripts);
    sheet.AddPage(&finish);
    sheet.SetWizardMode();
    std::vector<std::string> seen;
    INT_PTR r = RunWizard(sheet, [&] {
        Button("next")->click();
        Settle();
        seen.push_back(std::to_string(CurrentTemplate()) + ":" + Usable());
        Button("back")->click();
        Settle();
        seen.push_back(std::to_string(CurrentTemplate()) + ":" + Usable());
        Button("next")->click();
        Settle();
        seen.push_back(std::to_string(CurrentTemplate()) + ":" + Usable());
        Button("finish")->click();
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"112:back,finish,cancel", "110:next,cancel",
                                              "112:back,finish,cancel"}));
    // Tells an end through Finish from one through Cancel.
    EXPECT_EQ(r, ID_WIZFINISH);
}

TEST(FinishPage, ShowsTheFixedThreeParagraphs) {
    ScriptsStandIn scripts;
    CPageFinish finish;
    CPropertySheet sheet;
    sheet.AddPage(&scripts);
    sheet.AddPage(&finish);
    sheet.SetWizardMode();
    QString text;
    RunWizard(sheet, [&] {
        Button("next")->click();
        Settle();
        // The texts are joined with nothing between them, so the blank lines expected below must
        // come from the labels themselves, and the order in which the labels are found matters.
        for (QLabel* l : WizardDialog()->findChild<QWidget*>("page112")->findChildren<QLabel*>())
            text += l->text();
        Button("cancel")->click();
    });
    EXPECT_EQ(text,
              QStringLiteral("Installation is complete.\n\nRestart Lumenwright to see the "
                             "updated Script menu.\n\nUse the Lumenwright \"Script>Favorites\" "
                             "menu command to further customize the Script menu."));
}

// The shipped program's own code and version block, driven as a user would.
TEST(WholeProgram, StartPageShowsTheVersionLineAndCancelEndsNormallyLeavingNothing) {
    // Declared before the run and kept until the end, as its temporary folder is searched
    // afterwards.
    lwtest::UserHome home;
    lwtest::ProgramRun run = lwtest::RunDriver("", "page:107 dump click:cancel");
    const std::string& out = run.output;
    int status = run.status;
    // The leading bar and the closing newline pin the whole field: "version 1.4.1" would not
    // match.
    EXPECT_NE(out.find("|ctl1005=Lumenwright Scripts Installer version 1.4\n"), std::string::npos)
        << out;
    EXPECT_EQ(out.find("Version x.y"), std::string::npos);
    EXPECT_NE(out.find("exit|0"), std::string::npos) << out;
    EXPECT_EQ(status, 0);
    // Cancel on the Start page creates no temporary archive.
    for (const auto& entry : std::filesystem::directory_iterator(home.tmp()))
        EXPECT_EQ(entry.path().filename().string().rfind("LWScriptInstaller", 0), std::string::npos)
            << entry.path();
}

} // namespace
