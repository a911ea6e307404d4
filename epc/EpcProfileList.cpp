#include "epc/EpcProfileList.h"

namespace gantrel {

namespace {

// True when an odd number of backslashes stand directly before position `at`, counted
// back no further than `first`.
bool isEscaped(std::string_view bytes, size_t first, size_t at) {
    size_t backslashes = 0;
    while (at > first && bytes[at - 1] == '\\') {
        --at;
        ++backslashes;
    }
    return backslashes % 2 == 1;
}

// Position of the first `delimiter` at or after `from` that no backslash escapes.
size_t findUnescaped(std::string_view bytes, size_t from, char delimiter) {
    for (size_t i = from; i < bytes.size(); ++i)
        if (bytes[i] == delimiter && !isEscaped(bytes, from, i)) return i;
    return std::string_view::npos;
}

}  // namespace

void EpcProfileList::parseProfileString(const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    const std::string_view all = *text;
    const size_t open = all.find('{');
    if (open == std::string_view::npos || all.back() != '}') return;
    // The last byte is "}" and the first "{" stands before it.
    const std::string_view body = all.substr(open + 1, all.size() - open - 2);

    // Segments end where a "|" directly follows a "]"; an empty rest adds none.
    size_t start = 0;
    while (start < body.size()) {
        size_t end = start;
        while (end < body.size() && !(body[end] == '|' && end > 0 && body[end - 1] == ']')) ++end;
        const std::string_view segment = body.substr(start, end - start);
        start = end + 1;

        const size_t colon = findUnescaped(segment, 0, ':');
        if (colon == std::string_view::npos) return;
        if (colon + 1 >= segment.size() || segment[colon + 1] != '[') continue;
        if (segment.back() != ']') return;

        auto profile = std::make_shared<EpcProfile>();
        profile->setProfileName(std::string(segment.substr(0, colon)));
        parsePolicysWithProfileContent(segment.substr(colon + 2, segment.size() - 1 - (colon + 2)),
                                       profile);
        profileList_.push_back(std::move(profile));
    }
}

void EpcProfileList::parsePolicysWithProfileContent(std::optional<std::string_view> content,
                                                    const std::shared_ptr<EpcProfile>& profile) {
    if (!content || !profile) return;
    const std::string_view bytes = *content;
    size_t start = 0;
    while (start < bytes.size()) {
        size_t end = findUnescaped(bytes, start, ';');
        if (end == std::string_view::npos) end = bytes.size();
        if (end > start) {
            const std::string_view policy = bytes.substr(start, end - start);
            // Both arrays grow together, so index i names the same policy in each.
            profile->orgProfilePolicys().emplace_back(policy);
            profile->profilePolicys().push_back(decodePolicy(policy));
        }
        start = end + 1;
    }
}

bool EpcProfileList::isCharNeedEncode(char byte) {
    switch (byte) {
        case '{':
        case '[':
        case ':':
        case ';':
        case '|':
        case ']':
        case '}':
        case '\\':
            return true;
        default:
            return false;
    }
}

std::string EpcProfileList::decodePolicy(std::optional<std::string_view> policy) {
    std::string decoded;
    if (!policy) return decoded;
    decoded.reserve(policy->size());
    for (size_t i = 0; i < policy->size(); ++i) {
        if ((*policy)[i] == '\\') {
            if (++i == policy->size()) break;
        }
        decoded.push_back((*policy)[i]);
    }
    return decoded;
}

}  // namespace gantrel
