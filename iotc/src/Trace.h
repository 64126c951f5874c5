// The SDK's pair of trace logs (iotc_work.log, iotc_err.log in the fixed log
// directory): connect failures, protocol violations and other faults a field
// report needs. No debugger output: the SDK runs inside other programs.
#pragma once

#include "RbUtility/OutTrace.h"

namespace iotc {

// Never destroyed: the SDK's threads (the ICE loop, the SCTP timer) live on
// while the process exits and may still have something to say.
inline RbUtility::Debug::TOutTrace& Trace() {
    static auto* trace = new RbUtility::Debug::TOutTrace("iotc_work.log", "iotc_err.log", false, false);
    return *trace;
}

}  // namespace iotc

#define IOTC_ERR(...) ::iotc::Trace().OutErr(__FILE__, __LINE__, __VA_ARGS__)
#define IOTC_INFO(...) ::iotc::Trace().OutInfo(__FILE__, __LINE__, __VA_ARGS__)
