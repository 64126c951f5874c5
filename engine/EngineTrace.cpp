// The shared trace object of all decode objects, made at first use.
#include "EngineTrace.h"

RbUtility::Debug::TOutTrace& EngineTrace() {
    static RbUtility::Debug::TOutTrace trace("RbDecode_Wk.log", "RbDecode_Err.log", false, false);
    return trace;
}
