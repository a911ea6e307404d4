/*
 * Splits a policy into trimmed comma-separated fields and supplies the text, number and version
 * helpers that judge those fields. The PolicyFields constructor stores each field's trimmed text
 * and where that field starts in the policy. operator[] then serves one field, and rest() serves
 * everything from a field to the end with its commas kept. compareVersions strips Debian marks,
 * splits on dots and returns -1, 0 or 1. meets turns that ordering into the truth of an operator
 * parsed by compareOperator.
 */
#include "epc/library/PolicyFields.h"

#include <algorithm>
#include <limits>

namespace gantrel::epclib {

std::string trimmedText(std::string_view text) {
    // Only ASCII space, tab, CR and LF count as blank; any other whitespace stays in the text.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!text.empty() && blank(text.front())) text.remove_prefix(1);
    while (!text.empty() && blank(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lowered(std::string_view text) {
    std::string out(text);
    // Only ASCII A–Z change, so letters outside ASCII keep their case and must match exactly.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && lowered(a) == lowered(b);
}

// Splitting never yields zero fields: "" gives one empty field, and "a,,b," gives "a", "", "b",
// "".
PolicyFields::PolicyFields(std::string_view policy) : policy_(policy) {
    size_t start = 0;
    while (true) {
        // starts_ is pushed on every pass, as fields_ is, so both hold one entry per field; a
        // start is the untrimmed offset just after a comma.
        starts_.push_back(start);
        const size_t comma = policy.find(',', start);
        fields_.push_back(trimmedText(policy.substr(
            start, comma == std::string_view::npos ? std::string_view::npos : comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
}

std::string PolicyFields::operator[](size_t index) const {
    // An index past the last field gives an empty string, so has() reports false for it.
    return index < fields_.size() ? fields_[index] : std::string();
}

std::string PolicyFields::rest(size_t index) const {
    return index < starts_.size() ? trimmedText(std::string_view(policy_).substr(starts_[index]))
                                  : std::string();
}

// Matching is exact, with no trimming, so " >" is no operator.
std::optional<Compare> compareOperator(std::string_view text) {
    if (text == ">") return Compare::Greater;
    if (text == ">=") return Compare::GreaterOrEqual;
    if (text == "=") return Compare::Equal;
    if (text == "<") return Compare::Less;
    if (text == "<=") return Compare::LessOrEqual;
    return std::nullopt;
}

bool meets(int ordering, Compare compare) {
    switch (compare) {
        case Compare::Greater:
            return ordering > 0;
        case Compare::GreaterOrEqual:
            return ordering >= 0;
        case Compare::Equal:
            return ordering == 0;
        case Compare::Less:
            return ordering < 0;
        case Compare::LessOrEqual:
            return ordering <= 0;
    }
    // Reached only for a value outside the five enumerators.
    return false;
}

std::optional<int64_t> decimalNumber(std::string_view text) {
    const std::string value = trimmedText(text);
    size_t at = 0;
    bool negative = false;
    if (at < value.size() && (value[at] == '+' || value[at] == '-')) negative = value[at++] == '-';
    // A lone sign or an empty text is no number.
    if (at == value.size()) return std::nullopt;
    int64_t number = 0;
    for (; at < value.size(); ++at) {
        const char c = value[at];
        if (c < '0' || c > '9') return std::nullopt;
        // Refuses the digit before number * 10 + 9 could pass the int64_t maximum.
        if (number > (std::numeric_limits<int64_t>::max() - 9) / 10) return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return negative ? -number : number;
}

namespace {

struct Part {
    int64_t number = 0;
    bool hasNumber = false;
    std::string rest;
};

std::vector<Part> parts(std::string_view version) {
    std::string text = trimmedText(version);
    // A Debian package version: "2:1.0.7+dfsg-1" is the upstream version "1.0.7+dfsg".
    if (const size_t colon = text.find(':'); colon != std::string::npos && colon < text.find('.') &&
                                             decimalNumber(text.substr(0, colon)))
        text = text.substr(colon + 1);
    // A dash at position 0 is kept.
    if (const size_t dash = text.rfind('-'); dash != std::string::npos && dash > 0)
        text = text.substr(0, dash);
    // A repack or backport mark ("+dfsg", "~deb12u1") is not part of the upstream version.
    if (const size_t mark = text.find_first_of("+~"); mark != std::string::npos && mark > 0)
        text = text.substr(0, mark);
    std::vector<Part> out;
    size_t start = 0;
    while (true) {
        const size_t dot = text.find('.', start);
        const std::string piece =
            text.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        Part part;
        size_t digits = 0;
        // Digits that the bound stops go into rest; "04rc1" gives number 4 and rest "rc1", so "04"
        // equals "4".
        while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9' &&
               part.number < std::numeric_limits<int64_t>::max() / 10 - 9) {
            part.number = part.number * 10 + (piece[digits] - '0');
            part.hasNumber = true;
            ++digits;
        }
        part.rest = piece.substr(digits);
        out.push_back(std::move(part));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return out;
}

}  // namespace

int compareVersions(std::string_view a, std::string_view b) {
    const auto x = parts(a);
    const auto y = parts(b);
    // A missing part compares as 0 with no rest, so "1.0" equals "1".
    const Part zero{0, true, ""};
    for (size_t i = 0; i < std::max(x.size(), y.size()); ++i) {
        const Part& p = i < x.size() ? x[i] : zero;
        const Part& q = i < y.size() ? y[i] : zero;
        // "10.0" against "9.1": the first parts give 10 > 9, so the result is 1.
        if (p.number != q.number) return p.number < q.number ? -1 : 1;
        // Rests compare byte by byte; "1rc" against "1" has rest "rc" after "", so the result is
        // 1.
        if (p.rest != q.rest) return p.rest < q.rest ? -1 : 1;
    }
    return 0;
}

}  // namespace gantrel::epclib
