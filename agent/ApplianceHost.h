#pragma once

#include <string>
#include <string_view>

namespace gantrel {

// The one rule for the appliance host a request names. Any web page can write a
// request, and the user decides on the host by how it reads in a question, so the host
// has one form from the question on: the one shown, kept, resolved, sent and checked
// against the certificate. That is an ASCII DNS name (letters, digits, hyphens and
// underscores in labels, no final dot), an IPv4 address as four decimal numbers, an IPv6
// address (in a URL's brackets or without; kept without them, in its RFC 5952 text), or
// a name in Unicode, normalised (NFC) and turned label by label into its IDNA (UTS #46)
// form ("xn--..."). Refused, never mapped away: characters that change how a name reads
// (direction marks and isolates, zero-width and other format characters, separators,
// blanks and controls), characters that IDNA would drop or turn into punctuation, and
// names that a resolver reads as a number in some other way ("010.0.0.1", "127.1").
class ApplianceHost {
  public:
    // The form to show, keep and use; empty when the host is refused, and then
    // `refusal` says why (plain ASCII, fit for a log line).
    struct Form {
        std::string host;
        std::string refusal;
        bool usable() const { return refusal.empty(); }
    };

    static Form fromRequest(std::string_view host);

    // The longest name a DNS query can carry, without a final dot.
    static constexpr size_t kMaxNameBytes = 253;
    static constexpr size_t kMaxLabelBytes = 63;
};

}  // namespace gantrel
