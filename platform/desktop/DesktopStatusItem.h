#pragma once

#include <QMenu>
#include <QPointer>
#include <QSystemTrayIcon>
#include <vector>

#include "platform/Views.h"

namespace gantrel::platform {

// The status-bar item as a system-tray icon with its menu. The tray icon and the
// menu are deleted on the main loop's next turn, so an item may be removed from
// one of its own menu actions.
class QtStatusItemView final : public StatusItemView {
  public:
    QtStatusItemView();
    ~QtStatusItemView() override;
    void setImage(const std::string& path) override;
    void setMenu(const std::vector<StatusMenuItem>& items) override;
    void show() override;
    void remove() override;
    bool isShown() const override;

    QSystemTrayIcon* trayIcon() const { return tray_; }
    QMenu* menu() const { return menu_; }

  private:
    QPointer<QSystemTrayIcon> tray_;
    QPointer<QMenu> menu_;
};

}  // namespace gantrel::platform
