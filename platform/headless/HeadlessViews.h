#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/Views.h"

namespace gantrel::platform {

// The credential prompt without a display: answered from the answers file's
// "prompts" section under the prompt's title ({"username", "password", "domain"};
// a missing member is an empty entry, anything that is not an object is Cancel,
// nothing listed is Cancel). It journals "prompt" with the title, the answer and
// the user name and domain given, never the password. The answer comes as a
// button press on the main loop's next turn, as a person's would.
class HeadlessCredentialPrompt final
    : public CredentialPromptView,
      public std::enable_shared_from_this<HeadlessCredentialPrompt> {
  public:
    void setActions(Job ok, Job cancel) override;
    void setTitle(const std::string& title) override { title_ = title; }
    void setDomainFieldVisible(bool visible) override { domainVisible_ = visible; }
    std::string username() const override { return username_; }
    std::string password() const override { return password_; }
    std::string domain() const override { return domain_; }
    void show() override;
    void close() override;

  private:
    Job ok_;
    Job cancel_;
    std::string title_;
    bool domainVisible_ = true;
    std::string username_;
    std::string password_;
    std::string domain_;
};

// The proxy settings window without a display: nobody can use it, so showing it
// only journals "window" with its name and the choice it shows.
class HeadlessProxySettings final : public ProxySettingsView {
  public:
    void setActions(Actions actions) override { actions_ = std::move(actions); }
    void setChoice(Choice choice, bool on) override;
    void setText(Field, const std::string&) override {}
    void show() override;
    void hide() override { visible_ = false; }
    bool isVisible() const override { return visible_; }

  private:
    Actions actions_;
    std::optional<Choice> choice_;
    bool visible_ = false;
};

// The status-bar item without a display: showing it journals "status-item" with its
// menu. Nobody can keep it open, so once shown it chooses, on the main loop's next
// turns, the menu entries the answers file lists under "statusMenu" (titles, in
// order) and then "Exit".
class HeadlessStatusItem final : public StatusItemView,
                                 public std::enable_shared_from_this<HeadlessStatusItem> {
  public:
    void setImage(const std::string& path) override { image_ = path; }
    void setMenu(const std::vector<StatusMenuItem>& items) override { menu_ = items; }
    void show() override;
    void remove() override;
    bool isShown() const override { return shown_; }

  private:
    void chooseNext();

    std::string image_;
    std::vector<StatusMenuItem> menu_;
    bool shown_ = false;
    bool exitChosen_ = false;
};

class HeadlessViewFactory final : public ViewFactory {
  public:
    std::shared_ptr<CredentialPromptView> makeCredentialPrompt() override;
    std::shared_ptr<ProxySettingsView> makeProxySettings() override;
    std::shared_ptr<StatusItemView> makeStatusItem() override;
};

}  // namespace gantrel::platform
