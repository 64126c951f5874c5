// The process entry of the client, without its window: "--install" and
// "--uninstall" register and remove the p2p URL handler; otherwise the single
// instance rule decides between running the client and handing the first
// argument (a link) to the instance that runs.
#pragma once

#include <functional>
#include <string>

class CAppHelper;

namespace KtClient {

inline constexpr const char* kInstanceName = "Global\\OvQuelixExplorer";

// runFirst(helper, link) runs the client as the first instance and returns its
// exit code; link is the first argument ("" without one). The helper holds the
// instance and delivers later hand-overs.
using RunFirstInstance = std::function<int(CAppHelper& helper, const std::string& link)>;

int RunEntry(int argc, char** argv, const RunFirstInstance& runFirst,
             const std::string& instanceName = kInstanceName);

}  // namespace KtClient
