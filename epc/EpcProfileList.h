#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel {

// One named profile of an allow or deny list. Every policy is kept twice at the same
// index: decoded (what the EPC library and the failure descriptions read) and as the
// appliance sent it, escapes included (what the result text sent back names).
class EpcProfile {
  public:
    EpcProfile() = default;

    // The name exactly as received, escapes included; absent until set.
    const std::optional<std::string>& profileName() const { return profileName_; }
    void setProfileName(std::optional<std::string> name) { profileName_ = std::move(name); }
    std::vector<std::string>& profilePolicys() { return profilePolicys_; }
    const std::vector<std::string>& profilePolicys() const { return profilePolicys_; }
    void setProfilePolicys(std::vector<std::string> policies) {
        profilePolicys_ = std::move(policies);
    }
    std::vector<std::string>& orgProfilePolicys() { return orgProfilePolicys_; }
    const std::vector<std::string>& orgProfilePolicys() const { return orgProfilePolicys_; }
    void setOrgProfilePolicys(std::vector<std::string> policies) {
        orgProfilePolicys_ = std::move(policies);
    }

  private:
    std::optional<std::string> profileName_;
    std::vector<std::string> profilePolicys_;
    std::vector<std::string> orgProfilePolicys_;
};

// A parsed profile-list text: "{" name ":[" policy ";" policy ... "]" "|" ... "}", where
// each of {[:;|]} and the backslash stands escaped by a backslash inside names and
// policies. A malformed text yields the profiles before the fault and nothing is reported.
class EpcProfileList {
  public:
    std::vector<std::shared_ptr<EpcProfile>>& profileList() { return profileList_; }
    const std::vector<std::shared_ptr<EpcProfile>>& profileList() const { return profileList_; }
    void setProfileList(std::vector<std::shared_ptr<EpcProfile>> profiles) {
        profileList_ = std::move(profiles);
    }

    void clear() { profileList_.clear(); }
    bool isEmpty() const { return profileList_.empty(); }

    // Appends the profiles of the text; the list is not emptied first.
    void parseProfileString(const std::optional<std::string>& text);

    // Appends the policies of one profile's content (the bytes between ":[" and the closing
    // "]") to both arrays of the profile; empty policies are left out.
    static void parsePolicysWithProfileContent(std::optional<std::string_view> content,
                                               const std::shared_ptr<EpcProfile>& profile);

    // True for the bytes that stand escaped inside names and policies.
    static bool isCharNeedEncode(char byte);

    // The policy with each escape replaced by the byte it stands for; a backslash at the
    // very end is dropped. Absent or empty gives an empty text.
    static std::string decodePolicy(std::optional<std::string_view> policy);

  private:
    std::vector<std::shared_ptr<EpcProfile>> profileList_;
};

}  // namespace gantrel
