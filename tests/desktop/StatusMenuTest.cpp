// The status-bar item and its menu on the desktop backend (Qt's offscreen platform).
#include <QAction>
#include <QMessageBox>
#include <QTimer>

#include "agent/AppDelegate.h"
#include "platform/desktop/DesktopStatusItem.h"
#include "platform/desktop/DesktopViews.h"
#include "proxy/ProxyWindowController.h"
#include "tests/desktop/DesktopFixture.h"
#include "tests/support/TestSupport.h"

namespace gantrel {
namespace {

// Records what it is asked to open instead of starting other programs.
class RecordingWorkspace final : public platform::Workspace {
  public:
    bool openFile(const std::string& path) override {
        opened.push_back(path);
        return true;
    }
    bool openURL(const std::string&) override { return true; }
    bool launchApplication(const std::string&, const std::vector<std::string>&,
                           const platform::Environment&) override {
        return true;
    }
    std::vector<std::string> opened;
};

class StatusMenu : public test::DesktopTest {
  protected:
    void SetUp() override {
        DesktopTest::SetUp();
        auto workspace = std::make_unique<RecordingWorkspace>();
        workspace_ = workspace.get();
        platform::backend().workspace = std::move(workspace);
        delegate_ = std::make_unique<AppDelegate>();
    }
    void TearDown() override {
        delegate_.reset();
        DesktopTest::TearDown();
    }

    platform::QtStatusItemView* item() const {
        return dynamic_cast<platform::QtStatusItemView*>(delegate_->statusItem().get());
    }
    QAction* action(const char* title) const {
        for (QAction* action : item()->menu()->actions())
            if (action->text() == title) return action;
        return nullptr;
    }

    RecordingWorkspace* workspace_ = nullptr;
    std::unique_ptr<AppDelegate> delegate_;
};

}  // namespace

TEST_F(StatusMenu, StartByHandShowsTheItemWithItsFourEntriesAndTheWindow) {
    platform::setBecameActiveHandler([this] { delegate_->applicationWillBecomeActive(); });
    platform::applicationBecameActive();
    ASSERT_TRUE(waitFor([this] { return delegate_->launchedByUser(); }));
    platform::setBecameActiveHandler(nullptr);

    ASSERT_TRUE(item());
    EXPECT_TRUE(item()->isShown());
    EXPECT_FALSE(item()->trayIcon()->icon().isNull()) << "the StatusIcon image";
    QStringList titles;
    for (QAction* entry : item()->menu()->actions()) titles << entry->text();
    EXPECT_EQ(titles, QStringList({"Proxy Settings", "Open Log", "About", "Exit"}));
    EXPECT_TRUE(waitFor([] { return visibleWindow<QWidget>("ProxyWindow") != nullptr; }));
}

TEST_F(StatusMenu, AddingTheItemTwiceLeavesOne) {
    delegate_->addStatusBarItem();
    QPointer<QSystemTrayIcon> first = item()->trayIcon();
    delegate_->addStatusBarItem();
    EXPECT_TRUE(item()->isShown());
    EXPECT_NE(item()->trayIcon(), first.data());
    EXPECT_TRUE(waitFor([&] { return first.isNull() || !first->isVisible(); }));
    delegate_->removeStatusBarItem();
    EXPECT_FALSE(delegate_->statusItem());
}

TEST_F(StatusMenu, EntriesOpenTheWindowTheLogAndTheAboutPanel) {
    delegate_->addStatusBarItem();

    action("Proxy Settings")->trigger();
    EXPECT_TRUE(waitFor([] { return visibleWindow<QWidget>("ProxyWindow") != nullptr; }));

    test::TempDir logs;
    ASSERT_TRUE(delegate_->redirectNSLog({logs / "OrvaneGantrel.log"}));
    action("Open Log")->trigger();
    EXPECT_TRUE(waitFor([this] { return !workspace_->opened.empty(); }));
    EXPECT_EQ(workspace_->opened, std::vector<std::string>{logs / "OrvaneGantrel.log"});

    // The About panel is modal: the test closes it once it is up.
    QString aboutText;
    QTimer closer;
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            aboutText = box->text();
            box->accept();
        }
    });
    closer.start(20);
    action("About")->trigger();
    EXPECT_TRUE(waitFor([&] { return !aboutText.isEmpty(); }));
    EXPECT_TRUE(aboutText.contains("Orvane Gantrel")) << aboutText.toStdString();
    EXPECT_TRUE(aboutText.contains("Version")) << aboutText.toStdString();
}

TEST_F(StatusMenu, ExitWithoutRequestsEndsTheApplication) {
    delegate_->addStatusBarItem();
    action("Exit")->trigger();
    platform::mainLoop().postAfter(std::chrono::seconds(5),
                                   [] { platform::mainLoop().terminate(7); });
    EXPECT_EQ(platform::mainLoop().run(), 0);
}

}  // namespace gantrel
