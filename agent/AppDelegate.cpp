/*
 * Runs the agent's life as its application delegate. Start-up checks where the program runs,
 * points standard error at a log file, and either hands over to the installed copy or dispatches
 * URL-scheme requests to background workers. Each request in progress is counted through a
 * RequestHold on the shared RequestState. The idle watcher thread polls decideToEnd, which ends
 * the agent when the count is zero and no user started it, or at once when a request reported an
 * upgrade. Hand-overs from later starts are admitted under that same lock, so none is taken once
 * ending is set.
 */
#include "agent/AppDelegate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "agent/ApplicationURLController.h"
#include "agent/CommonHelper.h"
#include "log/AgentLog.h"
#include "platform/Folders.h"
#include "platform/Platform.h"
#include "platform/Resources.h"
#include "platform/Staging.h"
#include "platform/Timing.h"
#include "platform/UrlHandoff.h"
#include "proxy/ProxyWindowController.h"
#include "transport/DirectoryLocations.h"
#include "transport/Helper.h"

namespace gantrel {

namespace fs = std::filesystem;

namespace {

// One file name, tried in turn under each folder that logFileCandidates lists.
constexpr const char* kLogFileName = "OrvaneGantrel.log";

// "~" becomes the home folder and redundant components go.
std::string standardizePath(std::string path) {
    // Only a bare "~" or a leading "~/" is expanded, so "~/x" becomes the home folder plus "/x";
    // "~user" is left as it is.
    if (path == "~" || path.rfind("~/", 0) == 0) path = platform::folders::home() + path.substr(1);
    // An empty path stays empty, and chooseLogFile then skips that candidate.
    if (path.empty()) return path;
    // The path is normalised lexically, without touching the disk, so links are not resolved here.
    std::string normal = fs::path(path).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    // The trailing slashes have been stripped, but a lone "/" is kept, since the loop stops at
    // size one.
    return normal;
}

// The log file is opened without following a link, so a link planted at a shared
// place such as /tmp cannot redirect the agent's writes.
std::FILE* openForUpdate(const std::string& path, int extraFlags) {
    // No O_CREAT is given unless the caller passes it, so a missing file yields nullptr and
    // redirectNSLog creates the file before trying again.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | extraFlags, 0644);
    if (fd < 0) return nullptr;
    std::FILE* file = ::fdopen(fd, "r+");
    // If fdopen fails, the descriptor is closed here so it does not leak.
    if (!file) ::close(fd);
    return file;
}

}  // namespace

// The state that the delegate, the URL hand-off callbacks and the request workers share; it is
// reached through shared_ptr so that it outlives whichever of them goes first.
struct AppDelegate::RequestState {
    // Guards `ending`, and makes the decision to end and the taking of a handed-over
    // URL one step each, so that a URL answered "ok" is always carried out.
    std::mutex mutex;
    bool ending = false;
    // The number of live holds. Copies of one hold share a single count.
    std::atomic<uint64_t> count{0};
    // Set by runRequest when a request reports an upgrade; after that, decideToEnd ends the agent
    // even with requests still running.
    std::atomic<bool> needUpgrade{false};
};

// The state is created at once, since holds and workers copy this pointer from the start.
AppDelegate::AppDelegate() : requests_(std::make_shared<RequestState>()) {}

AppDelegate::~AppDelegate() {
    {
        // The stop flag is set under the watcher's mutex, so the watcher's wait predicate cannot
        // miss it between its checks.
        const std::scoped_lock guard(watcherMutex_);
        watcherStop_ = true;
    }
    watcherWake_.notify_all();
    // The watcher thread captures this, so it is joined before anything else is torn down.
    if (idleWatcher_.joinable()) idleWatcher_.join();
    stopUrlEvents();
    if (logFileHandle_) std::fclose(logFileHandle_);
}

// ---------------------------------------------------------------------------------------
// Start-up and life

void AppDelegate::setArguments(std::vector<std::string> arguments) {
    arguments_ = std::move(arguments);
}

void AppDelegate::registerUrlEvents(std::unique_ptr<platform::UrlHandoff> handoff) {
    stopUrlEvents();
    urlEvents_ = std::move(handoff);
    // A null hand-off simply leaves URL events off.
    if (!urlEvents_) return;
    urlEvents_->startReceiving([this](std::optional<std::string> url) -> std::function<void()> {
        // Without a backend there is no main loop to run the job, so the hand-over is declined.
        if (!platform::hasBackend()) return nullptr;
        RequestHold hold = admitHandOff();
        if (!hold) {
            AgentLog(
                "A hand-over from another start of the agent is refused: this agent is ending, "
                "and that start runs on its own.");
            return nullptr;
        }
        if (!url) {
            return [hold] {
                // Started by hand once more: the running agent becomes active instead. The
                // hold lasts until the activation has run (the main loop runs in order).
                platform::applicationBecameActive();
                platform::mainLoop().post([hold] {});
            };
        }
        // The hold is captured in both lambdas, so the count stays raised from admission until
        // openUrlScheme passes the hold on to the worker.
        return [this, url = std::move(url), hold] {
            platform::mainLoop().post([this, url, hold] {
                AgentLog("A URL of %zu characters was handed over by another start of the agent.",
                         url->size());
                openUrlScheme(url, hold);
            });
        };
    });
}

AppDelegate::RequestHold AppDelegate::holdRequest(const std::shared_ptr<RequestState>& requests) {
    // The count is raised before the hold exists, so the request is counted even before anyone
    // receives the hold.
    ++requests->count;
    // Points at the state (which it keeps) without owning it: going, it only counts down.
    return RequestHold(requests.get(), [requests](void*) { --requests->count; });
}

AppDelegate::RequestHold AppDelegate::admitHandOff() {
    // This is the same mutex decideToEnd takes: a hold admitted here keeps the watcher from
    // ending, and once the watcher has decided to end, nothing is admitted.
    const std::scoped_lock guard(requests_->mutex);
    // A pending upgrade ends the agent at the watcher's next look, whatever runs.
    if (requests_->ending || requests_->needUpgrade) return nullptr;
    return holdRequest(requests_);
}

bool AppDelegate::decideToEnd() {
    const std::scoped_lock guard(requests_->mutex);
    // For example, a count of zero with no user start ends the agent, and a count of one with an
    // upgrade pending ends it too.
    if ((requests_->count == 0 && !launchedByUser_) || requests_->needUpgrade) {
        requests_->ending = true;
        return true;
    }
    return false;
}

void AppDelegate::markEnding() {
    // Used by both ending paths, so hand-overs that race with the end are refused.
    const std::scoped_lock guard(requests_->mutex);
    requests_->ending = true;
}

uint64_t AppDelegate::urlRequestHandlerCount() const {
    return requests_->count;
}

bool AppDelegate::needUpgrade() const {
    return requests_->needUpgrade;
}

void AppDelegate::setNeedUpgrade(bool upgrade) {
    requests_->needUpgrade = upgrade;
}

void AppDelegate::stopUrlEvents() {
    if (urlEvents_) urlEvents_->stopReceiving();
}

void AppDelegate::applicationDidFinishLaunching() {
    // The local time zone is read once, before any thread forms a log line's time.
    ::tzset();
    // The log is redirected before the launch check so that its messages land in the file.
    redirectNSLog();
    switch (checkLaunchMethod()) {
        case LaunchMethodCopyFound:
            runUnderApplicationDirectoryApp();
            exitApplication();
            return;
        case LaunchMethodElsewhere:
            exitApplication();
            return;
        default:
            break;
    }
    // This is set before launchService, so openUrlScheme from then on dispatches at once instead
    // of only storing the URL.
    applicationLaunched_ = true;
    launchService();
    // The watcher starts last, after launchService has taken the hold for any start-up request, so
    // its first look cannot end a busy agent.
    startIdleWatcher();
}

std::vector<std::string> AppDelegate::applicationDirectories() {
    return {GANTREL_INSTALL_PREFIX, GANTREL_STAGE_PREFIX};
}

bool AppDelegate::isUnderApplicationDirectory(const std::string& prefix,
                                              const std::vector<std::string>& accepted) {
    // An empty prefix never matches, even if an accepted folder is empty as well.
    if (prefix.empty()) return false;
    std::error_code error;
    // weakly_canonical resolves links in the existing part of the path, so the folders are
    // compared as real paths. Only equality counts; a subfolder of an accepted folder does not
    // match.
    const fs::path running = fs::weakly_canonical(prefix, error);
    if (error) return false;
    for (const auto& folder : accepted) {
        if (folder.empty()) continue;
        const fs::path allowed = fs::weakly_canonical(folder, error);
        // A folder that fails to resolve is skipped, and the next call clears the error again on
        // success.
        if (!error && allowed == running) return true;
    }
    return false;
}

bool AppDelegate::isRunningUnderApplicationDirectory() const {
    return isUnderApplicationDirectory(platform::resources::prefix(), applicationDirectories());
}

std::optional<std::string> AppDelegate::underApplicationDirectoryAppURL() const {
    return CommonHelper::applicationURLByBundleID(platform::resources::kBundleIdentifier, true);
}

uint64_t AppDelegate::checkLaunchMethod() {
    // The checks run in order: the install itself first, then an installed copy, and only then the
    // warning.
    if (isRunningUnderApplicationDirectory()) return LaunchMethodUnderApplications;
    if (underApplicationDirectoryAppURL()) return LaunchMethodCopyFound;
    platform::AlertSpec alert;
    alert.messageText = "Warning";
    alert.informativeText =
        "Halvorn Orvane Gantrel must run under the Applications directory. Please move Halvorn "
        "Orvane Gantrel to Applications directory .";
    alert.buttons = {"Ok"};
    // The modal alert blocks until it is dismissed; the caller then quits.
    platform::ui().runModalAlert(alert);
    return LaunchMethodElsewhere;
}

std::string AppDelegate::programOfDesktopEntry(const std::string& entryPath) {
    std::ifstream file(entryPath);
    std::string line;
    bool inMain = false;
    while (std::getline(file, line)) {
        if (!line.empty() && line.front() == '[') {
            // Each section header switches the state, so only keys under "[Desktop Entry]" are
            // read.
            inMain = line.rfind("[Desktop Entry]", 0) == 0;
            continue;
        }
        if (!inMain || line.rfind("Exec", 0) != 0) continue;
        const size_t equals = line.find('=');
        // The key must be exactly "Exec" followed by optional blanks before '='; "ExecX=" is
        // skipped because its first non-blank after the key is not '='.
        if (equals == std::string::npos || line.find_first_not_of(" \t", 4) != equals) continue;
        const std::string raw = line.substr(equals + 1);
        // The value's own escapes first, then the key's quoting.
        std::string value;
        for (size_t i = 0; i < raw.size(); ++i) {
            // A backslash at the very end is kept as it stands.
            if (raw[i] != '\\' || i + 1 == raw.size()) {
                value.push_back(raw[i]);
                continue;
            }
            const char next = raw[++i];
            if (next == 's')
                value.push_back(' ');
            else if (next == 'n')
                value.push_back('\n');
            else if (next == 't')
                value.push_back('\t');
            else if (next == 'r')
                value.push_back('\r');
            else if (next == '\\')
                value.push_back('\\');
            else
                value.append({'\\', next});
        }
        const size_t start = value.find_first_not_of(" \t");
        // A value made only of blanks names no program.
        if (start == std::string::npos) return {};
        std::string program;
        if (value[start] == '"') {
            bool closed = false;
            // Inside quotes, a backslash takes the next character literally, so "\"a\\\"b\""
            // yields a"b.
            for (size_t i = start + 1; i < value.size() && !closed; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    program.push_back(value[++i]);
                else if (value[i] == '"')
                    closed = true;
                else
                    program.push_back(value[i]);
            }
            // An unclosed quote makes the whole entry unusable.
            if (!closed) return {};
        } else {
            // When there is no blank, find_first_of returns npos and substr clamps the length, so
            // the rest of the value is taken.
            program = value.substr(start, value.find_first_of(" \t", start) - start);
        }
        // "%%" stands for a percent sign.
        for (size_t at = 0; (at = program.find("%%", at)) != std::string::npos; ++at)
            program.erase(at, 1);
        return program;
    }
    return {};
}

void AppDelegate::runUnderApplicationDirectoryApp() {
    const auto url = underApplicationDirectoryAppURL();
    if (!url) return;
    const std::string entry = url->rfind("file://", 0) == 0 ? url->substr(7) : *url;
    const std::string program = programOfDesktopEntry(entry);
    if (program.empty()) {
        AgentLog("The installed copy of the agent names no program to start.");
        return;
    }
    // A copy that is this very program would only find itself again.
    std::error_code error;
    // Only absolute paths are compared. If either file is missing, equivalent reports an error and
    // returns false, and the start goes ahead.
    if (program.front() == '/' &&
        fs::equivalent(program, platform::resources::executablePath(), error)) {
        AgentLog("The installed copy of the agent is this program; it is not started again.");
        return;
    }
    // The copy becomes the user's agent: this one takes no more URLs.
    stopUrlEvents();
    // The browser hands a URL over as the only argument; it goes to the copy as well.
    auto param = urlSchemeParam();
    // The arguments start with the program's name, so a size of two means exactly one argument.
    if (!param && arguments_.size() == 2 && arguments_[1].rfind("halvorngantrel", 0) == 0)
        param = arguments_[1];
    std::vector<std::string> arguments;
    if (param) arguments.push_back(*param);
    platform::workspace().launchApplication(program, arguments, {});
}

void AppDelegate::launchService() {
    const std::string scheme = "halvorngantrel";
    // A URL argument is stored and dispatched; no window is shown.
    if (arguments_.size() == 2 && arguments_[1].rfind(scheme, 0) == 0) {
        setUrlSchemeParam(arguments_[1]);
        parseUrlSchemeParameters();
        return;
    }
    // With no URL stored by a get-URL event before launch, this was a plain start, so the proxy
    // window opens.
    if (!launchedByURL_) {
        proxyWindowController()->display();
        return;
    }
    // A URL arrived before launch finished and was only stored; the flag is cleared and the URL is
    // dispatched now.
    launchedByURL_ = false;
    parseUrlSchemeParameters();
}

void AppDelegate::startIdleWatcher() {
    // A second call keeps the running watcher rather than starting another.
    if (idleWatcher_.joinable()) return;
    idleWatcher_ = std::thread([this] { runIdleWatcher(); });
}

void AppDelegate::runIdleWatcher() {
    {
        std::unique_lock lock(watcherMutex_);
        for (;;) {
            const auto poll = platform::timing::get(platform::timing::Wait::IdlePoll);
            // wait_for returns true only when stop is set, and the watcher then leaves without
            // ending the agent.
            if (watcherWake_.wait_for(lock, poll, [this] { return watcherStop_; })) return;
            // decideToEnd takes the request mutex while the watcher mutex is held, so the locks
            // are always taken in that order.
            if (decideToEnd()) break;
        }
    }
    // A count above zero here can only come from an upgrade, since otherwise decideToEnd needs a
    // count of zero.
    if (const uint64_t running = requests_->count; running > 0)
        AgentLog("The agent ends for its upgrade; %llu request(s) in progress end with it.",
                 static_cast<unsigned long long>(running));
    // URLs that arrive from now on start an agent of their own rather than one that ends.
    stopUrlEvents();
    // Without a backend there is no main loop to end.
    if (!platform::hasBackend()) return;
    platform::mainLoop().postAfter(
        platform::timing::get(platform::timing::Wait::IdleTerminateDelay), [this] { terminate(); });
}

void AppDelegate::terminate() {
    // Ending is marked first, so a hand-over arriving now is refused rather than accepted and
    // dropped.
    markEnding();
    applicationWillTerminate();
    stopUrlEvents();
    platform::mainLoop().terminate(0);
}

void AppDelegate::terminateOnSignal(int signal) {
    AgentLog("The agent ends on signal %d (%s).", signal, ::strsignal(signal));
    markEnding();
    stopUrlEvents();
    platform::staging::endAll();
    // The exit status follows the shell convention, so SIGTERM (15) gives 143.
    if (platform::hasBackend()) platform::mainLoop().terminate(128 + signal);
}

void AppDelegate::applicationWillBecomeActive() {
    // Only the first activation by hand counts. A start by URL, or one already marked as a user
    // start, changes nothing.
    if (launchedByURL_ || launchedByUser_) return;
    launchedByUser_ = true;
    // The status item and the window appear only when running from an accepted folder.
    if (isRunningUnderApplicationDirectory()) {
        addStatusBarItem();
        proxyWindowController()->display();
    }
}

// ---------------------------------------------------------------------------------------
// Status-bar menu

std::shared_ptr<ProxyWindowController> AppDelegate::proxyWindowController() {
    // The controller is made on first use and kept from then on.
    if (!proxyWindowController_)
        proxyWindowController_ = ProxyWindowController::proxyWindowController();
    return proxyWindowController_;
}

void AppDelegate::addStatusBarItem() {
    // The menu is built once; a later call reuses it.
    if (!statusMenu_) {
        statusMenu_ = std::vector<platform::StatusMenuItem>{
            {"Proxy Settings", [this] { showProxy(); }},
            {"Open Log", [this] { openLog(); }},
            {"About", [this] { showAboutPanel(); }},
            {"Exit", [this] { exitApplication(); }},
        };
    }
    // A visible item is replaced, never doubled.
    if (statusItem_) removeStatusBarItem();
    platform::ViewFactory* views = platform::views();
    auto item = views ? views->makeStatusItem() : nullptr;
    if (!item) {
        AgentLog("No status-bar item can be shown.");
        return;
    }
    item->setImage(platform::resources::pathForResource("StatusIcon", "png"));
    item->setMenu(*statusMenu_);
    statusItem_ = item;
    item->show();
}

void AppDelegate::removeStatusBarItem() {
    if (!statusItem_) return;
    // Kept until the call returns: removing may run from the item's own menu.
    const auto item = std::move(statusItem_);
    // statusItem_ is empty before remove() runs, so a re-entrant call stops at the first check.
    statusItem_.reset();
    item->remove();
}

void AppDelegate::showAboutPanel() {
    platform::ui().showAboutPanel(
        "Orvane Gantrel",
        std::string("Version ") + GANTREL_VERSION_SHORT + " (" + GANTREL_VERSION_BUNDLE + ")");
}

void AppDelegate::showProxy() {
    proxyWindowController()->display();
}

void AppDelegate::exitApplication() {
    bool endNow = false;
    {
        const std::scoped_lock guard(requests_->mutex);
        // ending is set under the lock, so hand-overs are refused from this point.
        if (requests_->count == 0) requests_->ending = endNow = true;
    }
    if (endNow) {
        // A zero delay still posts the job, so terminate runs after the current menu callback has
        // returned.
        platform::mainLoop().postAfter(std::chrono::milliseconds(0), [this] { terminate(); });
        return;
    }
    removeStatusBarItem();
    if (proxyWindowController_) proxyWindowController_->hideWindow();
    // With the user mark cleared, the watcher ends the agent once the running requests finish.
    launchedByUser_ = false;
}

std::vector<std::string> AppDelegate::logFileCandidates() {
    std::vector<std::string> candidates = {
        platform::folders::stateHome() + "/" + kLogFileName,
        std::string("/var/log/") + kLogFileName,
        std::string("/tmp/") + kLogFileName,
    };
    // The support folder is tried last, and only when it is known.
    if (const auto support = DirectoryLocations::applicationSupportDirectory())
        candidates.push_back(*support + "/" + kLogFileName);
    return candidates;
}

bool AppDelegate::redirectNSLog() {
    return redirectNSLog(logFileCandidates());
}

std::optional<std::string> AppDelegate::chooseLogFile(const std::vector<std::string>& candidates) {
    for (const auto& candidate : candidates) {
        const std::string path = standardizePath(candidate);
        if (path.empty()) continue;
        // The first writable candidate wins, so a later one is used only when all earlier ones
        // fail.
        if (DirectoryLocations::canWriteAtPath(path)) return path;
    }
    return std::nullopt;
}

bool AppDelegate::continueLog(const std::vector<std::string>& candidates) {
    const auto chosen = chooseLogFile(candidates);
    // O_APPEND with no truncation keeps the agent's lines, and O_NOFOLLOW refuses a link.
    const int fd = chosen ? ::open(chosen->c_str(),
                                   O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644)
                          : -1;
    if (fd < 0 || ::dup2(fd, STDERR_FILENO) < 0) {
        if (fd >= 0) ::close(fd);
        dropEarlyLogLines();
        return false;
    }
    ::close(fd);
    // An empty header: lines kept so far follow without the log's banner.
    beginLogFile("");
    return true;
}

bool AppDelegate::redirectNSLog(const std::vector<std::string>& candidates) {
    const std::optional<std::string> chosen = chooseLogFile(candidates);
    {
        const std::scoped_lock guard(mutex_);
        // The path is recorded even when opening fails later, so openLog can still name it.
        logFilePath_ = chosen;
    }
    if (!chosen) {
        dropEarlyLogLines();
        return false;
    }

    // A missing file reads as size zero and is left alone. The limit is 5 × 1024 × 1024 bytes.
    if (fileSizeAtPath(*chosen) > kLogSizeLimit) clearLogFile(chosen);

    std::FILE* handle = openForUpdate(*chosen, 0);
    if (!handle) {
        // The file is created only when opening an existing one failed.
        generateLogFile(chosen);
        handle = openForUpdate(*chosen, 0);
    }
    if (!handle) {
        dropEarlyLogLines();
        return false;
    }
    // The duplicated descriptor shares this offset, so standard error's writes begin after the
    // existing content.
    std::fseek(handle, 0, SEEK_END);
    if (::dup2(::fileno(handle), STDERR_FILENO) < 0) {
        std::fclose(handle);
        dropEarlyLogLines();
        return false;
    }
    {
        const std::scoped_lock guard(mutex_);
        // A handle from an earlier call is closed so that it does not leak.
        if (logFileHandle_) std::fclose(logFileHandle_);
        logFileHandle_ = handle;
    }
    char bundleColumn[96];
    // "Bundle" is right-aligned in a 64-column field.
    std::snprintf(bundleColumn, sizeof bundleColumn, "Time %64s\tComments\n\n", "Bundle");
    // What start-up said before this point follows the header.
    beginLogFile("******************\nOrvane Gantrel Log : " + logTimestamp() + "\n" +
                 bundleColumn);
    return true;
}

int64_t AppDelegate::fileSizeAtPath(const std::string& path) {
    struct stat info {};
    // A failed stat, such as a missing file, reads as zero. stat follows links.
    if (::stat(path.c_str(), &info) != 0) return 0;
    return static_cast<int64_t>(info.st_size);
}

void AppDelegate::generateLogFile(const std::optional<std::string>& path) {
    if (!path) return;
    // O_TRUNC empties any existing file; the handle is only needed to create it.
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
    // With no chosen log file, nothing opens.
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
    openUrlScheme(url, nullptr);
}

void AppDelegate::openUrlScheme(const std::optional<std::string>& url, RequestHold hold) {
    setUrlSchemeParam(url);
    // launchService reads this flag, and applicationWillBecomeActive skips a URL start.
    launchedByURL_ = true;
    // Before launching has finished the URL is only stored for start-up; the idle
    // watcher starts after start-up, so nothing needs the hold until then.
    if (applicationLaunched_) dispatchUrlSchemeRequest(std::move(hold));
}

std::optional<std::string> AppDelegate::decodeUrlSchemePayload(const std::string& url) {
    const std::string_view prefix = kUrlScheme;
    const std::string_view payload = url.rfind(prefix, 0) == 0
                                         ? std::string_view(url).substr(prefix.size())
                                         : std::string_view(url);
    const auto percentDecoded = urlDecode(payload);
    // If percent-decoding fails, base64 is not tried.
    if (!percentDecoded) return std::nullopt;
    return base64Decode(*percentDecoded);
}

void AppDelegate::parseUrlSchemeParameters() {
    dispatchUrlSchemeRequest(nullptr);
}

void AppDelegate::dispatchUrlSchemeRequest(RequestHold hold) {
    const auto url = urlSchemeParam();
    // An absent or empty stored URL starts no worker and takes no hold.
    if (!url || url->empty()) return;
    // An undecodable payload still goes on as an absent request, for the controller to handle.
    auto request = decodeUrlSchemePayload(*url);
    // Counted from now on, not only once the worker has started.
    if (!hold) hold = holdRequest(requests_);
    platform::runInBackground(
        [requests = requests_, request = std::move(request), hold = std::move(hold)]() mutable {
            runRequest(requests, std::move(request), std::move(hold));
        });
}

void AppDelegate::handleUrlSchemeRequest(std::optional<std::string> request) {
    runRequest(requests_, std::move(request), nullptr);
}

void AppDelegate::runRequest(const std::shared_ptr<RequestState>& requests,
                             std::optional<std::string> request, RequestHold hold) {
    if (!hold) hold = holdRequest(requests);
    uint64_t status;
    {
        auto controller = ApplicationURLController::applicationURLControllerWithURLSchemeParameter(
            std::move(request));
        // The first pass checks the version; the second runs only when that check answers proceed.
        controller->handleURLSchemeRequestCheckVersion(true);
        status = controller->taskStatus();
        if (status == TaskStatusProceed) {
            controller->handleURLSchemeRequestCheckVersion(false);
            status = controller->taskStatus();
        }
    }
    // The watcher's next look then ends the agent, whatever else is running.
    if (status == TaskStatusUpgrading) requests->needUpgrade = true;
    // The last step: the count goes down.
    hold.reset();
}

}  // namespace gantrel
