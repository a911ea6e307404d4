#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/Views.h"

namespace gantrel {

namespace platform {
class UrlHandoff;
}
class ProxyWindowController;

// What checkLaunchMethod answers.
enum LaunchMethod : uint64_t {
    LaunchMethodUnderApplications = 0,  // runs from the install: go on
    LaunchMethodElsewhere = 1,          // runs elsewhere, no installed copy: warned, quit
    LaunchMethodCopyFound = 2,          // runs elsewhere, an installed copy is started instead
};

// The application's delegate: start-up, the idle watcher, the status-bar item, the
// log file, the URL requests and the process's marks. It lives for the process.
class AppDelegate {
  public:
    AppDelegate();
    // Stops the idle watcher and the URL hand-off and closes the log file.
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Start-up and life ---
    // The process's arguments, the program's name first (launchService reads them).
    void setArguments(std::vector<std::string> arguments);
    // Takes the URLs that later starts of the agent hand over (the get-URL events);
    // they reach openUrlScheme on the main thread.
    void registerUrlEvents(std::unique_ptr<platform::UrlHandoff> handoff);
    // The start-up sequence (main thread, as the main loop's first job).
    void applicationDidFinishLaunching();
    void applicationWillTerminate() {}
    // The agent is about to become the active application (main thread).
    void applicationWillBecomeActive();
    // Whether the agent runs from its install (or the build tree's own staging).
    bool isRunningUnderApplicationDirectory() const;
    // The installed copy's desktop entry as a "file://" URL, or absent.
    std::optional<std::string> underApplicationDirectoryAppURL() const;
    uint64_t checkLaunchMethod();
    void runUnderApplicationDirectoryApp();
    void launchService();
    // Starts the idle watcher on a worker of its own.
    void startIdleWatcher();
    // Ends the application: the main loop ends, requests still running are not waited for.
    void terminate();
    // The same end for a stop signal (any thread): no more URLs are taken, what the
    // requests staged is removed and their tools stopped, and the main loop ends.
    void terminateOnSignal(int signal);

    // The folders an agent may run from: the configured install prefix and the
    // build tree's staging folder.
    static std::vector<std::string> applicationDirectories();
    // Whether an install prefix is one of those folders (compared as real paths).
    static bool isUnderApplicationDirectory(const std::string& prefix,
                                            const std::vector<std::string>& accepted);
    // The program a desktop entry starts (the first word of its Exec key), or empty.
    static std::string programOfDesktopEntry(const std::string& entryPath);

    // --- Status-bar menu ---
    std::shared_ptr<ProxyWindowController> proxyWindowController();
    void addStatusBarItem();
    void removeStatusBarItem();
    void showAboutPanel();
    void showProxy();
    void exitApplication();
    const std::shared_ptr<platform::StatusItemView>& statusItem() const { return statusItem_; }
    const std::optional<std::vector<platform::StatusMenuItem>>& statusMenu() const {
        return statusMenu_;
    }

    // --- Log file ---
    // Chooses, prepares and opens the log file, puts it in place of standard error and
    // writes the header; true when all of that was done.
    bool redirectNSLog();
    bool redirectNSLog(const std::vector<std::string>& candidates);
    // The places tried for the log file, in order.
    static std::vector<std::string> logFileCandidates();
    // The first candidate that can be written, standardized; absent when none can.
    static std::optional<std::string> chooseLogFile(const std::vector<std::string>& candidates);
    // For the agent's own helper program, once the agent has ended: its log lines go on
    // at the end of the agent's log file (no header, nothing emptied), the lines kept so
    // far first. False when no log file can be written.
    static bool continueLog(const std::vector<std::string>& candidates);
    static int64_t fileSizeAtPath(const std::string& path);
    static void generateLogFile(const std::optional<std::string>& path);
    static void clearLogFile(const std::optional<std::string>& path);
    // Opens the log file with the application registered for it.
    void openLog();
    std::optional<std::string> logFilePath() const;

    static constexpr int64_t kLogSizeLimit = 5'242'880;  // a larger file is emptied at start

    // --- URL requests ---
    // Handler of the get-URL event (main thread).
    void openUrlScheme(const std::optional<std::string>& url);
    // Decodes the stored URL and hands the request to a worker (main thread).
    void parseUrlSchemeParameters();
    // Runs one request from start to end on the calling worker.
    void handleUrlSchemeRequest(std::optional<std::string> request);
    // The decoded JSON text of a URL, or absent when it does not decode.
    static std::optional<std::string> decodeUrlSchemePayload(const std::string& url);

    std::optional<std::string> urlSchemeParam() const;
    void setUrlSchemeParam(std::optional<std::string> url);
    bool applicationLaunched() const { return applicationLaunched_; }
    void setApplicationLaunched(bool launched) { applicationLaunched_ = launched; }
    bool launchedByURL() const { return launchedByURL_; }
    void setLaunchedByURL(bool byURL) { launchedByURL_ = byURL; }
    bool launchedByUser() const { return launchedByUser_; }
    void setLaunchedByUser(bool byUser) { launchedByUser_ = byUser; }
    uint64_t urlRequestHandlerCount() const;
    bool needUpgrade() const;
    void setNeedUpgrade(bool upgrade);

    static constexpr const char* kUrlScheme = "halvorngantrel://";

  private:
    // What request workers share with the delegate. They hold it themselves, so that a
    // worker still running when the delegate goes never reaches into it.
    struct RequestState;
    // One request in progress: the count is raised when the hold is made and lowered
    // when its last copy goes.
    using RequestHold = std::shared_ptr<void>;
    static RequestHold holdRequest(const std::shared_ptr<RequestState>& requests);
    static void runRequest(const std::shared_ptr<RequestState>& requests,
                           std::optional<std::string> request, RequestHold hold);
    // A hand-off about to be answered: held as a request in progress, under the same lock
    // as the decision to end; absent once the agent is ending.
    RequestHold admitHandOff();
    // The idle watcher's look: true, with the agent marked as ending, when it is to end.
    bool decideToEnd();
    void markEnding();
    void openUrlScheme(const std::optional<std::string>& url, RequestHold hold);
    void dispatchUrlSchemeRequest(RequestHold hold);
    void runIdleWatcher();
    // Gives up taking URLs from later starts, which then start an agent of their own.
    void stopUrlEvents();

    mutable std::mutex mutex_;
    std::vector<std::string> arguments_;
    std::unique_ptr<platform::UrlHandoff> urlEvents_;
    std::shared_ptr<ProxyWindowController> proxyWindowController_;
    std::optional<std::vector<platform::StatusMenuItem>> statusMenu_;
    std::shared_ptr<platform::StatusItemView> statusItem_;
    std::thread idleWatcher_;
    std::mutex watcherMutex_;
    std::condition_variable watcherWake_;
    bool watcherStop_ = false;
    std::optional<std::string> logFilePath_;
    std::FILE* logFileHandle_ = nullptr;
    std::optional<std::string> urlSchemeParam_;
    std::atomic<bool> applicationLaunched_{false};
    std::atomic<bool> launchedByURL_{false};
    std::atomic<bool> launchedByUser_{false};
    std::shared_ptr<RequestState> requests_;
};

}  // namespace gantrel
