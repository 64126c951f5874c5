// The device list over the device store.
#include "KtClient/store/DeviceList.h"

#include <algorithm>
#include <memory>
#include <set>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/CppSQLite3.h"

// m_open records whether this list's Open succeeded, so Close only closes the store after a
// successful Open.
bool CDeviceList::Open() {
    m_open = dbfile::OpenDeviceStore();
    return m_open;
}

void CDeviceList::Close() {
    if (m_open) dbfile::CloseDeviceStore();
    m_open = false;
}

// Logs the failure with its message, then hands a description to m_onFailure when one is set.
void CDeviceList::Fail(const char* what, const CppSQLite3Exception& e) {
    KtClient::ClientTrace().OutErr(__FILE__, __LINE__, "%s: %s", what, e.errorMessage());
    if (m_onFailure) m_onFailure(dbfile::DescribeError(what, e));
}

// A writing operation of the store has logged its error already and kept it.
void CDeviceList::Fail(const char* what) {
    // The exception starts with the layer's own code and a generic message. It passes through
    // dbfile::TakeLastError before it is described.
    CppSQLite3Exception e(CPPSQLITE_ERROR, "the store did not take the change");
    dbfile::TakeLastError(e);
    if (m_onFailure) m_onFailure(dbfile::DescribeError(what, e));
}

bool CDeviceList::Groups(std::vector<tbGroup>& groups) {
    try {
        dbfile::ReadGroups(groups);
        return true;
    } catch (const CppSQLite3Exception& e) {
        groups.clear();
        Fail("reading the groups", e);
        return false;
    }
}

// UIDs are kept in canonical form (KtClient::CanonicalUid). A store written
// before that, or by another client, may hold one camera under two spellings:
// it is listed once, as its oldest row with that row's name; the rows stay in
// the store, and a change through the list reaches all of them.
bool CDeviceList::Devices(std::vector<tbDevice>& devices) {
    try {
        std::vector<tbDevice> rows;
        dbfile::ReadDevices(rows);
        // Sorting by id before filtering decides which row of a UID is kept. Rows with ids 7 and 3
        // and the same canonical UID list as id 3, with that row's name.
        std::sort(rows.begin(), rows.end(), [](const tbDevice& a, const tbDevice& b) { return a.id < b.id; });
        devices.clear();
        std::set<std::string> seen;
        for (tbDevice& d : rows) {
            const std::string uid = KtClient::CanonicalUid(d.p2pid);
            if (!seen.insert(uid).second) continue;
            // The listed device carries the canonical spelling even when its row stores another.
            KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
            devices.push_back(d);
        }
        return true;
    } catch (const CppSQLite3Exception& e) {
        devices.clear();
        Fail("reading the cameras", e);
        return false;
    }
}

// A search that succeeds with no match leaves found empty and returns true. False means a store
// error, which has already been reported. The copy returned gets the canonical UID.
bool CDeviceList::Find(const std::string& uid, const char* what, std::optional<tbDevice>& found) {
    found.reset();
    try {
        std::unique_ptr<tbDevice> stored(dbfile::GetDevice(KtClient::CanonicalUid(uid).c_str()));
        if (stored) {
            KtClient::CopyField(stored->p2pid, sizeof(stored->p2pid), KtClient::CanonicalUid(stored->p2pid));
            found = *stored;
        }
        return true;
    } catch (const CppSQLite3Exception& e) {
        Fail(what, e);
        return false;
    }
}

// When no camera exists, edit gets a blank device with the canonical UID; its second argument says
// whether one was found. If edit returns false, the store is left untouched and kKept results.
CDeviceList::Put CDeviceList::AddOrUpdate(const std::string& uid, const char* what,
                                          const std::function<bool(tbDevice&, bool)>& edit) {
    std::optional<tbDevice> found;
    if (!Find(uid, what, found)) return Put::kFailed;
    tbDevice d = found ? *found : tbDevice();
    if (!found) KtClient::CopyField(d.p2pid, sizeof(d.p2pid), KtClient::CanonicalUid(uid));
    if (!edit(d, found.has_value())) return Put::kKept;
    return Save(d, what) ? Put::kSaved : Put::kFailed;
}

bool CDeviceList::Save(const tbDevice& device, const char* what) {
    // A stored camera is written under the spelling its row has (the store
    // inserts first and updates when the UID is taken); a new one in canonical form.
    tbDevice row = device;
    try {
        std::unique_ptr<tbDevice> stored(dbfile::GetDevice(KtClient::CanonicalUid(device.p2pid).c_str()));
        KtClient::CopyField(row.p2pid, sizeof(row.p2pid),
                            stored ? std::string(stored->p2pid) : KtClient::CanonicalUid(device.p2pid));
    } catch (const CppSQLite3Exception& e) {
        Fail(what, e);
        return false;
    }
    // SaveDevices reports how many rows it wrote; any count other than one is a failure.
    if (dbfile::SaveDevices(&row, 1) == 1) return true;
    Fail(what);
    return false;
}

bool CDeviceList::Move(const std::string& uid, int groupId, tbDevice* moved) {
    std::optional<tbDevice> found;
    // A camera that is not stored returns false without any report, unlike a store error.
    if (!Find(uid, "moving the camera", found) || !found) return false;
    found->groupId = groupId;
    if (!Save(*found, "moving the camera")) return false;
    if (moved) *moved = *found;
    return true;
}

