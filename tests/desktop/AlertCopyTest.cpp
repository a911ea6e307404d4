// What an alert of the desktop backend shows (Qt's offscreen platform) can be selected with
// the keyboard and the mouse and copied, with Ctrl+C or the context menu, as plain text:
// a person compares a fingerprint or reports a host with it.
#include <QAbstractScrollArea>
#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <optional>

#include "agent/ApplianceTrust.h"
#include "tests/desktop/DesktopFixture.h"

namespace gantrel {
namespace {

using test::DesktopTest;

// Keys go where the person's keys go: to the widget that has the focus.
void press(Qt::Key key, Qt::KeyboardModifiers modifiers = Qt::NoModifier) {
    QWidget* focused = QApplication::focusWidget();
    ASSERT_TRUE(focused);
    QTest::keyClick(focused, key, modifiers);
}

// Where the text of that widget is drawn and takes the mouse.
QWidget* textSurface(QWidget* shown) {
    auto* area = qobject_cast<QAbstractScrollArea*>(shown);
    return area ? area->viewport() : shown;
}

void drag(QWidget* surface, QPoint from, QPoint to) {
    QTest::mousePress(surface, Qt::LeftButton, {}, from);
    QTest::mouseMove(surface, (from + to) / 2);
    QTest::mouseMove(surface, to);
    QTest::mouseRelease(surface, Qt::LeftButton, {}, to);
}

// The clipboard's text, and that it holds no markup for a rich editor to paste.
QString copied() {
    const QMimeData* data = QGuiApplication::clipboard()->mimeData();
    EXPECT_TRUE(data && !data->hasHtml()) << "the box's fonts go along with the text";
    return QGuiApplication::clipboard()->text();
}

// Opens the context menu of the text there and chooses its Copy item.
void copyFromTheContextMenu(QWidget* surface, QPoint at) {
    QContextMenuEvent event(QContextMenuEvent::Mouse, at, surface->mapToGlobal(at));
    QApplication::sendEvent(surface, &event);
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    ASSERT_TRUE(menu) << "no context menu";
    QAction* copy = nullptr;
    for (QAction* action : menu->actions())
        if (action->text().remove(QLatin1Char('&')).section(QLatin1Char('\t'), 0, 0) ==
            QLatin1String("Copy"))
            copy = action;  // "&Copy\tCtrl+C"
    EXPECT_TRUE(copy && copy->isEnabled()) << "no Copy in the context menu";
    if (copy && copy->isEnabled()) copy->trigger();
    menu->close();
}

TEST_F(DesktopTest, AQuestionsTextIsSelectedAndCopiedAsPlainTextAndReturnStillAnswersIt) {
    const std::string host = "copy.appliance.test";
    const std::string fingerprint =
        "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
    QClipboard* clipboard = QGuiApplication::clipboard();
    bool seen = false;
    bool answeredByReturn = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || !box->isVisible() || seen) return;
        // Keys reach a window once it is active, as the window manager makes a new one.
        if (!box->isActiveWindow()) {
            box->activateWindow();
            return;
        }
        seen = true;
        auto* message = box->findChild<QWidget*>(QStringLiteral("alertText"));
        auto* informative = box->findChild<QWidget*>(QStringLiteral("alertInformativeText"));
        ASSERT_TRUE(message && informative);
        EXPECT_EQ(QApplication::focusWidget(), box->defaultButton()) << "the text took the focus";

        // The keyboard: all of it, then the first fingerprint line (below the one heading it).
        QTest::mouseClick(textSurface(informative), Qt::LeftButton, {}, QPoint(2, 2));
        clipboard->setText(QStringLiteral("before"));
        press(Qt::Key_A, Qt::ControlModifier);
        press(Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(copied().toStdString(), box->informativeText().toStdString());
        press(Qt::Key_Home, Qt::ControlModifier);
        press(Qt::Key_Down);
        press(Qt::Key_End, Qt::ShiftModifier);
        press(Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(copied().toStdString(), "01:23:45:67:89:AB:CD:EF");

        // The context menu's Copy, for the selection it was opened on.
        clipboard->setText(QStringLiteral("before"));
        copyFromTheContextMenu(textSurface(informative), QPoint(2, 2));
        EXPECT_EQ(copied().toStdString(), "01:23:45:67:89:AB:CD:EF");

        // The mouse, over the whole message from its first corner to its last.
        QWidget* surface = textSurface(message);
        drag(surface, QPoint(0, 1), QPoint(surface->width() - 1, surface->height() - 1));
        EXPECT_EQ(QApplication::focusWidget(), message);
        press(Qt::Key_C, Qt::ControlModifier);
        EXPECT_EQ(copied().toStdString(), box->text().toStdString());

        // Return from the text still gives the default answer.
        press(Qt::Key_Return);
        answeredByReturn = !box->isVisible();
        if (!answeredByReturn) box->reject();
    });
    poll.start(10);
    std::optional<bool> trusted;
    const bool answered =
        runOnWorker([&] { trusted = ApplianceTrust::trustCertificate(host, fingerprint); });
    poll.stop();
    ASSERT_TRUE(answered);
    EXPECT_TRUE(seen);
    EXPECT_TRUE(answeredByReturn) << "Return from the text did not answer the question";
    EXPECT_EQ(trusted, false) << "the answer was not the default Don't Trust";
}

}  // namespace
}  // namespace gantrel
