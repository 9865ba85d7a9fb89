// The Start and Finish pages in a real wizard, and the shipped program's first page.
#include "pages/PageFinish.h"
#include "pages/PageStart.h"
#include "testsupport.h"

#include <QApplication>
#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <functional>
#include <sys/wait.h>

namespace {

QDialog* WizardDialog() {
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QLatin1String("wizard") && w->isVisible())
            return static_cast<QDialog*>(w);
    return nullptr;
}

QPushButton* Button(const char* name) { return WizardDialog()->findChild<QPushButton*>(name); }

std::string Usable() {
    std::string s;
    for (const char* n : {"back", "next", "finish", "cancel"})
        if (!Button(n)->isHidden() && Button(n)->isEnabled())
            s += std::string(s.empty() ? "" : ",") + n;
    return s;
}

void Settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

int CurrentTemplate() { return WizardDialog()->property("currentTemplate").toInt(); }

// Stands in for the Scripts page: Next only, as after a first registration.
class ScriptsStandIn : public CMFCPropertyPage {
public:
    ScriptsStandIn() : CMFCPropertyPage(110) {}
    BOOL OnSetActive() override {
        static_cast<CPropertySheet*>(GetParent())->SetWizardButtons(PSWIZB_NEXT);
        return CMFCPropertyPage::OnSetActive();
    }
};

INT_PTR RunSheet(CPropertySheet& sheet, std::function<void()> script) {
    QTimer timer;
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (!WizardDialog())
            return;
        timer.stop();
        Settle();
        script();
    });
    timer.start(5);
    return sheet.DoModal();
}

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
    RunSheet(sheet, [&] {
        auto* label = WizardDialog()->findChild<QLabel*>("ctl1000");
        title = label->font();
        titleText = label->text();
        version = WizardDialog()->findChild<QLabel*>("ctl1005")->font();
        buttons = Usable();
        // A second activation makes the same font again.
        sheet.PressButton(PSBTN_NEXT);
        Button("back")->setEnabled(true);
        sheet.PressButton(PSBTN_BACK);
        Settle();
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

TEST(FinishPage, BackAndFinishOnlyBackReturnsAndNextComesBackTheSame) {
    ScriptsStandIn scripts;
    CPageFinish finish;
    CPropertySheet sheet;
    sheet.AddPage(&scripts);
    sheet.AddPage(&finish);
    sheet.SetWizardMode();
    std::vector<std::string> seen;
    INT_PTR r = RunSheet(sheet, [&] {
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
    RunSheet(sheet, [&] {
        Button("next")->click();
        Settle();
        for (QLabel* l : WizardDialog()->findChild<QWidget*>("page112")->findChildren<QLabel*>())
            text += l->text();
        Button("cancel")->click();
    });
    EXPECT_EQ(text, QStringLiteral("Installation is complete.\n\nRestart Lumenwright to see the "
                                   "updated Script menu.\n\nUse the Lumenwright \"Script>Favorites\" "
                                   "menu command to further customize the Script menu."));
}

// The shipped program's own code and version block, driven as a user would.
std::string RunDriver(const std::string& steps, int* status) {
    std::string cmd = "QT_QPA_PLATFORM=offscreen " + (lwtest::BuildDir() / "driver/LWScriptInstaller").string() +
                      " " + steps + " 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string out;
    std::array<char, 4096> buf{};
    while (std::fgets(buf.data(), buf.size(), p))
        out += buf.data();
    int st = pclose(p);
    *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return out;
}

TEST(WholeProgram, StartPageShowsTheVersionLineAndCancelEndsNormallyLeavingNothing) {
    lwtest::UserHome home;
    int status = -1;
    std::string out = RunDriver("page:107 dump click:cancel", &status);
    EXPECT_NE(out.find("|ctl1005=Lumenwright Scripts Installer version 1.4\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Version x.y"), std::string::npos);
    EXPECT_NE(out.find("exit|0"), std::string::npos) << out;
    EXPECT_EQ(status, 0);
    // Cancel on the Start page creates no temporary archive.
    for (const auto& entry : std::filesystem::directory_iterator(home.tmp()))
        EXPECT_EQ(entry.path().filename().string().rfind("LWScriptInstaller", 0), std::string::npos)
            << entry.path();
}

} // namespace
