// The EPC library's entry point: one decoded policy as NUL-terminated UTF-8 text in,
// 1 when its condition holds on this computer, 0 otherwise (also for a policy it cannot
// read). The agent calls it on its main thread, so each call only reads files and ends.
#include "epc/library/EpcEvaluator.h"

extern "C" __attribute__((visibility("default"))) int Evaluate(const char* policy) {
    if (!policy) return 0;
    try {
        return gantrel::epclib::EpcEvaluator().evaluate(policy) ? 1 : 0;
    } catch (...) {
        return 0;
    }
}
