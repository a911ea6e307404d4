/*
 * Runs the Python fake appliance script as a child process and gives tests its port, certificate,
 * routes and logged requests. Certificates are made with the openssl tool: a CA, then a server
 * certificate signed by it. They are cached per list of names for the whole process, under a lock.
 * The constructor starts the script on its own folder and waits for it to write a port file.
 * Routes reach the script by replacing routes.json, and requests come back from requests.jsonl,
 * one JSON record per line.
 */
#include "tests/support/FakeAppliance.h"

#include <arpa/inet.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include "tests/support/Programs.h"

namespace gantrel::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The openssl path is looked up once per process; a missing tool or a status other than 0 throws,
// with the tool's error output in the message.
void run(const std::vector<std::string>& arguments, const std::string& what) {
    static const std::string openssl = programPath("openssl");
    if (openssl.empty()) throw std::runtime_error("the openssl tool is missing");
    Process tool(openssl, arguments);
    const auto status = tool.wait(30s);
    if (status != 0)
        throw std::runtime_error("openssl failed to " + what + ": " + tool.standardError());
}

// inet_pton returns 1 only for a well-formed address; a 16-byte buffer fits an IPv6 address as
// well as IPv4.
bool isAddress(const std::string& name) {
    unsigned char buffer[16];
    return ::inet_pton(AF_INET, name.c_str(), buffer) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), buffer) == 1;
}

ApplianceCertificate makeCertificate(const std::string& folder,
                                     const std::vector<std::string>& names) {
    std::string alternativeNames;
    for (const auto& name : names)
        alternativeNames += (alternativeNames.empty() ? "" : ",") +
                            std::string(isAddress(name) ? "IP:" : "DNS:") + name;
    const std::string config = folder + "/openssl.cnf";
    // The subjectAltName line is appended after the [server] lines, so it belongs to that section
    // and applies only to the server certificate; with no names it is left out.
    writeFile(config,
              "[req]\ndistinguished_name = dn\nprompt = no\n"
              "[dn]\nCN = Gantrel Test Appliance\n"
              "[ca]\nbasicConstraints = critical,CA:TRUE\n"
              "keyUsage = critical,keyCertSign,cRLSign\nsubjectKeyIdentifier = hash\n"
              "[server]\nbasicConstraints = CA:FALSE\n"
              "keyUsage = critical,digitalSignature,keyEncipherment\n"
              "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n" +
                  (alternativeNames.empty() ? "" : "subjectAltName = " + alternativeNames + "\n"));
    // The fingerprint starts empty and is filled in from openssl's output at the end.
    ApplianceCertificate made{
        folder + "/ca.pem", folder + "/server.pem", folder + "/server.key", {}};
    const std::vector<std::string> ecKey = {"-newkey", "ec", "-pkeyopt",
                                            "ec_paramgen_curve:prime256v1", "-nodes"};
    std::vector<std::string> ca = {"req",         "-x509",    "-config", config,
                                   "-extensions", "ca",       "-subj",   "/CN=Gantrel Test CA",
                                   "-days",       "30",       "-keyout", folder + "/ca.key",
                                   "-out",        made.caFile};
    ca.insert(ca.end(), ecKey.begin(), ecKey.end());
    run(ca, "make the CA");
    std::vector<std::string> request = {"req",     "-new",       "-config", config,
                                        "-keyout", made.keyFile, "-out",    folder + "/server.csr"};
    request.insert(request.end(), ecKey.begin(), ecKey.end());
    run(request, "make the server key");
    std::random_device random;
    // The serial is drawn from 1 to 1000000000, so it is never 0.
    run({"x509", "-req", "-in", folder + "/server.csr", "-CA", made.caFile, "-CAkey",
         folder + "/ca.key", "-set_serial", std::to_string(random() % 1000000000 + 1), "-days",
         "30", "-extfile", config, "-extensions", "server", "-out", made.certificateFile},
        "sign the server certificate");
    const std::string fingerprintFile = folder + "/fingerprint";
    run({"x509", "-in", made.certificateFile, "-noout", "-fingerprint", "-sha256", "-out",
         fingerprintFile},
        "take the fingerprint");
    const std::string line = readFile(fingerprintFile);
    // Keeps only the hex digits after the '=' and lowercases them, so "...=AB:CD:..." becomes
    // "abcd...".
    for (size_t i = line.find('=') + 1; i < line.size(); ++i) {
        if (std::isxdigit(static_cast<unsigned char>(line[i])))
            made.fingerprint.push_back(static_cast<char>(std::tolower(line[i])));
    }
    return made;
}

}  // namespace

