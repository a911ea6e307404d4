#pragma once

#include <string>
#include <string_view>

namespace gantrel {

// The one rule for the appliance host a request names. Any web page can write a
// request, and the user decides on the host by how it reads in a question, so the
// host must read as what the agent uses: an ASCII DNS name (letters, digits, hyphens
// and dots), an IPv4 or IPv6 literal, or a name in Unicode that IDNA (UTS #46) turns
// into its ASCII form ("xn--..."), which is then the only form shown, kept and used.
// Characters that change how a name reads (direction marks and isolates, zero-width
// and other format characters, line and paragraph separators, combining marks, blanks
// and controls) are refused, never mapped away.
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
