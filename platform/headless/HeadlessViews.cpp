/*
 * Implements the display-less views: each reads its scripted answer from the shared answers store,
 * records what a person would have seen in the journal, and delivers any choice as a job posted to
 * the main loop. The posted jobs hold only weak pointers, so a view released before the loop's
 * next turn is never called.
 */
#include "platform/headless/HeadlessViews.h"

#include "platform/Journal.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessBackend.h"

namespace gantrel::platform {

namespace {

std::string textOrEmpty(const nlohmann::json& object, const char* key) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

const char* choiceName(ProxySettingsView::Choice choice) {
    switch (choice) {
        case ProxySettingsView::Choice::Direct:
            return "direct";
        case ProxySettingsView::Choice::System:
            return "system";
        case ProxySettingsView::Choice::Manual:
            return "manual";
        case ProxySettingsView::Choice::PacURL:
            return "pacurl";
    }
    // Reached only for a value outside the four named choices.
    return "";
}

}  // namespace

void HeadlessCredentialPrompt::setActions(Job ok, Job cancel) {
    ok_ = std::move(ok);
    cancel_ = std::move(cancel);
}

void HeadlessCredentialPrompt::show() {
    const auto answer = HeadlessAnswers::shared().take("prompts", title_);
    // Only an object entry accepts; any other value, or none, cancels.
    const bool accepted = answer && answer->is_object();
    nlohmann::json details = {{"title", title_},
                              {"hasDomainField", domainVisible_},
                              {"answer", accepted ? "OK" : "Cancel"}};
    if (accepted) {
        username_ = textOrEmpty(*answer, "username");
        password_ = textOrEmpty(*answer, "password");
        domain_ = textOrEmpty(*answer, "domain");
        details["username"] = username_;
        if (domainVisible_) details["domain"] = domain_;
    }
    Journal::record("prompt", std::move(details));
    // The press comes later on the main loop, after show() has returned, as a person's would.
    std::weak_ptr<HeadlessCredentialPrompt> weak = weak_from_this();
    mainLoop().post([weak, accepted] {
        const auto self = weak.lock();
        if (!self) return;
        // The action is read when the press runs, so actions set after show still take effect.
        const Job& press = accepted ? self->ok_ : self->cancel_;
        if (press) press();
    });
}

void HeadlessCredentialPrompt::close() {}

void HeadlessProxySettings::setChoice(Choice choice, bool on) {
    // Turning a choice off clears it only when it is the one shown: with Manual on,
    // setChoice(System, false) leaves Manual.
    if (on)
        choice_ = choice;
    else if (choice_ == choice)
        choice_.reset();
}

void HeadlessProxySettings::show() {
    visible_ = true;
    Journal::record("window", {{"name", "ProxyWindow"},
                               {"choice", choice_ ? nlohmann::json(choiceName(*choice_))
                                                  : nlohmann::json(nullptr)}});
}

void HeadlessStatusItem::show() {
    shown_ = true;
    nlohmann::json titles = nlohmann::json::array();
    for (const auto& item : menu_) titles.push_back(item.title);
    Journal::record("status-item", {{"shown", true}, {"menu", titles}, {"image", image_}});
    std::weak_ptr<HeadlessStatusItem> weak = weak_from_this();
    mainLoop().post([weak] {
        if (const auto self = weak.lock()) self->chooseNext();
    });
}

void HeadlessStatusItem::remove() {
    if (!shown_) return;
    shown_ = false;
    Journal::record("status-item", {{"shown", false}});
}

void HeadlessStatusItem::chooseNext() {
    // Stops once removed or once Exit has been chosen, so a second show after Exit chooses nothing
    // more.
    if (!shown_ || exitChosen_) return;
    const auto answer = HeadlessAnswers::shared().take("statusMenu", "choose");
    // Without a listed string, including after the list runs out, the choice is Exit.
    const std::string title =
        answer && answer->is_string() ? answer->get<std::string>() : std::string("Exit");
    // Exit ends the choosing even when the menu holds no such entry; a title not in the menu is
    // skipped without a journal record and the next one is tried on the next turn.
    exitChosen_ = title == "Exit";
    for (const auto& item : menu_) {
        if (item.title != title) continue;
        Journal::record("status-menu", {{"title", title}});
        if (item.action) item.action();
        break;
    }
    if (exitChosen_) return;
    std::weak_ptr<HeadlessStatusItem> weak = weak_from_this();
    mainLoop().post([weak] {
        if (const auto self = weak.lock()) self->chooseNext();
    });
}

std::shared_ptr<CredentialPromptView> HeadlessViewFactory::makeCredentialPrompt() {
    return std::make_shared<HeadlessCredentialPrompt>();
}

std::shared_ptr<ProxySettingsView> HeadlessViewFactory::makeProxySettings() {
    return std::make_shared<HeadlessProxySettings>();
}

std::shared_ptr<StatusItemView> HeadlessViewFactory::makeStatusItem() {
    return std::make_shared<HeadlessStatusItem>();
}

}  // namespace gantrel::platform
