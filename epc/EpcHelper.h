#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gantrel {

// Readable sentences for failed EPC policies. A policy is the decoded text of a profile
// list; its comma-separated fields are numbered from 0 (a missing field counts as empty).
// The type names the list the policy came from: 0 the allow list (a policy that did not
// hold), anything else the deny list (a policy that held).
class EpcHelper {
  public:
    // The short sentence of the policy's kind, or with logDetail the detailed one; empty
    // when the policy names no kind these descriptions know.
    std::string getReadableStringWithPolicy(std::string_view policy, int32_t type,
                                            bool logDetail) const;
    // The words for a comparison operator field; empty for anything else.
    std::string getCompareString(std::string_view compare) const;

    std::string getReadableAv(std::string_view policy, int32_t type, bool isAs) const;
    std::string getReadableFirewall(std::string_view policy, int32_t type) const;
    std::string getReadableApplication(std::string_view policy, int32_t type) const;
    std::string getReadableCertificate(std::string_view policy, int32_t type) const;
    std::string getReadableDirectory(std::string_view policy, int32_t type) const;
    std::string getReadableEquipmentId(std::string_view policy, int32_t type) const;
    std::string getReadableFile(std::string_view policy, int32_t type) const;
    std::string getReadableDomain(std::string_view policy, int32_t type) const;
    std::string getReadableRegistry(std::string_view policy, int32_t type) const;
    std::string getReadableOSVersion(std::string_view policy, int32_t type) const;
};

// Every non-empty description of the failed allow policies (type 0) and then of the
// failed deny policies (type 1), one entry a policy (a description may hold ";").
std::vector<std::string> epcFailedDescriptions(const std::vector<std::string>& allowFailedList,
                                               const std::vector<std::string>& denyFailedList,
                                               bool logDetailMessage);

// The same descriptions, each followed by ";". The EPC task's
// generateEpcFailedDetailMessage is this with its failed lists and logDetailMessage.
std::string generateEpcFailedDetailMessage(const std::vector<std::string>& allowFailedList,
                                           const std::vector<std::string>& denyFailedList,
                                           bool logDetailMessage);

}  // namespace gantrel
