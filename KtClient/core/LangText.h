// Localised texts of one form, read from the language folder's client.xml:
// the section "/AppRoot/<Form>" holds "Controls", "MsgBox" and "Other" lists of
// "Item" elements. The main window reads its controls keyed by component name
// (attributes Name, Value, Hint; names compared without case); every other list
// is positional. Missing entries read as "<name>Name null", "<name>Hint null" or
// "language index[<i>]", so a gap in a translation shows where it is.
#pragma once

#include <map>
#include <string>
#include <vector>

struct tagCtrlInfo {
    std::string name;
    std::string value;
    std::string hint;
};

class CFormTexts {
public:
    // Reads the form's section; false (and every list left empty) when the file
    // does not load or has no such section. keyedControls: read Controls by Name.
    bool Load(const std::string& xmlPath, const std::string& form, bool keyedControls);

    std::string Value(const std::string& name) const;
    std::string Hint(const std::string& name) const;
    bool HasKeyed() const { return !m_ctrls.empty(); }

    std::string Control(int index) const { return At(m_controls, index); }
    std::string Msg(int index) const { return At(m_msgs, index); }
    std::string Other(int index) const { return At(m_others, index); }

    // Lists that the file left empty take the form's built-in texts.
    void DefaultMsgs(const std::vector<std::string>& builtIn);
    void DefaultOthers(const std::vector<std::string>& builtIn);

    const std::vector<std::string>& Controls() const { return m_controls; }
    const std::vector<std::string>& Msgs() const { return m_msgs; }
    const std::vector<std::string>& Others() const { return m_others; }

    static std::string At(const std::vector<std::string>& list, int index);
    static std::string Lower(std::string text);

private:
    std::map<std::string, tagCtrlInfo> m_ctrls;
    std::vector<std::string> m_controls;
    std::vector<std::string> m_msgs;
    std::vector<std::string> m_others;
};

// Positions in the main window's "Other" list: a camera's state in the tree's
// hint, then (after the tree and window texts) the live view's texts.
enum : int {
    kOtherOnline = 0,
    kOtherTooManyClients = 1,
    kOtherOffline = 2,
    kOtherLoginFailed = 3,
    kOtherUnknownDevice = 4,
    kOtherConnecting = 5,
    kOtherNoSignal = 11,     // marker over a pane whose camera stopped sending
    kOtherLastPicture = 12,  // "... %1": time of the last picture
    kOtherNoSound = 13,      // sound could not start
    kOtherSnapshotHint = 14,
    kOtherSoundHint = 15,
    kOtherRecordHint = 16,
    kOtherRecordStopped = 17,  // "... %1": why a recording stopped by itself
    kOtherPlayerTitle = 18,
    kOtherPlay = 19,
    kOtherPause = 20,
    kOtherStep = 21,
    kOtherFullScreen = 22,
    kOtherCannotPlay = 23,  // "%1 ... %2": file name, reason
    kOtherSaveMp4 = 24,
    kOtherRecordings = 25,       // the file dialog's filter name
    kOtherReconnecting = 26,     // marker over a pane whose camera's session was lost
    kOtherRecordingPaused = 27,  // ... and whose recording starts again when it returns
    kOtherTalkHint = 28,         // the talk button
    kOtherTalking = 29,          // the pane's mark while it talks
    kOtherTalkBusy = 30,         // another client holds the camera's speaker
    kOtherTalkSpeakerOff = 31,   // the camera's speaker is switched off
    kOtherTalkFailed = 32,       // "... %1": why talk could not start here
    kOtherEventMotion = 33,      // a camera's motion event (the notification's text)
    kOtherEventRecorded = 34,    // ... which the camera records
    kOtherEventsTitle = 35,      // the event list's title
    kOtherAllCameras = 36,       // its filter's entry for every camera
    kOtherEventTime = 37,        // its columns: time, camera, event
    kOtherEventCamera = 38,
    kOtherEventColumn = 39,
    kOtherTrayResident = 40,  // the menu's choice to run on in the tray
    kOtherShowWindow = 41,    // the tray icon's menu
    kOtherQuit = 42,
    kOtherFill = 43,  // the pane menu's choice to stretch the picture over the pane
};

// Positions in the main window's message list that the code names.
enum : int {
    kMsgReplacePane = 7,  // a camera from a link while every pane plays
};

// Built-in texts of the main window.
const std::vector<std::string>& MainFormMsgTexts();
const std::vector<std::string>& MainFormOtherTexts();
