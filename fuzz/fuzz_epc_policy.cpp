// One decoded EPC policy as the appliance sends it ("KIND,field,field,..."): judged by
// the EPC library on a computer described by a small tree of its own, and described in
// words for the user when it fails. Any policy is judged and described without fault;
// version texts compare as an order.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "epc/EpcHelper.h"
#include "epc/library/EpcEvaluator.h"
#include "epc/library/PolicyFields.h"
#include "fuzz/FuzzSupport.h"

using namespace gantrel;

namespace {

epclib::SystemProbe::Roots fakeComputer() {
    const std::string top = fuzz::scratchFolder();
    std::filesystem::create_directories(top + "/proc/1");
    std::filesystem::create_directories(top + "/etc");
    std::filesystem::create_directories(top + "/home");
    const std::string comm = "sshd\n";
    fuzz::writeScratchFile("proc/1/comm", reinterpret_cast<const uint8_t*>(comm.data()),
                           comm.size());
    const std::string release = "ID=debian\nVERSION_ID=\"12\"\n";
    fuzz::writeScratchFile("etc/os-release", reinterpret_cast<const uint8_t*>(release.data()),
                           release.size());
    epclib::SystemProbe::Roots roots;
    roots.proc = top + "/proc";
    roots.sys = top + "/sys";
    roots.etc = top + "/etc";
    roots.dpkgStatus = top + "/status";
    roots.clamavDatabase = top + "/clamav";
    roots.commandFolders = {top + "/bin"};
    roots.certificateStores = {top + "/certs"};
    roots.home = top + "/home";
    return roots;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const epclib::EpcEvaluator evaluator{epclib::SystemProbe(fakeComputer())};
    const std::string_view policy = fuzz::asText(data, size);
    (void)evaluator.evaluate(policy);

    const EpcHelper helper;
    for (const int32_t type : {0, 1})
        for (const bool detail : {false, true})
            (void)helper.getReadableStringWithPolicy(policy, type, detail);
    (void)generateEpcFailedDetailMessage({std::string(policy)}, {std::string(policy)}, true);

    // The policy's first two fields as two versions: an order, as the checks take it.
    const epclib::PolicyFields fields(policy);
    const std::string a = fields[0];
    const std::string b = fields[1];
    const int ab = epclib::compareVersions(a, b);
    const int ba = epclib::compareVersions(b, a);
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0));
    FUZZ_CHECK(epclib::compareVersions(a, a) == 0);
    return 0;
}
