#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string_view>
#include <thread>

#include "platform/Platform.h"
#include "platform/desktop/DesktopBackend.h"

namespace gantrel::test {

// The desktop backend on Qt's offscreen platform: no display needed.
class DesktopTest : public testing::Test {
  protected:
    void SetUp() override {
        // A test may give the offscreen platform its screens ("offscreen:configfile=...").
        const char* platform = std::getenv("QT_QPA_PLATFORM");
        if (!platform || std::string_view(platform).substr(0, 9) != "offscreen")
            ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
        auto backend = platform::makeDesktopBackend(0, nullptr);
        ASSERT_TRUE(backend);
        platform::install(std::move(backend));
    }
    void TearDown() override {
        for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
        platform::install(nullptr);
    }

    // Processes events until the condition holds or the time is up.
    static bool waitFor(const std::function<bool()>& condition,
                        std::chrono::milliseconds limit = std::chrono::seconds(5)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > end) return false;
            QApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return true;
    }

    // Runs `work` on a worker, as a request does, while this (main) thread processes the
    // events of the questions it asks; false when it has not ended within a minute (the
    // main loop is then ended, which lets the worker's question go).
    static bool runOnWorker(const std::function<void()>& work) {
        std::atomic<bool> done{false};
        std::thread worker([&] {
            work();
            done = true;
        });
        const bool ended = waitFor([&] { return done.load(); }, std::chrono::seconds(60));
        if (!ended) platform::mainLoop().terminate(1);
        worker.join();
        return ended;
    }

    // The visible top-level window of that object name, or null.
    template <typename T>
    static T* visibleWindow(const char* name) {
        for (QWidget* widget : QApplication::topLevelWidgets())
            if (widget->isVisible() && widget->objectName() == name)
                return dynamic_cast<T*>(widget);
        return nullptr;
    }
};

}  // namespace gantrel::test
