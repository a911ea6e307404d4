/*
 * Drives the desktop credential prompt through its controller on the offscreen platform, typing
 * and clicking as a person would. show() makes a prompt with or without a domain entry and records
 * each call of its handler in answers_, along with whether the controller already counted itself
 * finished during that call. dialogOf() reaches the Qt dialog behind the controller's window, so
 * tests can press its buttons by object name. The tests cover what OK and each way of cancelling
 * hand over, a second showing of the same prompt, and a worker thread's use of the prompt.
 */
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <mutex>
#include <thread>

#include "platform/desktop/DesktopViews.h"
#include "proxy/AuthenticationWindowController.h"
#include "tests/desktop/DesktopFixture.h"

namespace gantrel {
namespace {

using platform::CredentialPromptDialog;
using platform::QtCredentialPromptView;

// results keeps every result in call order, so a second answer shows as a second entry; the
// optional texts hold only the latest call's values. finishedWhileHandling starts true, so a
// handler that never ran cannot pass a check for false.
struct Answers {
    std::vector<int32_t> results;
    std::optional<std::string> username, password, domain;
    bool finishedWhileHandling = true;
};

class CredentialPrompt : public test::DesktopTest {
  protected:
    // The handler holds the raw controller pointer, not a shared one, so it does not keep the
    // prompt alive; it writes into this fixture, which outlives the prompts the tests make.
    std::shared_ptr<AuthenticationWindowController> show(bool withDomain) {
        auto prompt = AuthenticationWindowController::authenticationWindowController(withDomain);
        AuthenticationWindowController* self = prompt.get();
        prompt->showAuthenticationWindowWithHandler(
            [this, self](int32_t result, const auto& username, const auto& password,
                         const auto& domain) {
                answers_.results.push_back(result);
                answers_.username = username;
                answers_.password = password;
                answers_.domain = domain;
                answers_.finishedWhileHandling = self->finished();
            });
        return prompt;
    }
    static CredentialPromptDialog* dialogOf(const AuthenticationWindowController& prompt) {
        // Null when the controller's window is not the Qt view, so each test asserts on the dialog
        // before using it.
        auto* view = dynamic_cast<QtCredentialPromptView*>(prompt.window().get());
        return view ? view->dialog() : nullptr;
    }
    static void press(CredentialPromptDialog* dialog, const char* button) {
        QTest::mouseClick(dialog->findChild<QPushButton*>(button), Qt::LeftButton);
    }

