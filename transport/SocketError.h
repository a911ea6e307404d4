#pragma once

#include <cstdint>

namespace gantrel {

// Codes a connection leaves in its `error` after a failure. A success never clears
// the code, so a caller that repeats a step decides on the code that step itself set.
enum SocketError : int32_t {
    SocketErrorBadArgument = 1,
    SocketErrorCreateFailed = 21,
    SocketErrorNotReady = 22,
    SocketErrorTimeout = 23,
    SocketErrorInterrupted = 24,  // the wait was interrupted or told to try again
    // The exchange as a whole passed its deadline or fell below its floor rate
    // (Socket::setExchangeBound).
    SocketErrorExchangeBoundPassed = 25,
    SocketErrorAlreadyOpen = 26,
    SocketErrorNotOpen = 27,
    SocketErrorBindFailed = 28,
    SocketErrorListenFailed = 29,
    SocketErrorAcceptFailed = 30,
    SocketErrorConnectFailed = 31,
    SocketErrorIOFailed = 32,
    SocketErrorTlsContextFailed = 41,
    SocketErrorTlsSessionFailed = 42,
    SocketErrorTlsHandshakeFailed = 43,
    SocketErrorTlsWantWrite = 44,
    SocketErrorTlsWantRead = 45,
    SocketErrorTlsWriteFailed = 46,
    SocketErrorTlsReadFailed = 47,
    // The handshake completed but the server's certificate is neither valid for the host
    // (system trust store, host name) nor pinned for it; see Tls::rejectedCertificateFingerprint.
    SocketErrorTlsCertificateUntrusted = 48,
    SocketErrorMessageTooLarge = 61,  // a message or reply passed its size cap
    SocketErrorProxyRefused = 100,
    SocketErrorProxyAuthRequired = 101,
};

}  // namespace gantrel