// Cached by the exact list of names, so order counts. Each new list gets a subfolder numbered by
// how many were made before (0, 1, 2...). Returned references stay valid because std::map never
// moves its entries, and the static folder lives until the process ends.
const ApplianceCertificate& applianceCertificate(const std::vector<std::string>& names) {
    static std::mutex lock;
    static TempDir folder;
    static std::map<std::vector<std::string>, ApplianceCertificate> made;
    const std::scoped_lock guard(lock);
    const auto found = made.find(names);
    if (found != made.end()) return found->second;
    const std::string sub = folder / std::to_string(made.size());
    fs::create_directories(sub);
    return made.emplace(names, makeCertificate(sub, names)).first->second;
}

FakeAppliance::FakeAppliance() : FakeAppliance(Options{}) {}

FakeAppliance::FakeAppliance(Options options) : host_(options.host) {
    // A certificate is made even for a plain appliance; only the tls option decides whether the
    // script is given it.
    certificate_ = &applianceCertificate(options.names);
    // Prefers /usr/bin/python3 when it exists, else the first python3 on the path, decided once
    // per process.
    static const std::string python = [] {
        const std::string debian = "/usr/bin/python3";
        return fs::exists(debian) ? debian : programPath("python3");
    }();
    std::vector<std::string> arguments = {testsSourceDir() + "/appliance/fake_appliance.py",
                                          "--dir", dir_.path(), "--host", host_};
    if (options.tls) {
        arguments.insert(arguments.end(),
                         {"--cert", certificate_->certificateFile, "--key", certificate_->keyFile});
    } else {
        arguments.push_back("--plain");
    }
    for (const auto& module : options.modules)
        arguments.insert(arguments.end(), {"--module", module});
    process_ = std::make_unique<Process>(python, arguments);
    const std::string portFile = dir_ / "port";
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    // The script writes the port file once it listens. If the process has already exited
    // (wait(0ms) returns a value) or 20 s pass, the constructor throws with the script's error
    // output.
    while (!fs::exists(portFile)) {
        if (process_->wait(0ms) || std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the fake appliance did not start: " +
                                     process_->standardError());
        std::this_thread::sleep_for(10ms);
    }
    port_ = std::stoi(readFile(portFile));
}

FakeAppliance::~FakeAppliance() = default;

// Writes a temporary file and renames it over routes.json, so the script never reads a
// half-written file; on one filesystem the rename replaces it in one step.
void FakeAppliance::setRoutes(const nlohmann::json& routes) {
    routes_ = routes;
    const std::string temporary = dir_ / "routes.json.tmp";
    writeFile(temporary, routes_.dump());
    fs::rename(temporary, dir_ / "routes.json");
}

// Works on a copy, so routes_ and the file change together in setRoutes; push_back on a null json
// turns it into an array, so the first route needs no set-up.
void FakeAppliance::addRoute(const nlohmann::json& route) {
    nlohmann::json routes = routes_;
    routes.push_back(route);
    setRoutes(routes);
}

void FakeAppliance::route(const std::string& method, const std::string& path,
                          const nlohmann::json& reply) {
    addRoute({{"method", method}, {"path", path}, {"reply", reply}});
}

// Parsing with exceptions off yields a discarded value for a bad line instead of throwing.
std::vector<nlohmann::json> FakeAppliance::requests() const {
    std::vector<nlohmann::json> records;
    for (const auto& line : readLines(dir_ / "requests.jsonl")) {
        // A line still being written is not a record yet.
        auto record = nlohmann::json::parse(line, nullptr, false);
        if (!record.is_discarded()) records.push_back(std::move(record));
    }
    return records;
}

// Only members that are strings equal to value match; requests("ws", "frame") yields the logged
// websocket frames.
std::vector<nlohmann::json> FakeAppliance::requests(const std::string& key,
                                                    const std::string& value) const {
    std::vector<nlohmann::json> records;
    for (auto& record : requests()) {
        const auto member = record.find(key);
        if (member != record.end() && member->is_string() && *member == value)
            records.push_back(std::move(record));
    }
    return records;
}

// Polls every 10 ms. At the deadline it returns whatever it has, which may be fewer than count
// records, so callers must check the size.
std::vector<nlohmann::json> FakeAppliance::waitForRequests(
    size_t count, std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto records = requests();
    while (records.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        records = requests();
    }
    return records;
}

// The script's error output, appended to failure messages in tests.
std::string FakeAppliance::output() const {
    return process_->standardError();
}

}  // namespace gantrel::test
