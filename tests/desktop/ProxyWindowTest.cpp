/*
 * Exercises the proxy settings window through its controller, using settings files in temporary
 * folders. SetUp points the resource prefix at a temporary install folder that holds a direct-type
 * default, and XDG_CONFIG_HOME at a temporary home where the written settings go. display() can
 * first write a settings document. It makes the controller once per test and shows it again on
 * each call, so several displays in one test reuse one controller. The tests compare the checked
 * radio buttons with the controller's use flags, click choices and buttons, and read back the
 * written JSON and its file mode.
 */
#include <sys/stat.h>

#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "platform/Resources.h"
#include "platform/desktop/DesktopViews.h"
#include "proxy/ProxyWindowController.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/TestSupport.h"
#include "transport/Helper.h"

namespace gantrel {
namespace {

using Choice = platform::ProxySettingsView::Choice;
using Field = platform::ProxySettingsView::Field;
using platform::ProxySettingsDialog;

// The settings window on a settings file in a home folder of the test's own.
class ProxyWindow : public test::DesktopTest {
  protected:
    // The base SetUp installs the backend first. The prefix then sends resource lookups to
    // install_, where the default file is written.
    void SetUp() override {
        DesktopTest::SetUp();
        platform::resources::setPrefixForTesting(install_.path());
        test::writeFile(install_ / "share/orvane-gantrel/proxy.json", R"({"type":"direct"})");
    }
    // The prefix override is cleared before the backend goes, so a later test does not inherit
    // this folder.
    void TearDown() override {
        platform::resources::setPrefixForTesting("");
        DesktopTest::TearDown();
    }

    // With nullopt the file on disk is left as it is, so the dialog reloads whatever an earlier
    // step wrote or kept.
    ProxySettingsDialog* display(const std::optional<std::string>& document) {
        if (document) test::writeFile(settingsPath_, *document);
        // The controller is made only on the first call; later calls display the same one.
        if (!controller_) controller_ = ProxyWindowController::proxyWindowController();
        controller_->display();
        auto* view = dynamic_cast<platform::QtProxySettingsView*>(controller_->window().get());
        return view ? view->dialog() : nullptr;
    }
    Json writtenSettings() const { return Json::parse(test::readFile(settingsPath_)); }
    // The order matches modelChoices. The choices test indexes both vectors by enum value, taking
    // Direct, System, Manual and PacURL to be 0 to 3.
    std::vector<bool> shownChoices(ProxySettingsDialog* dialog) const {
        std::vector<bool> shown;
        for (Choice c : {Choice::Direct, Choice::System, Choice::Manual, Choice::PacURL})
            shown.push_back(dialog->choiceButton(c)->isChecked());
        return shown;
    }
    std::vector<bool> modelChoices() const {
        return {controller_->useDirect(), controller_->useSystem(), controller_->useManual(),
                controller_->usePacURL()};
    }
    // A click on the choice's round mark: the button spans the window, and a click past
    // the end of a short title is no click on it.
    static void choose(ProxySettingsDialog* dialog, Choice choice) {
        QRadioButton* button = dialog->choiceButton(choice);
        // The point is 6 pixels in from the left and halfway down; on a button 20 pixels high that
        // is (6, 10).
        QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
    }
    // Select-all and Delete clear the entry through key events, so the typed text replaces the old
    // text rather than being added to it.
    static void replaceText(QLineEdit* edit, const char* text) {
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Delete);
        QTest::keyClicks(edit, text);
    }

    test::TempDir install_;
    test::TempDir home_;
    // Members are initialised in declaration order, so home_ must stay above config_ and
    // settingsPath_, which both read its path.
    test::ScopedEnv config_{"XDG_CONFIG_HOME", home_.path()};
    std::string settingsPath_ = home_ / "orvane-gantrel/proxy.json";
    std::shared_ptr<ProxyWindowController> controller_;
};

// A manual file that also carries a pacurl, so a test can check that a value of another type is
// not shown.
const char* const kManual =
    R"({"type":"manual","pacurl":"file:///old.pac","manual":{"hostname":"proxy.lan",
        "port":"3128","username":"alice","password":"pw","bypass":"a.lan, b.lan"}})";

