// The status-bar item and its menu on the desktop backend (Qt's offscreen platform).
#include <QAction>
#include <QFontMetrics>
#include <QImage>
#include <QMessageBox>
#include <QTimer>
#include <cmath>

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
    // Only records the path and reports success, so the test can check which file the Open Log
    // entry asked for.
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

// Each test gets a delegate built on top of a recording workspace and the desktop fixture.
class StatusMenu : public test::DesktopTest {
  protected:
    void SetUp() override {
        DesktopTest::SetUp();
        // The raw pointer is kept before ownership moves into the backend. It stays valid while
        // the backend holds the workspace.
        auto workspace = std::make_unique<RecordingWorkspace>();
        workspace_ = workspace.get();
        platform::backend().workspace = std::move(workspace);
        // Made after the workspace swap, so anything the delegate opens reaches the recording
        // workspace.
        delegate_ = std::make_unique<AppDelegate>();
    }
    void TearDown() override {
        // The delegate and its tray item go before the fixture tears down the backend they were
        // built on.
        delegate_.reset();
        DesktopTest::TearDown();
    }

    // Null when there is no status item, or when it is not the Qt view.
    platform::QtStatusItemView* item() const {
        return dynamic_cast<platform::QtStatusItemView*>(delegate_->statusItem().get());
    }
    // Matches the exact menu text; null for an unknown title, so a renamed entry fails the test at
    // the call.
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
    // The handler captures this, so it is cleared again once the launch has been seen.
    platform::setBecameActiveHandler([this] { delegate_->applicationWillBecomeActive(); });
    platform::applicationBecameActive();
    // The launch is handled asynchronously, so the test waits for the delegate to count it as
    // started by the user.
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

// Relative luminance of an sRGB colour, and the contrast ratio of two of them.
double luminance(double r, double g, double b) {
    // Maps an 8-bit channel to linear light. For example, 0x20 (32) gives about 0.0145.
    auto linear = [](double c) {
        c /= 255.0;
        return c <= 0.03928 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}
double contrast(double a, double b) {
    // Always at least 1. The 0.05 keeps black from dividing by zero.
    return (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05);
}

TEST_F(StatusMenu, TheIconStandsOutOnDarkAndOnLightPanels) {
    delegate_->addStatusBarItem();
    const QIcon icon = item()->trayIcon()->icon();
    // Trays on Linux do not recolour a mask: the image is drawn as it is.
    EXPECT_FALSE(icon.isMask());
    const QImage image = icon.pixmap(22, 22).toImage().convertToFormat(QImage::Format_ARGB32);
    ASSERT_FALSE(image.isNull());
    // At tray size, a good part of the icon must differ clearly from each panel colour.
    for (const QColor panel : {QColor(0x20, 0x20, 0x20), QColor(0xf0, 0xf0, 0xf0)}) {
        // The dark panel comes out near 0.0144 and the light one near 0.871. A pixel therefore
        // counts on dark at luminance 0.143 or more, and on light at 0.257 or less.
        const double panelLuminance = luminance(panel.red(), panel.green(), panel.blue());
        int standingOut = 0;
        for (int y = 0; y < image.height(); ++y) {
            for (int x = 0; x < image.width(); ++x) {
                const QColor pixel = image.pixelColor(x, y);
                const double a = pixel.alphaF();
                // Blends the pixel over the panel by its alpha. A fully transparent pixel takes
                // the panel's colour, gets contrast 1, and never counts.
                auto on = [a](int c, int under) { return c * a + under * (1 - a); };
                const double l =
                    luminance(on(pixel.red(), panel.red()), on(pixel.green(), panel.green()),
                              on(pixel.blue(), panel.blue()));
                if (contrast(l, panelLuminance) >= 3.0) ++standingOut;
            }
        }
        // For a 22 by 22 image (484 pixels), at least 121 pixels must reach contrast 3.
        EXPECT_GE(standingOut * 4, image.width() * image.height())
            << "a quarter of the icon stands out on the panel " << panel.name().toStdString();
    }
}

TEST_F(StatusMenu, AddingTheItemTwiceLeavesOne) {
    delegate_->addStatusBarItem();
    // QPointer turns null once the old tray icon is deleted, so the check below reads no freed
    // object.
    QPointer<QSystemTrayIcon> first = item()->trayIcon();
    delegate_->addStatusBarItem();
    EXPECT_TRUE(item()->isShown());
    EXPECT_NE(item()->trayIcon(), first.data());
    // The old icon has to be either deleted or hidden. The wait allows for that happening on a
    // later turn of the loop.
    EXPECT_TRUE(waitFor([&] { return first.isNull() || !first->isVisible(); }));
    delegate_->removeStatusBarItem();
    EXPECT_FALSE(delegate_->statusItem());
}

TEST_F(StatusMenu, EntriesOpenTheWindowTheLogAndTheAboutPanel) {
    delegate_->addStatusBarItem();

    action("Proxy Settings")->trigger();
    EXPECT_TRUE(waitFor([] { return visibleWindow<QWidget>("ProxyWindow") != nullptr; }));

    test::TempDir logs;
    // The log path is needed before Open Log, which opens that file through the workspace.
    ASSERT_TRUE(delegate_->redirectNSLog({logs / "OrvaneGantrel.log"}));
    action("Open Log")->trigger();
    EXPECT_TRUE(waitFor([this] { return !workspace_->opened.empty(); }));
    EXPECT_EQ(workspace_->opened, std::vector<std::string>{logs / "OrvaneGantrel.log"});

    // The About panel is modal: the test closes it once it is up.
    QString aboutText;
    QString aboutTitle;
    int aboutWidth = 0;
    int titleWidth = 0;
    bool aboutIconShown = false;
    QTimer closer;
    // The About box is modal, so the timer runs inside its loop. It reads the box and then accepts
    // it, which lets trigger() return.
    QObject::connect(&closer, &QTimer::timeout, [&] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            aboutText = box->text();
            aboutTitle = box->windowTitle();
            aboutWidth = box->width();
            aboutIconShown = !box->iconPixmap().isNull() && !box->windowIcon().isNull();
            QFont bold = box->font();
            bold.setBold(true);
            // The title bar shows the title in bold, so it is measured in a bold version of the
            // box's font.
            titleWidth = QFontMetrics(bold).horizontalAdvance(aboutTitle);
            box->accept();
        }
    });
    closer.start(20);
    action("About")->trigger();
    EXPECT_TRUE(waitFor([&] { return !aboutText.isEmpty(); }));
    EXPECT_TRUE(aboutText.contains("Orvane Gantrel")) << aboutText.toStdString();
    EXPECT_TRUE(aboutText.contains("Version")) << aboutText.toStdString();
    // The window manager puts the title beside its icon and three buttons (some 130
    // pixels) and cuts what does not fit.
    EXPECT_EQ(aboutTitle, "About Orvane Gantrel");
    EXPECT_GE(aboutWidth, titleWidth + 130) << "title " << titleWidth << " px";
    EXPECT_TRUE(aboutIconShown) << "the application's icon, in the panel and its title bar";
    EXPECT_FALSE(QApplication::windowIcon().isNull());
}

TEST_F(StatusMenu, ExitWithoutRequestsEndsTheApplication) {
    delegate_->addStatusBarItem();
    action("Exit")->trigger();
    // A backstop: if Exit fails to end the loop, run() returns 7 after 5 seconds instead of
    // hanging, and the check below fails.
    platform::mainLoop().postAfter(std::chrono::seconds(5),
                                   [] { platform::mainLoop().terminate(7); });
    // Exit ends the loop with status 0.
    EXPECT_EQ(platform::mainLoop().run(), 0);
}

}  // namespace gantrel
