// Process entry.
#include "KtClient/core/AppEntry.h"

#include <cstring>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/AppHelper.h"
#include "KtClient/core/UrlProtocol.h"

namespace KtClient {

// Only argv[1] is checked, and by substring, so install and uninstall both exit 0 before the
// instance lock is ever tried.
int RunEntry(int argc, char** argv, const RunFirstInstance& runFirst, const std::string& instanceName) {
    const char* first = argc > 1 ? argv[1] : nullptr;
    if (first && std::strstr(first, "--install")) {
        RegisterUrlProtocol(RbUtility::ModulePathOf(nullptr));
        return 0;
    }
    if (first && std::strstr(first, "--uninstall")) {
        UnregisterUrlProtocol();
        return 0;
    }
    CAppHelper helper;
    // A later instance hands its link over and exits with HandOver's 0; only the lock holder
    // reaches runFirst.
    if (!helper.IsFirstInstance(instanceName)) return CAppHelper::HandOver(instanceName, argc, argv);
    return runFirst(helper, first ? first : "");
}

}  // namespace KtClient
