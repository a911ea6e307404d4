#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace gantrel {

// The application's delegate: the log file, the URL requests and the process's marks.
class AppDelegate {
  public:
    AppDelegate();
    ~AppDelegate();
    AppDelegate(const AppDelegate&) = delete;
    AppDelegate& operator=(const AppDelegate&) = delete;

    // --- Log file ---
    // Chooses, prepares and opens the log file, puts it in place of standard error and
    // writes the header; true when all of that was done.
    bool redirectNSLog();
    bool redirectNSLog(const std::vector<std::string>& candidates);
    // The places tried for the log file, in order.
    static std::vector<std::string> logFileCandidates();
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
    uint64_t urlRequestHandlerCount() const { return urlRequestHandlerCount_; }
    bool needUpgrade() const { return needUpgrade_; }

    static constexpr const char* kUrlScheme = "halvorngantrel://";

  private:
    // Ends the agent once nothing is left to do, unless the user started it.
    void requestEnded();

    mutable std::mutex mutex_;
    std::optional<std::string> logFilePath_;
    std::FILE* logFileHandle_ = nullptr;
    std::optional<std::string> urlSchemeParam_;
    std::atomic<bool> applicationLaunched_{false};
    std::atomic<bool> launchedByURL_{false};
    std::atomic<bool> launchedByUser_{false};
    std::atomic<uint64_t> urlRequestHandlerCount_{0};
    std::atomic<bool> needUpgrade_{false};
};

}  // namespace gantrel