TEST_F(ProxyWindow, ManualFileShowsTheManualChoiceAndItsValues) {
    ProxySettingsDialog* dialog = display(kManual);
    ASSERT_TRUE(dialog);
    EXPECT_TRUE(dialog->isVisible());
    EXPECT_EQ(dialog->windowTitle(), "Proxy Settings");
    EXPECT_EQ(shownChoices(dialog), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(modelChoices(), (std::vector<bool>{false, false, true, false}));
    EXPECT_EQ(dialog->field(Field::Hostname)->text(), "proxy.lan");
    EXPECT_EQ(dialog->field(Field::Port)->text(), "3128");
    EXPECT_EQ(dialog->field(Field::Username)->text(), "alice");
    EXPECT_EQ(dialog->field(Field::Password)->text(), "pw");
    EXPECT_EQ(dialog->field(Field::Password)->echoMode(), QLineEdit::Password);
    EXPECT_EQ(dialog->field(Field::Bypasses)->text(), "a.lan, b.lan");
    EXPECT_EQ(dialog->field(Field::PacURL)->text(), "") << "read only for its own type";
}

TEST_F(ProxyWindow, ChoicesStayExclusiveAndOkWritesTheFile) {
    ProxySettingsDialog* dialog = display(kManual);
    ASSERT_TRUE(dialog);
    replaceText(dialog->field(Field::Port), "8080");  // while the manual proxy is chosen
    // PacURL is clicked twice: a click on the button already checked must leave it the only one
    // checked.
    for (Choice c : {Choice::System, Choice::Direct, Choice::PacURL, Choice::PacURL}) {
        choose(dialog, c);
        std::vector<bool> expected(4, false);
        expected[static_cast<size_t>(c)] = true;
        EXPECT_EQ(shownChoices(dialog), expected);
        EXPECT_EQ(modelChoices(), expected);
    }
    replaceText(dialog->field(Field::PacURL), "http://127.0.0.1:8080/proxy.pac");
    QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);

    EXPECT_FALSE(dialog->isVisible());
    // The manual block is still written under the pacurl type, and its port keeps the edit made
    // while Manual was chosen.
    EXPECT_EQ(writtenSettings(), (Json{{"type", "pacurl"},
                                       {"pacurl", "http://127.0.0.1:8080/proxy.pac"},
                                       {"manual",
                                        {{"hostname", "proxy.lan"},
                                         {"port", "8080"},
                                         {"username", "alice"},
                                         {"password", "pw"},
                                         {"bypass", "a.lan, b.lan"}}}}));
    // The file carries the proxy password and must be readable and writable by its owner only.
    struct stat info {};
    ASSERT_EQ(::stat(settingsPath_.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(ProxyWindow, OnlyTheChosenWaysEntriesCanBeEdited) {
    ProxySettingsDialog* dialog = display(R"({"type":"direct"})");
    ASSERT_TRUE(dialog);
    const Field manualFields[] = {Field::Hostname, Field::Port, Field::Username, Field::Password,
                                  Field::Bypasses};
    // The choice in force, shown by the file or clicked, one after the other.
    for (Choice c : {Choice::Direct, Choice::Manual, Choice::Direct, Choice::System, Choice::PacURL,
                     Choice::Manual}) {
        // A choice the file already shows is not clicked again, so the first Direct round checks
        // the state as loaded.
        if (!dialog->choiceButton(c)->isChecked()) choose(dialog, c);
        const int which = static_cast<int>(c);
        for (Field f : manualFields)
            EXPECT_EQ(dialog->field(f)->isEnabled(), c == Choice::Manual)
                << "choice " << which << ", field " << static_cast<int>(f);
        EXPECT_EQ(dialog->field(Field::PacURL)->isEnabled(), c == Choice::PacURL)
            << "choice " << which;
    }
    // Typing into the direct choice's greyed host entry changes nothing.
    choose(dialog, Choice::Direct);
    // The entry is disabled under Direct, as checked above, so these keys leave its text empty.
    QTest::keyClicks(dialog->field(Field::Hostname), "typed.lan");
    EXPECT_EQ(dialog->field(Field::Hostname)->text(), "");
}

TEST_F(ProxyWindow, CancelKeepsTheFileButEditsSurviveAReloadOfAnotherType) {
    const std::string direct =
        R"({"type":"direct","pacurl":"","manual":{"hostname":"","port":"","username":"",)"
        R"("password":"","bypass":""}})";
    ProxySettingsDialog* dialog = display(direct);
    ASSERT_TRUE(dialog);
    choose(dialog, Choice::Manual);
    QTest::keyClicks(dialog->field(Field::Hostname), "edited.lan");
    QTest::keyClick(dialog, Qt::Key_Escape);  // the same as Cancel
    EXPECT_FALSE(dialog->isVisible());
    // Cancel, reached here with Escape, leaves the file exactly as it was written.
    EXPECT_EQ(test::readFile(settingsPath_), direct);

    // The file is reloaded and Direct is shown again, while the host entry still holds the
    // cancelled edit.
    dialog = display(std::nullopt);
    EXPECT_EQ(shownChoices(dialog), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(dialog->field(Field::Hostname)->text(), "edited.lan");
    QTest::mouseClick(dialog->findChild<QPushButton*>("cancel"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    EXPECT_EQ(test::readFile(settingsPath_), direct);

    dialog = display(std::nullopt);
    // OK now writes that edit to disk under the direct type.
    QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);
    EXPECT_EQ(writtenSettings()["type"], "direct");
    EXPECT_EQ(writtenSettings()["manual"]["hostname"], "edited.lan");
}

// An unknown type falls back to Direct, both on screen and in what OK writes.
TEST_F(ProxyWindow, UnknownTypeShowsDirectAndOkWritesDirect) {
    ProxySettingsDialog* dialog = display(R"({"type":"socks"})");
    ASSERT_TRUE(dialog);
    EXPECT_EQ(shownChoices(dialog), (std::vector<bool>{true, false, false, false}));
    QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);
    EXPECT_EQ(writtenSettings()["type"], "direct");
}

TEST_F(ProxyWindow, WithoutAnySettingsFileShowsDirectAndWritesNothing) {
    // This prefix has no files under it, and no user file has been written, so the controller
    // finds no settings path.
    platform::resources::setPrefixForTesting(home_ / "no-install");
    ProxySettingsDialog* dialog = display(std::nullopt);
    ASSERT_TRUE(dialog);
    EXPECT_FALSE(controller_->proxyConfigFilePath());
    EXPECT_EQ(shownChoices(dialog), (std::vector<bool>{true, false, false, false}));
    EXPECT_EQ(dialog->field(Field::Hostname)->text(), "");
    // With no path, OK still hides the dialog but creates no file in the home folder.
    QTest::mouseClick(dialog->findChild<QPushButton*>("ok"), Qt::LeftButton);
    EXPECT_FALSE(dialog->isVisible());
    struct stat info {};
    EXPECT_NE(::stat(settingsPath_.c_str(), &info), 0);
}

}  // namespace
}  // namespace gantrel
