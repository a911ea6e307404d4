#pragma once

#include <QMessageBox>
#include <QPointer>
#include <QString>

namespace gantrel::platform {

class AlertTextArea;

// The box of an alert: a message box whose only answers are its buttons (Escape and the
// window's close button end it without one, which the caller takes as its safe answer),
// and whose texts are shown whole whatever words they hold. Qt's own labels keep the
// texts (text(), informativeText()) but are hidden: they cannot break a word wider than
// the box, which Qt caps at its own width and does not let grow. The texts are shown in
// labels that wrap anywhere when they must and that a person can select and copy
// ("alertText" and "alertInformativeText"), in an area no taller than part of the
// screen that scrolls when a text is taller still. Lines that are a certificate's
// fingerprint ("AB:CD:...") are set in the system's fixed-width font, so that two
// fingerprints shown one above the other line up byte for byte.
class AlertBox final : public QMessageBox {
  public:
    AlertBox();
    // Plain texts: markup in them is shown as it stands.
    void setTexts(const QString& text, const QString& informative);

  protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void changeEvent(QEvent* event) override;

  private:
    // Puts the area where Qt's labels stand; Qt makes its layout anew on some changes.
    void placeTexts();

    QPointer<AlertTextArea> area_;
};

}  // namespace gantrel::platform