    Answers answers_;
};

TEST_F(CredentialPrompt, ProxyPromptHidesTheDomainAndHandsOverWhatWasTyped) {
    auto prompt = show(false);
    CredentialPromptDialog* dialog = dialogOf(*prompt);
    ASSERT_TRUE(dialog);
    // A child widget is never visible while its window is hidden, so the domain checks below need
    // the dialog shown first.
    ASSERT_TRUE(waitFor([&] { return dialog->isVisible(); }));
    EXPECT_EQ(dialog->windowTitle(), "Proxy Authentication");
    // A display name of the application's own would be appended to every title shown.
    EXPECT_EQ(QGuiApplication::applicationDisplayName().toStdString(),
              QGuiApplication::applicationName().toStdString());
    EXPECT_FALSE(dialog->domainField()->isVisible());
    EXPECT_FALSE(dialog->domainLabel()->isVisible());
    EXPECT_EQ(dialog->passwordField()->echoMode(), QLineEdit::Password);

    QTest::keyClicks(dialog->usernameField(), "alice");
    QTest::keyClicks(dialog->passwordField(), "p@ss word");
    // Typing does not finish the prompt; the press of OK below does.
    EXPECT_FALSE(prompt->finished());
    press(dialog, "ok");

    EXPECT_EQ(answers_.results, std::vector<int32_t>{AuthenticationResultOK});
    EXPECT_EQ(answers_.username, "alice");
    EXPECT_EQ(answers_.password, "p@ss word");
    // OK hands over an empty string, not an absent value, unlike the cancel paths tested below.
    EXPECT_EQ(answers_.domain, "") << "the hidden domain entry's text is handed over";
    EXPECT_FALSE(answers_.finishedWhileHandling) << "the handler runs before finished turns true";
    EXPECT_TRUE(prompt->finished());
    EXPECT_TRUE(dialog->isVisible()) << "answered, it stays until the caller closes it";

    press(dialog, "cancel");
    EXPECT_EQ(answers_.results.size(), 1u) << "a press after the answer changes nothing";
    prompt->close();
    EXPECT_FALSE(dialog->isVisible());
}

TEST_F(CredentialPrompt, CredentialPromptShowsTheDomainAndOkWithEmptyEntriesGivesEmptyTexts) {
    auto prompt = show(true);
    CredentialPromptDialog* dialog = dialogOf(*prompt);
    ASSERT_TRUE(dialog);
    EXPECT_EQ(dialog->windowTitle(), "Need Credential");
    EXPECT_TRUE(dialog->domainField()->isVisible());
    press(dialog, "ok");
    EXPECT_EQ(answers_.results, std::vector<int32_t>{AuthenticationResultOK});
    EXPECT_EQ(answers_.username, "");
    EXPECT_EQ(answers_.password, "");
    EXPECT_EQ(answers_.domain, "");

    // Shown again: finished cleared, the new handler answers.
    answers_ = {};
    // The same controller and dialog are shown again with a new handler. It records only the
    // result and the domain, so username and password stay absent after the reset above.
    prompt->showAuthenticationWindowWithHandler(
        [this](int32_t result, const auto&, const auto&, const auto& domain) {
            answers_.results.push_back(result);
            answers_.domain = domain;
        });
    EXPECT_FALSE(prompt->finished());
    QTest::keyClicks(dialog->domainField(), "CORP");
    press(dialog, "ok");
    EXPECT_EQ(answers_.domain, "CORP");
}

TEST_F(CredentialPrompt, CancelEscapeAndClosingGiveResultOneAndAbsentTexts) {
    const std::function<void(CredentialPromptDialog*)> ways[] = {
        [](CredentialPromptDialog* d) { press(d, "cancel"); },
        [](CredentialPromptDialog* d) { QTest::keyClick(d, Qt::Key_Escape); },
        [](CredentialPromptDialog* d) { d->close(); },
    };
    for (const auto& way : ways) {
        // Each round resets answers_ and makes a fresh prompt, so the checks see only this
        // prompt's call.
        answers_ = {};
        auto prompt = show(false);
        CredentialPromptDialog* dialog = dialogOf(*prompt);
        ASSERT_TRUE(dialog);
        // Text is typed first, so the absent values show that cancelling drops what was typed.
        QTest::keyClicks(dialog->usernameField(), "typed");
        way(dialog);
        EXPECT_EQ(answers_.results, std::vector<int32_t>{AuthenticationResultCancel});
        EXPECT_EQ(answers_.username, std::nullopt);
        EXPECT_EQ(answers_.password, std::nullopt);
        EXPECT_EQ(answers_.domain, std::nullopt);
        EXPECT_TRUE(prompt->finished());
        prompt->close();
    }
}

// A request worker's use: made and shown on the main thread, polled, closed there.
TEST_F(CredentialPrompt, WorkerWaitsForTheAnswerAndHasThePromptClosed) {
    std::optional<std::string> username;
    bool closedWhenDone = false;
    std::thread worker([&] {
        // Guards prompt, which the main thread assigns inside the posted task while this worker
        // polls it.
        std::mutex lock;
        std::shared_ptr<AuthenticationWindowController> prompt;
        platform::mainLoop().post([&] {
            auto made = AuthenticationWindowController::authenticationWindowController();
            made->showAuthenticationWindowWithHandler(
                [&](int32_t, const auto& name, const auto&, const auto&) { username = name; });
            const std::scoped_lock guard(lock);
            prompt = std::move(made);
        });
        for (;;) {
            {
                const std::scoped_lock guard(lock);
                if (prompt && prompt->finished()) break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // The close runs on the main thread while the worker waits for it; the main thread reads
        // closedWhenDone only after join.
        EXPECT_TRUE(platform::mainLoop().runAndWait([&] {
            prompt->close();
            closedWhenDone = !dialogOf(*prompt)->isVisible();
        }));
        platform::mainLoop().terminate(0);
    });
    // The person at the screen.
    QTimer person;
    // Types and presses OK once: after typing, the username entry is no longer empty, so later
    // ticks return early.
    QObject::connect(&person, &QTimer::timeout, [&] {
        auto* dialog = visibleWindow<CredentialPromptDialog>("ProxyAuthenticationWindow");
        if (!dialog || !dialog->usernameField()->text().isEmpty()) return;
        QTest::keyClicks(dialog->usernameField(), "bob");
        press(dialog, "ok");
    });
    person.start(20);
    // Blocks until the worker terminates the loop, serving the timer and the posted tasks
    // meanwhile.
    platform::mainLoop().run();
    worker.join();
    EXPECT_EQ(username, "bob");
    EXPECT_TRUE(closedWhenDone);
}

}  // namespace
}  // namespace gantrel
