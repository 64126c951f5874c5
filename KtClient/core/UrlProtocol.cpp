// The per-user "p2p" URL handler.
#include "KtClient/core/UrlProtocol.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "RbUtility/RbPlatform.h"

namespace KtClient {
namespace {

namespace fs = std::filesystem;

// Quoting of an Exec argument of a desktop entry.
std::string QuoteExec(const std::string& path) {
    std::string out = "\"";
    for (char c : path) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

std::vector<std::string> ReadLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

bool WriteAtomically(const std::string& path, const std::string& text) {
    std::error_code ec;
    fs::create_directories(fs::path(path).parent_path(), ec);
    const std::string temp = path + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        if (!out) return false;
        out << text;
        if (!out.flush()) return false;
    }
    fs::rename(temp, path, ec);
    return !ec;
}

bool IsDefaultLine(const std::string& line) {
    return line.rfind(std::string(kP2pMimeType) + "=", 0) == 0;
}

}  // namespace

std::string DesktopEntryPath() {
    return RbUtility::XdgDir("XDG_DATA_HOME", ".local/share") + "/applications/" + kP2pDesktopFile;
}

std::string MimeAppsPath() {
    return RbUtility::XdgDir("XDG_CONFIG_HOME", ".config") + "/mimeapps.list";
}

bool RegisterUrlProtocol(const std::string& exePath) {
    std::ostringstream entry;
    entry << "[Desktop Entry]\n"
          << "Type=Application\n"
          << "Name=P2P Protocol\n"
          << "Exec=" << QuoteExec(exePath) << " %u\n"
          << "Icon=" << exePath << "\n"
          << "MimeType=" << kP2pMimeType << ";\n"
          << "NoDisplay=true\n"
          << "Terminal=false\n";
    if (!WriteAtomically(DesktopEntryPath(), entry.str())) return false;

    // Our default goes into [Default Applications], replacing an earlier one.
    std::vector<std::string> lines = ReadLines(MimeAppsPath());
    std::vector<std::string> out;
    bool inDefaults = false;
    bool written = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] == '[') {
            if (inDefaults && !written) {
                out.push_back(std::string(kP2pMimeType) + "=" + kP2pDesktopFile);
                written = true;
            }
            inDefaults = line == "[Default Applications]";
            out.push_back(line);
            continue;
        }
        if (inDefaults && IsDefaultLine(line)) continue;
        out.push_back(line);
    }
    if (!written) {
        if (!inDefaults) out.push_back("[Default Applications]");
        out.push_back(std::string(kP2pMimeType) + "=" + kP2pDesktopFile);
    }
    std::string text;
    for (const std::string& line : out) text += line + "\n";
    return WriteAtomically(MimeAppsPath(), text);
}

bool UnregisterUrlProtocol() {
    std::error_code ec;
    fs::remove(DesktopEntryPath(), ec);
    if (!fs::exists(MimeAppsPath(), ec)) return true;
    std::vector<std::string> lines = ReadLines(MimeAppsPath());
    std::string text;
    bool inDefaults = false;
    bool changed = false;
    for (const std::string& line : lines) {
        if (!line.empty() && line[0] == '[') inDefaults = line == "[Default Applications]";
        if (inDefaults && IsDefaultLine(line) && line.find(kP2pDesktopFile) != std::string::npos) {
            changed = true;
            continue;
        }
        text += line + "\n";
    }
    return !changed || WriteAtomically(MimeAppsPath(), text);
}

}  // namespace KtClient
