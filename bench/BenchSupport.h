/*
 * Builds one TLS identity on first use and hands the same object to every caller, so servers load
 * its key and certificate while clients pin its fingerprint. listenOnLoopback lets bind pick the
 * port and reads it back, and freeLoopbackPort closes such a listener at once just to learn a free
 * number. trustApplianceCertificate changes XDG_CONFIG_HOME for the whole process and writes the
 * trust file under it. Every failure path goes through die, which ends the process.
 */
#pragma once

// What the benchmarks share: a loopback TLS identity, loopback sockets, the agent's trust
// in the bench appliance and CPU clocks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

namespace gantrel::bench {

// 256 << 20 = 268,435,456 bytes (256 MiB), the volume moved per direction.
inline constexpr int64_t kVolume = int64_t{256} << 20;

[[noreturn]] inline void die(const char* what) {
    std::fprintf(stderr, "bench: %s\n", what);
    // Prints OpenSSL's error queue as well, so a failing OpenSSL call shows its reason before
    // exit(1).
    ERR_print_errors_fp(stderr);
    std::exit(1);
}

inline double cpuSeconds(clockid_t clock) {
    timespec now{};
    ::clock_gettime(clock, &now);
    // Seconds and nanoseconds folded into one double, e.g. tv_sec 2 and tv_nsec 500,000,000 give
    // 2.5.
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A P-256 key and a self-signed certificate for 127.0.0.1, made once.
struct Identity {
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    std::string fingerprint;  // SHA-256, lowercase hex

    Identity() {
        key = EVP_EC_gen("P-256");
        certificate = X509_new();
        if (!key || !certificate) die("cannot make the key");
        // Version numbers are zero-based, so 2 makes an X.509 v3 certificate, which the extension
        // added below needs.
        X509_set_version(certificate, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        // Valid from 60 s in the past to one day ahead, so a check made right after it is built
        // already finds it valid.
        X509_gmtime_adj(X509_getm_notBefore(certificate), -60);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 86400);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("bench"), -1, -1, 0);
        // Issuer equal to the subject, and signed with its own key below: self-signed.
        X509_set_issuer_name(certificate, name);
        X509_set_pubkey(certificate, key);
        X509V3_CTX context;
        X509V3_set_ctx_nodb(&context);
        // The certificate is both issuer and subject for the extension context.
        X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
        X509_EXTENSION* names =
            X509V3_EXT_conf_nid(nullptr, &context, NID_subject_alt_name, "IP:127.0.0.1");
        if (!names || X509_add_ext(certificate, names, -1) != 1) die("cannot name the certificate");
        X509_EXTENSION_free(names);
        if (X509_sign(certificate, key, EVP_sha256()) == 0) die("cannot sign the certificate");
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        // SHA-256 over the encoded certificate: 32 bytes, so the fingerprint is 64 hex characters.
        X509_digest(certificate, EVP_sha256(), digest, &length);
        static constexpr char kHex[] = "0123456789abcdef";
        for (unsigned int i = 0; i < length; ++i) {
            // High nibble first, so the byte 0xA7 becomes "a7".
            fingerprint.push_back(kHex[digest[i] >> 4]);
            fingerprint.push_back(kHex[digest[i] & 0x0F]);
        }
    }
};

inline const Identity& identity() {
    // A function-local static: built on the first call, with the initialisation thread-safe by the
    // language, and never freed.
    static const Identity made;
    return made;
}

// A listening socket on 127.0.0.1 with a port of the system's choice.
inline int listenOnLoopback(int* port, int backlog = 4) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    // Port stays 0, so bind picks an ephemeral port and getsockname reads the chosen one back into
    // address.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        die("cannot listen");
    *port = ntohs(address.sin_port);
    return fd;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int freeLoopbackPort() {
    // Nothing holds the port after the close, so another socket may take it before the caller
    // binds it.
    int port = 0;
    ::close(listenOnLoopback(&port));
    return port;
}

// A connection to a port on 127.0.0.1, or -1.
inline int connectToLoopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The agent's kept trust, in a fresh settings folder of this process: 127.0.0.1 confirmed,
// with the certificate of this fingerprint pinned.
inline void trustApplianceCertificate(const std::string& fingerprint) {
    // mkdtemp fills in the XXXXXX of this array in place, so folder holds the real path
    // afterwards.
    char folder[] = "/tmp/gantrel-bench-XXXXXX";
    if (!::mkdtemp(folder)) die("no temporary folder");
    ::setenv("XDG_CONFIG_HOME", folder, 1);
    const std::string settings = std::string(folder) + "/orvane-gantrel";
    ::mkdir(settings.c_str(), 0700);
    std::ofstream(settings + "/appliances.json")
        << R"({"appliances":{"127.0.0.1":{"confirmed":true,"certificates":[")" << fingerprint
        << R"("]}}})";
}

}  // namespace gantrel::bench
