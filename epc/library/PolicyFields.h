#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel::epclib {

// A policy's comma-separated fields, numbered from 0 (field 0 the kind). A field beyond
// the last counts as empty; blanks around a field are not part of it.
class PolicyFields {
  public:
    explicit PolicyFields(std::string_view policy);

    std::string operator[](size_t index) const;
    bool has(size_t index) const { return !(*this)[index].empty(); }
    // The text from field `index` to the end of the policy, commas included (for a last
    // field whose value may hold commas); blanks around it are not part of it.
    std::string rest(size_t index) const;
    size_t size() const { return fields_.size(); }

  private:
    std::string policy_;
    std::vector<std::string> fields_;
    std::vector<size_t> starts_;  // where each field begins in the policy
};

// The comparison operators of the policies: ">", ">=", "=", "<", "<=".
enum class Compare { Greater, GreaterOrEqual, Equal, Less, LessOrEqual };
std::optional<Compare> compareOperator(std::string_view text);
// Whether the ordering (negative, 0, positive for less, equal, greater) meets the operator.
bool meets(int ordering, Compare compare);

// Dot-separated version texts ordered part by part, each part by its leading number and
// then by the rest ("10.0" after "9.1"); a Debian epoch ("1:"), revision ("-1") and
// repack mark ("+dfsg") are ignored.
int compareVersions(std::string_view a, std::string_view b);
// A decimal number (digits, an optional sign); absent for anything else.
std::optional<int64_t> decimalNumber(std::string_view text);
std::string lowered(std::string_view text);
bool equalsIgnoringCase(std::string_view a, std::string_view b);
std::string trimmedText(std::string_view text);

}  // namespace gantrel::epclib