bool CDeviceList::Rename(const std::string& uid, const std::string& name, tbDevice* renamed) {
    std::optional<tbDevice> found;
    if (!Find(uid, "renaming the camera", found) || !found) return false;
    // The name is cut with CutUtf8 to 31 before it fills desc. The caller gets the saved copy
    // through renamed only after the save succeeds.
    KtClient::CopyField(found->desc, sizeof(found->desc), KtClient::CutUtf8(name, 31));
    if (!Save(*found, "renaming the camera")) return false;
    if (renamed) *renamed = *found;
    return true;
}

// Deletes the device row, its key, its events and its stream address in that order, stopping at
// the first failure. Deletions already done stay done.
bool CDeviceList::Remove(const std::string& uid) {
    if (!dbfile::DeleteDevice(KtClient::CanonicalUid(uid).c_str(), 0)) {
        Fail("deleting the camera");
        return false;
    }
    if (!dbfile::DeleteDeviceKey(KtClient::CanonicalUid(uid).c_str())) {
        Fail("deleting the camera's identity key");
        return false;
    }
    if (!dbfile::DeleteEvents(KtClient::CanonicalUid(uid).c_str())) {
        Fail("deleting the camera's events");
        return false;
    }
    if (!dbfile::DeleteCameraSource(KtClient::CanonicalUid(uid).c_str())) {
        Fail("deleting the camera's stream address");
        return false;
    }
    return true;
}

int CDeviceList::AddGroup(const std::string& name) {
    // SaveGroup with id 0 adds a group. A result of 0 or below is reported and returned as 0.
    const int id = dbfile::SaveGroup(name.c_str(), 0);
    if (id <= 0) Fail("adding the group");
    return std::max(id, 0);
}

bool CDeviceList::RenameGroup(int id, const std::string& name) {
    if (dbfile::SaveGroup(name.c_str(), id) > 0) return true;
    Fail("renaming the group");
    return false;
}

bool CDeviceList::RemoveGroup(int id) {
    if (dbfile::DeleteGroup(id)) return true;
    Fail("deleting the group");
    return false;
}

bool CDeviceList::Key(const std::string& uid, std::string& hex) {
    try {
        hex = dbfile::GetDeviceKey(KtClient::CanonicalUid(uid).c_str());
        return true;
    } catch (const CppSQLite3Exception& e) {
        hex.clear();
        Fail("reading a camera's identity key", e);
        return false;
    }
}

bool CDeviceList::SaveKey(const std::string& uid, const std::string& hex) {
    // One key row a camera, whatever spelling an older row has.
    const std::string id = KtClient::CanonicalUid(uid);
    // The save runs only after the delete succeeds; either failure is reported as the same error.
    if (dbfile::DeleteDeviceKey(id.c_str()) && dbfile::SaveDeviceKey(id.c_str(), hex)) return true;
    Fail("keeping a camera's identity key");
    return false;
}

bool CDeviceList::ForgetKey(const std::string& uid) {
    if (dbfile::DeleteDeviceKey(uid.c_str())) return true;
    Fail("forgetting a camera's identity key");
    return false;
}

// source is reset first, so a camera with no stored address leaves it at its defaults.
bool CDeviceList::Source(const std::string& uid, dbfile::tagCameraSource& source) {
    source = dbfile::tagCameraSource();
    try {
        return dbfile::GetCameraSource(KtClient::CanonicalUid(uid).c_str(), source);
    } catch (const CppSQLite3Exception& e) {
        Fail("reading a camera's stream address", e);
        return false;
    }
}

bool CDeviceList::SaveSource(const std::string& uid, const dbfile::tagCameraSource& source) {
    if (dbfile::SaveCameraSource(KtClient::CanonicalUid(uid).c_str(), source)) return true;
    Fail("keeping a camera's stream address");
    return false;
}

int CDeviceList::AddEvent(const dbfile::tagStoredEvent& event) {
    dbfile::tagStoredEvent stored = event;
    // Events are kept under the canonical UID, so reading by any spelling of that camera finds
    // them.
    stored.uid = KtClient::CanonicalUid(event.uid);
    const int added = dbfile::SaveEvent(stored);
    // Only a negative count is reported; zero comes back as is.
    if (added < 0) Fail("keeping a camera's event");
    return added;
}

bool CDeviceList::Events(const std::string& uid, int limit, std::vector<dbfile::tagStoredEvent>& events) {
    try {
        // An empty uid is passed on unchanged rather than canonicalized.
        dbfile::ReadEvents(uid.empty() ? uid : KtClient::CanonicalUid(uid), limit, events);
        return true;
    } catch (const CppSQLite3Exception& e) {
        events.clear();
        Fail("reading the cameras' events", e);
        return false;
    }
}

// value goes in as GetMiscParam's default and comes out as the stored setting; on an error it
// keeps the default.
bool CDeviceList::GetSetting(const char* key, int& value, const char* what) {
    try {
        value = dbfile::GetMiscParam(key, value);
        return true;
    } catch (const CppSQLite3Exception& e) {
        Fail(what, e);
        return false;
    }
}

// Every failure is reported as keeping the window's settings, whatever the key.
bool CDeviceList::SetSetting(const char* key, int value) {
    if (dbfile::SetMiscParam(key, value)) return true;
    Fail("keeping the window's settings");
    return false;
}
