// The device list: the cameras, groups and identity keys of the device store
// behind the few calls the main window makes. Cameras are known by UID, groups
// by id; the window's tree holds nothing else. Every store error stays in here:
// it is logged, its text for the user (the store file, what was being done and
// why) goes to the failure handler, and the call returns a failure, so the
// caller goes on without the stored data and nothing stored is lost.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "KtClient/store/dbfile.h"

class CDeviceList {
public:
    using FailureHandler = std::function<void(const std::string& text)>;
    // Without a handler a failure is only logged.
    void SetFailureHandler(FailureHandler handler) { m_onFailure = std::move(handler); }

    // Opens the store; a store that cannot be opened is reported by the store's message
    // handler (the client then ends) and left untouched.
    bool Open();
    void Close();
    bool IsOpen() const { return m_open; }

    bool Groups(std::vector<tbGroup>& groups);
    bool Devices(std::vector<tbDevice>& devices);
    // The stored camera of `uid` in `found` (empty when none); false after a store
    // error, reported as `what` ("adding the camera", ...).
    bool Find(const std::string& uid, const char* what, std::optional<tbDevice>& found);

    enum class Put { kSaved, kKept, kFailed };
    // Adds a camera or changes the stored one in a single step: `edit` gets the stored
    // record (or a new one that holds only the UID) and whether it was stored, and
    // returns false to leave the store as it is.
    Put AddOrUpdate(const std::string& uid, const char* what,
                    const std::function<bool(tbDevice& device, bool stored)>& edit);
    // Writes a camera's record as given (its UID names the row).
    bool Save(const tbDevice& device, const char* what);
    // Moves a camera into a group; its record as stored now in `moved`.
    bool Move(const std::string& uid, int groupId, tbDevice* moved = nullptr);
    // Gives a camera a new name (cut to the store's 31 bytes); its record as stored now in `renamed`.
    bool Rename(const std::string& uid, const std::string& name, tbDevice* renamed = nullptr);
    // Deletes a camera with its identity key.
    bool Remove(const std::string& uid);

    // A new group's id, 0 when it could not be stored.
    int AddGroup(const std::string& name);
    bool RenameGroup(int id, const std::string& name);
    // Deletes the group only; its cameras are left to the caller.
    bool RemoveGroup(int id);

    // A camera's identity key as a hex SHA-256 fingerprint: empty when none is kept;
    // false after a reported store error.
    bool Key(const std::string& uid, std::string& hex);
    bool SaveKey(const std::string& uid, const std::string& hex);
    bool ForgetKey(const std::string& uid);
    // The stream addresses of a camera read by RTSP (false, and `source` empty, for a P2P camera or
    // when the store fails), and keeping them.
    bool Source(const std::string& uid, dbfile::tagCameraSource& source);
    bool SaveSource(const std::string& uid, const dbfile::tagCameraSource& source);

    // The events cameras told of (see dbfile::SaveEvent): AddEvent gives 1 for
    // a new one, 0 for one kept already, -1 after a store error (reported).
    int AddEvent(const dbfile::tagStoredEvent& event);
    // Newest first, at most limit; uid empty: every camera's. False after a store error.
    bool Events(const std::string& uid, int limit, std::vector<dbfile::tagStoredEvent>& events);

    // Integer settings kept with the cameras ("wnd_num", "live_mode", ...). Get leaves
    // `value` as it is when the key is not stored, and returns false after a store error.
    bool GetSetting(const char* key, int& value, const char* what);
    bool SetSetting(const char* key, int value);

private:
    void Fail(const char* what);
    void Fail(const char* what, const CppSQLite3Exception& e);

    FailureHandler m_onFailure;
    bool m_open = false;
};
