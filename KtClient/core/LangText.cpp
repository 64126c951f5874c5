// Localisation loader.
#include "KtClient/core/LangText.h"

#include "RbUtility/RbAssert.h"
#include "RbUtility/XmlParseSTL.h"

namespace {

// Reads every Item of the current list element in document order.
void ReadItems(RbUtility::CXmlParseSTL& xml, std::vector<std::string>* list,
               std::map<std::string, tagCtrlInfo>* keyed) {
    // When the list element cannot be entered, nothing is read and OutOfElem is not called.
    if (!xml.IntoElem()) return;
    while (xml.FindElem("Item")) {
        // Keyed mode fills only the map, so the positional list stays empty and Control(i) then
        // reads "language index[i]".
        if (keyed) {
            tagCtrlInfo info{xml.GetAttrib("Name"), xml.GetAttrib("Value"), xml.GetAttrib("Hint")};
            // emplace never replaces an entry, and keys are lowered, so a later "btnadd" loses to
            // an earlier "BtnAdd".
            keyed->emplace(CFormTexts::Lower(info.name), info);  // the first of a name counts
        } else {
            list->push_back(xml.GetData());
        }
    }
    xml.OutOfElem();
}

}  // namespace

std::string CFormTexts::Lower(std::string text) {
    // Only ASCII A to Z are lowered, so names match without case only in their ASCII letters.
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

std::string CFormTexts::At(const std::vector<std::string>& list, int index) {
    // Index 50 on the 44 built-in Other texts, for example, gives "language index[50]".
    if (index < 0 || index >= static_cast<int>(list.size())) {
        return RbUtility::FormatString("language index[%d]", index);
    }
    return list[static_cast<size_t>(index)];
}

bool CFormTexts::Load(const std::string& xmlPath, const std::string& form, bool keyedControls) {
    // Every list is cleared first, so a failed Load keeps no texts from an earlier load.
    m_ctrls.clear();
    m_controls.clear();
    m_msgs.clear();
    m_others.clear();
    RbUtility::CXmlParseSTL xml;
    if (!xml.Load(xmlPath) || !xml.FindElem("/AppRoot/" + form)) return false;
    if (!xml.IntoElem()) return false;
    // Each search goes on after the list found last: the lists stand in this order.
    if (xml.FindElem("Controls")) ReadItems(xml, &m_controls, keyedControls ? &m_ctrls : nullptr);
    if (xml.FindElem("MsgBox")) ReadItems(xml, &m_msgs, nullptr);
    if (xml.FindElem("Other")) ReadItems(xml, &m_others, nullptr);
    return true;
}

std::string CFormTexts::Value(const std::string& name) const {
    const std::string key = Lower(name);
    auto it = m_ctrls.find(key);
    // The lowered key is echoed back: a missing "BtnAdd" reads "btnaddName null".
    return it == m_ctrls.end() ? key + "Name null" : it->second.value;
}

std::string CFormTexts::Hint(const std::string& name) const {
    const std::string key = Lower(name);
    auto it = m_ctrls.find(key);
    return it == m_ctrls.end() ? key + "Hint null" : it->second.hint;
}

void CFormTexts::DefaultMsgs(const std::vector<std::string>& builtIn) {
    // Only a wholly empty list is replaced; a shorter list from the file is kept, and its missing
    // tail reads "language index[i]".
    if (m_msgs.empty()) m_msgs = builtIn;
}

void CFormTexts::DefaultOthers(const std::vector<std::string>& builtIn) {
    if (m_others.empty()) m_others = builtIn;
}

const std::vector<std::string>& MainFormMsgTexts() {
    // The order is the index: kMsgReplacePane (7) names the last of these eight entries.
    static const std::vector<std::string> texts = {
        "是否确定退出? ",
        "固件版本太低,不支持配置!",
        "是否确定删除? ",
        "复制成功!请粘贴(Ctrl+V)",
        "%1 已在列表中, 名称为 \"%2\"。要更新它吗?",
        "确定删除摄像机 \"%1\"? ",
        "确定删除分组 \"%1\" 及其中的 %2 台摄像机? ",
        "所有画面都在播放。用此摄像机替换选中画面中的摄像机吗?",
    };
    return texts;
}

const std::vector<std::string>& MainFormOtherTexts() {
    // Positions must follow the kOther enum: 44 entries with kOtherFill last at 43, so inserting
    // one shifts every later index.
    static const std::vector<std::string> texts = {
        "在线",
        "连接超过上限",
        "离线",
        "认证失败",
        "未知设备",
        "连接中...",
        "新组",
        "关闭",
        "最大化",
        "恢复",
        "最小化",
        "无信号",
        "最后画面 %1",
        "无法播放声音：没有可用的音频设备",
        "抓图",
        "声音",
        // recording and playback
        "录像",
        "录像已停止: %1",
        "播放录像",
        "播放",
        "暂停",
        "单帧",
        "全屏",
        "无法播放 %1: %2",
        "另存为MP4",
        "录像文件",
        "正在重新连接...",
        "录像已暂停, 摄像机恢复后继续录像",
        "对讲",
        "对讲中",
        "其他客户端正在通过此摄像机对讲",
        "摄像机的喇叭已关闭",
        "无法开始对讲: %1",
        "检测到移动",
        "已录像到摄像机存储卡",
        "事件记录",
        "所有摄像机",
        "时间",
        "摄像机",
        "事件",
        "关闭窗口后在托盘中运行",
        "显示窗口",
        "退出",
        "画面填满窗口",
    };
    return texts;
}
