// The shared trace object of all decode objects, made at first use.
#include "EngineTrace.h"

// Never destroyed: decode threads still ending while the process exits may log.
RbUtility::Debug::TOutTrace& EngineTrace() {
    static auto* trace = new RbUtility::Debug::TOutTrace("RbDecode_Wk.log", "RbDecode_Err.log", false, false);
    return *trace;
}
