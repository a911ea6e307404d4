#pragma once

#include <string_view>

#include "epc/library/PolicyFields.h"
#include "epc/library/SystemProbe.h"

namespace gantrel::epclib {

// Judges one decoded policy on this computer: true when its condition holds. Field 0
// names the kind; a kind that cannot be judged here, and a policy that cannot be read,
// do not hold.
class EpcEvaluator {
  public:
    explicit EpcEvaluator(SystemProbe probe = SystemProbe()) : probe_(std::move(probe)) {}

    bool evaluate(std::string_view policy) const;

    bool process(const PolicyFields& fields) const;
    bool file(const PolicyFields& fields) const;
    bool directory(const PolicyFields& fields) const;
    bool osVersion(const PolicyFields& fields) const;
    bool userDomain(const PolicyFields& fields) const;
    bool equipmentId(const PolicyFields& fields) const;
    bool antiMalware(const PolicyFields& fields) const;
    bool firewall(const PolicyFields& fields) const;
    bool certificate(const PolicyFields& fields) const;

  private:
    SystemProbe probe_;
};

}  // namespace gantrel::epclib
