#include "agent/AppDelegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "agent/AgentLog.h"
#include "agent/ApplicationURLController.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "transport/DirectoryLocations.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kLogFileName = "OrvaneGantrel.log";

// "~" becomes the home folder and redundant components go.
std::string standardizePath(std::string path) {
    if (path == "~" || path.rfind("~/", 0) == 0) path = platform::folders::home() + path.substr(1);
    if (path.empty()) return path;
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    return normal;
}

// The log file is opened without following a link, so a link planted at a shared
// place such as /tmp cannot redirect the agent's writes.
std::FILE* openForUpdate(const std::string& path, int extraFlags) {
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "r+");
    if (!file) ::close(fd);
    return file;
}

void writeToStandardError(const std::string& text) {
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t written = ::write(STDERR_FILENO, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        done += static_cast<size_t>(written);
    }
}

}  // namespace

AppDelegate::AppDelegate() = default;

AppDelegate::~AppDelegate() {
    if (logFileHandle_) std::fclose(logFileHandle_);
}

std::vector<std::string> AppDelegate::logFileCandidates() {
    std::vector<std::string> candidates = {
        platform::folders::stateHome() + "/" + kLogFileName,
        std::string("/var/log/") + kLogFileName,
        std::string("/tmp/") + kLogFileName,
    };
    if (const auto support = DirectoryLocations::applicationSupportDirectory())
        candidates.push_back(*support + "/" + kLogFileName);
    return candidates;
}

bool AppDelegate::redirectNSLog() {
    return redirectNSLog(logFileCandidates());
}

bool AppDelegate::redirectNSLog(const std::vector<std::string>& candidates) {
    std::optional<std::string> chosen;
    for (const auto& candidate : candidates) {
        const std::string path = standardizePath(candidate);
        if (path.empty()) continue;
        if (DirectoryLocations::canWriteAtPath(path)) {
            chosen = path;
            break;
        }
    }
    {
        const std::scoped_lock guard(mutex_);
        logFilePath_ = chosen;
    }
    if (!chosen) return false;

    if (fileSizeAtPath(*chosen) > kLogSizeLimit) clearLogFile(chosen);

    std::FILE* handle = openForUpdate(*chosen, 0);
    if (!handle) {
        generateLogFile(chosen);
        handle = openForUpdate(*chosen, 0);
    }
    if (!handle) return false;
    std::fseek(handle, 0, SEEK_END);
    if (::dup2(::fileno(handle), STDERR_FILENO) < 0) {
        std::fclose(handle);
        return false;
    }
    {
        const std::scoped_lock guard(mutex_);
        if (logFileHandle_) std::fclose(logFileHandle_);
        logFileHandle_ = handle;
    }
    char bundleColumn[96];
    std::snprintf(bundleColumn, sizeof bundleColumn, "Time %64s\tComments\n\n", "Bundle");
    writeToStandardError("******************\nOrvane Gantrel Log : " + logTimestamp() + "\n" +
                         bundleColumn);
    return true;
}

int64_t AppDelegate::fileSizeAtPath(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_size);
}

void AppDelegate::generateLogFile(const std::optional<std::string>& path) {
    if (!path) return;
    if (std::FILE* file = openForUpdate(*path, O_CREAT | O_TRUNC)) std::fclose(file);
}

void AppDelegate::clearLogFile(const std::optional<std::string>& path) {
    if (!path) return;
    const int fd =
        ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) ::close(fd);
}

void AppDelegate::openLog() {
    const auto path = logFilePath();
    if (path) platform::workspace().openFile(*path);
}

std::optional<std::string> AppDelegate::logFilePath() const {
    const std::scoped_lock guard(mutex_);
    return logFilePath_;
}

std::optional<std::string> AppDelegate::urlSchemeParam() const {
    const std::scoped_lock guard(mutex_);
    return urlSchemeParam_;
}

void AppDelegate::setUrlSchemeParam(std::optional<std::string> url) {
    const std::scoped_lock guard(mutex_);
    urlSchemeParam_ = std::move(url);
}

void AppDelegate::openUrlScheme(const std::optional<std::string>& url) {
    setUrlSchemeParam(url);
    launchedByURL_ = true;
    if (applicationLaunched_) parseUrlSchemeParameters();
}

std::optional<std::string> AppDelegate::decodeUrlSchemePayload(const std::string& url) {
    const std::string_view prefix = kUrlScheme;
    const std::string_view payload = url.rfind(prefix, 0) == 0
                                         ? std::string_view(url).substr(prefix.size())
                                         : std::string_view(url);
    const auto percentDecoded = urlDecode(payload);
    if (!percentDecoded) return std::nullopt;
    return base64Decode(*percentDecoded);
}

void AppDelegate::parseUrlSchemeParameters() {
    const auto url = urlSchemeParam();
    if (!url || url->empty()) return;
    auto request = decodeUrlSchemePayload(*url);
    platform::runInBackground([this, request = std::move(request)]() mutable {
        handleUrlSchemeRequest(std::move(request));
    });
}

void AppDelegate::handleUrlSchemeRequest(std::optional<std::string> request) {
    ++urlRequestHandlerCount_;
    uint64_t status;
    {
        auto controller = ApplicationURLController::applicationURLControllerWithURLSchemeParameter(
            std::move(request));
        controller->handleURLSchemeRequestCheckVersion(true);
        status = controller->taskStatus();
        if (status == TaskStatusProceed) {
            controller->handleURLSchemeRequestCheckVersion(false);
            status = controller->taskStatus();
        }
    }
    if (status == TaskStatusUpgrading) needUpgrade_ = true;
    --urlRequestHandlerCount_;
    requestEnded();
}

void AppDelegate::requestEnded() {
    if (!platform::hasBackend()) return;
    platform::mainLoop().post([this] {
        if (urlRequestHandlerCount_ == 0 && (!launchedByUser_ || needUpgrade_))
            platform::mainLoop().terminate(0);
    });
}

}  // namespace gantrel
