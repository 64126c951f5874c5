// sys.xml reader.
#include "KtClient/core/SysSettings.h"

#include <cstdlib>

#include "RbUtility/XmlParseSTL.h"

namespace {

// Text of the first child of "/root/" with that name, searched from the first child.
bool Child(RbUtility::CXmlParseSTL& xml, const char* name, std::string& value) {
    if (!xml.FindElem("/root")) return false;
    RbUtility::XmlScopedStep into(xml);
    if (!xml.FindElem(name)) return false;
    value = xml.GetData();
    return true;
}

std::vector<std::string> Children(RbUtility::CXmlParseSTL& xml, const char* name) {
    std::vector<std::string> values;
    if (!xml.FindElem("/root")) return values;
    RbUtility::XmlScopedStep into(xml);
    while (xml.FindElem(name)) {
        const std::string value = xml.GetData();
        if (!value.empty()) values.push_back(value);
    }
    return values;
}

}  // namespace

SysSettings LoadSysSettings(const std::string& path) {
    SysSettings s;
    RbUtility::CXmlParseSTL xml;
    if (!xml.Load(path) || !xml.FindElem("/root")) return s;
    s.loaded = true;
    std::string value;
    {
        // The designed elements are searched in order, each after the one found last.
        RbUtility::XmlScopedStep into(xml);
        if (xml.FindElem("preset_max")) {
            value = xml.GetData();
            s.presetMax = value.empty() ? 128 : std::atoi(value.c_str());
        }
        if (xml.FindElem("def_user")) {
            s.defUser = xml.GetData();
            s.hasDefUser = true;
        }
        if (xml.FindElem("def_pass")) {
            s.defPass = xml.GetData();
            s.hasDefPass = true;
        }
        if (xml.FindElem("share")) {
            value = xml.GetData();
            s.shareVisible = (value.empty() ? 0 : std::atoi(value.c_str())) != 0;
        }
    }
    s.p2pServers = Children(xml, "p2p_server");
    s.localAddrs = Children(xml, "local_addr");
    if (Child(xml, "lan_broadcast", value) && !value.empty()) s.lanBroadcast = value;
    if (Child(xml, "lan_port", value)) s.lanPort = std::atoi(value.c_str());
    if (Child(xml, "lan_first_use", value)) s.lanFirstUse = std::atoi(value.c_str()) != 0;
    if (Child(xml, "search_port", value)) s.searchPort = std::atoi(value.c_str());
    if (Child(xml, "update_url", value)) s.updateBaseUrl = value;
    if (Child(xml, "share_host", value)) s.shareHost = value;
    if (Child(xml, "live_mode", value)) s.lowDelay = value == "low_delay";
    if (Child(xml, "microphone", value)) s.microphone = value;
    if (Child(xml, "talk_mode", value)) s.talkWhileHeld = value == "hold";
    return s;
}
