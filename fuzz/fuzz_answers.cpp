// The answers file that stands in for a person without a display (ORVANE_GANTREL_ANSWERS):
// alerts answered by button title, index or a list of answers taken in turn. Any text may
// stand in it; an alert's answer is one of its buttons or none.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "fuzz/FuzzSupport.h"
#include "platform/Platform.h"
#include "platform/headless/HeadlessBackend.h"
#include "platform/headless/HeadlessViews.h"

using namespace gantrel::platform;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // Only the file of each input answers; nothing is journalled.
    ::unsetenv("ORVANE_GANTREL_ANSWERS");
    ::unsetenv("ORVANE_GANTREL_JOURNAL");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = gantrel::fuzz::writeScratchFile("answers.json", data, size);
    HeadlessAnswers::shared().set(nlohmann::json::object());
    HeadlessAnswers::shared().load(path);

    HeadlessUserInterface ui;
    AlertSpec alert;
    alert.messageText = "Connect to the appliance vpn.example.com?";
    alert.informativeText = "Alert";
    alert.buttons = {"Don't Allow", "Allow"};
    // A list answers one question after another, and then no more.
    for (int question = 0; question < 4; ++question) {
        const auto answer = ui.runModalAlert(alert);
        if (answer) FUZZ_CHECK(*answer < alert.buttons.size());
    }
    AlertSpec noButtons;
    noButtons.messageText = "Alert";
    FUZZ_CHECK(!ui.runModalAlert(noButtons));
    // A prompt is answered with exactly one press, OK or Cancel, each time it is shown.
    for (const char* title : {"Proxy Authentication", "Need Credential", "Need Credential"}) {
        auto prompt = std::make_shared<HeadlessCredentialPrompt>();
        int ok = 0;
        int cancel = 0;
        prompt->setActions([&] { ++ok; }, [&] { ++cancel; });
        prompt->setTitle(title);
        install(makeHeadlessBackend());  // a loop of its own: an ended loop stays ended
        prompt->show();
        mainLoop().post([] { mainLoop().terminate(); });
        mainLoop().run();
        FUZZ_CHECK(ok + cancel == 1);
        if (cancel) FUZZ_CHECK(prompt->username().empty() && prompt->password().empty());
    }
    (void)HeadlessAnswers::shared().take("statusMenu", "choose");
    return 0;
}
