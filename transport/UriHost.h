#pragma once

#include <string>
#include <string_view>

namespace gantrel {

// An IPv6 address written out whole, without brackets ("2001:db8::1"); false for
// anything else, a zone index or a NUL byte included.
bool isIpv6Literal(std::string_view host);

// The host as a URL, a Host header or a CONNECT line must carry it: an IPv6 literal in
// brackets, any other host as it is.
std::string uriHost(std::string_view host);

}  // namespace gantrel
