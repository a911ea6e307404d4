#include "platform/desktop/DesktopStatusItem.h"

#include <QAction>
#include <QIcon>

#include "log/AgentLog.h"

namespace gantrel::platform {

QtStatusItemView::QtStatusItemView() : tray_(new QSystemTrayIcon), menu_(new QMenu) {
    menu_->setObjectName(QStringLiteral("StatusMenu"));
    tray_->setContextMenu(menu_);
    tray_->setToolTip(QStringLiteral("Orvane Gantrel"));
    // A click with the primary button opens the menu too, as a status-bar item does.
    QObject::connect(tray_, &QSystemTrayIcon::activated, menu_,
                     [tray = tray_, menu = menu_](QSystemTrayIcon::ActivationReason reason) {
                         if (reason != QSystemTrayIcon::Trigger || !tray || !menu) return;
                         const QRect area = tray->geometry();
                         menu->popup(area.isValid() ? area.bottomLeft() : QCursor::pos());
                     });
}

QtStatusItemView::~QtStatusItemView() {
    if (tray_) {
        tray_->hide();
        tray_->deleteLater();
    }
    if (menu_) menu_->deleteLater();
}

void QtStatusItemView::setImage(const std::string& path) {
    QIcon icon(QString::fromStdString(path));
    if (path.empty() || icon.isNull()) {
        AgentLog("The status-bar image cannot be read; the application's icon stands in.");
        icon = QIcon::fromTheme(QStringLiteral("network-vpn"));
    }
    // Drawn in its own colours, never as a mask: Linux trays do not recolour a mask, so
    // a one-colour image would vanish on a panel of that colour.
    tray_->setIcon(icon);
}

void QtStatusItemView::setMenu(const std::vector<StatusMenuItem>& items) {
    menu_->clear();
    for (const auto& item : items) {
        QAction* action = menu_->addAction(QString::fromStdString(item.title));
        const Job job = item.action;
        // Queued, so an action that removes the item runs after the menu has closed.
        QObject::connect(
            action, &QAction::triggered, menu_,
            [job] {
                if (job) job();
            },
            Qt::QueuedConnection);
    }
}

void QtStatusItemView::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable())
        AgentLog("The desktop shows no status bar; the agent's menu cannot be reached.");
    tray_->show();
}

void QtStatusItemView::remove() {
    if (tray_) tray_->hide();
    if (menu_) menu_->hide();
}

bool QtStatusItemView::isShown() const {
    return tray_ && tray_->isVisible();
}

}  // namespace gantrel::platform
