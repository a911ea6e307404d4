#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QRadioButton>
#include <map>
#include <memory>
#include <vector>

#include "platform/Views.h"

namespace gantrel::platform {

// The credential prompt's dialog. It stays on screen once answered, until the
// caller closes it; Escape and the window's close button count as Cancel.
class CredentialPromptDialog final : public QDialog {
  public:
    CredentialPromptDialog();
    void setActions(Job ok, Job cancel);
    void setDomainFieldVisible(bool visible);
    void reject() override;

    QLineEdit* usernameField() const { return username_; }
    QLineEdit* passwordField() const { return password_; }
    QLineEdit* domainField() const { return domain_; }
    QLabel* domainLabel() const { return domainLabel_; }

  private:
    QLineEdit* username_;
    QLineEdit* password_;
    QLineEdit* domain_;
    QLabel* domainLabel_;
    Job ok_;
    Job cancel_;
};

// The proxy settings dialog. The choices are kept exclusive by the controller;
// a click on the chosen one leaves it chosen. Escape and the close button count
// as Cancel.
class ProxySettingsDialog final : public QDialog {
  public:
    ProxySettingsDialog();
    void setActions(ProxySettingsView::Actions actions);
    void setChoice(ProxySettingsView::Choice choice, bool on);
    void setText(ProxySettingsView::Field field, const std::string& text);
    void reject() override;

    QRadioButton* choiceButton(ProxySettingsView::Choice choice) const {
        return choices_.at(choice);
    }
    QLineEdit* field(ProxySettingsView::Field field) const { return fields_.at(field); }

  private:
    void enableChosenEntries();

    std::map<ProxySettingsView::Choice, QRadioButton*> choices_;
    std::map<ProxySettingsView::Field, QLineEdit*> fields_;
    // The entries and their labels that belong to one choice.
    std::map<ProxySettingsView::Choice, std::vector<QWidget*>> ownedWidgets_;
    ProxySettingsView::Actions actions_;
};

// Deletes a dialog on the main thread, whichever thread lets go of it.
struct DialogDeleter {
    void operator()(QDialog* dialog) const;
};

class QtCredentialPromptView final : public CredentialPromptView {
  public:
    QtCredentialPromptView();
    void setActions(Job ok, Job cancel) override { dialog_->setActions(ok, cancel); }
    void setTitle(const std::string& title) override;
    void setDomainFieldVisible(bool visible) override { dialog_->setDomainFieldVisible(visible); }
    std::string username() const override;
    std::string password() const override;
    std::string domain() const override;
    void show() override;
    void close() override { dialog_->hide(); }

    CredentialPromptDialog* dialog() const { return dialog_.get(); }

  private:
    std::unique_ptr<CredentialPromptDialog, DialogDeleter> dialog_;
};

class QtProxySettingsView final : public ProxySettingsView {
  public:
    QtProxySettingsView();
    void setActions(Actions actions) override { dialog_->setActions(std::move(actions)); }
    void setChoice(Choice choice, bool on) override { dialog_->setChoice(choice, on); }
    void setText(Field field, const std::string& text) override { dialog_->setText(field, text); }
    void show() override;
    void hide() override { dialog_->hide(); }
    bool isVisible() const override { return dialog_->isVisible(); }

    ProxySettingsDialog* dialog() const { return dialog_.get(); }

  private:
    std::unique_ptr<ProxySettingsDialog, DialogDeleter> dialog_;
};

class QtViewFactory final : public ViewFactory {
  public:
    std::shared_ptr<CredentialPromptView> makeCredentialPrompt() override {
        return std::make_shared<QtCredentialPromptView>();
    }
    std::shared_ptr<ProxySettingsView> makeProxySettings() override {
        return std::make_shared<QtProxySettingsView>();
    }
    std::shared_ptr<StatusItemView> makeStatusItem() override;
};

}  // namespace gantrel::platform
