// Time for an alert of the desktop backend to appear, on Qt's offscreen platform: from the
// call until the box is shown and painted, for a text of one long word (an appliance's
// error text is shown as it comes) beside the same number of characters in short words.
//
//   build/bench/gantrel_alert_layout_bench [--runs N] [--sizes 100000,200000]
//
// Each figure is the wall time in ms on the main thread: median, least and most of N
// runs (3).

#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/Platform.h"
#include "platform/desktop/DesktopBackend.h"

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from the call until the box is on the screen with its text painted.
double timeToAppear(const std::string& informative) {
    Clock::time_point start;
    double shown = -1;
    QTimer::singleShot(0, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box) return;
        box->repaint();
        shown = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        box->close();
    });
    start = Clock::now();
    gantrel::platform::ui().runModalAlert({"The appliance's answer", informative, {"OK"}});
    if (shown < 0) {
        std::fprintf(stderr, "bench: the alert was not seen\n");
        std::exit(1);
    }
    return shown;
}

void measure(const char* label, const std::string& text, int runs) {
    std::vector<double> times;
    for (int run = 0; run < runs; ++run) times.push_back(timeToAppear(text));
    std::sort(times.begin(), times.end());
    std::printf("%-28s median %8.1f ms   least %8.1f   most %8.1f   (%d runs)\n", label,
                times[times.size() / 2], times.front(), times.back(), runs);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 3;
    std::vector<size_t> sizes{100000, 200000};
    for (int at = 1; at + 1 < argc; ++at) {
        if (std::strcmp(argv[at], "--runs") == 0) runs = std::max(1, std::atoi(argv[at + 1]));
        if (std::strcmp(argv[at], "--sizes") == 0) {
            sizes.clear();
            for (const char* part = argv[at + 1]; part && *part;) {
                sizes.push_back(std::strtoul(part, nullptr, 10));
                part = std::strchr(part, ',');
                if (part) ++part;
            }
        }
    }
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    auto backend = gantrel::platform::makeDesktopBackend(0, nullptr);
    if (!backend) {
        std::fprintf(stderr, "bench: no desktop backend\n");
        return 1;
    }
    gantrel::platform::install(std::move(backend));
    for (const size_t size : sizes) {
        std::string word(size, 'x');
        std::string words;
        while (words.size() < size) words += "word ";
        words.resize(size);
        const std::string count = std::to_string(size);
        measure(("one word of " + count).c_str(), word, runs);
        measure(("short words, " + count).c_str(), words, runs);
    }
    gantrel::platform::install(nullptr);
    return 0;
}
