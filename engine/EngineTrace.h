// The engine's one trace object: error records go to "RbDecode_Err.log", work
// records to "RbDecode_Wk.log", both in the fixed log directory (which the
// system never creates, so without it records go nowhere). Debug lines of the
// engine use DebugOutAt and reach the debugger output only.
#pragma once

#include "RbUtility/OutTrace.h"

RbUtility::Debug::TOutTrace& EngineTrace();

#define ENGINE_DEBUG(...) ::RbUtility::DebugOutAt(__FILE__, __LINE__, __VA_ARGS__)
