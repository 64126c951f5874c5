// The device store: cameras, groups and a few integer settings in one SQLite
// file, $XDG_DATA_HOME/Quelix/dbfile.dat (owner-only, in an owner-only folder).
// Every writing operation runs an insert and falls through to an update when the
// insert fails (a unique key already there); text values are bound as
// parameters, so quotes and SQL text in names and passwords are stored as they are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#pragma pack(push, 1)
struct tbDevice {
    int32_t id;
    int32_t kind;  // always 1: a device among the tree-node records
    int32_t devType;
    char p2pid[32];
    char desc[32];
    char user[32];
    char pass[32];
    int32_t status;
    int32_t groupId;
    tbDevice();
};
struct tbGroup {
    uint32_t id;
    int32_t kind;  // always 0: a group
    char name[32];
    tbGroup();
};
#pragma pack(pop)
static_assert(sizeof(tbDevice) == 148);
static_assert(sizeof(tbGroup) == 40);

class CppSQLite3DB;
class CppSQLite3Exception;

namespace dbfile {

// The process-wide connection.
CppSQLite3DB& Database();
std::string StorePath();

// Shown when the store cannot be opened; the client then ends.
inline constexpr const char* kOpenFailureText =
    "软件无法正常运行,请重新安装软件,并确认你的系统磁盘里有足够的可用空间";
// How the open failure reaches the user (the main window installs a message box;
// without one it goes to stderr).
void SetMessageHandler(std::function<void(const std::string&)> handler);

// How long an operation waits for a store another program holds locked before it
// fails with a "busy" error (milliseconds).
inline constexpr int kDefaultBusyWaitMs = 3000;
void SetBusyWait(int ms);

// The text shown when a store operation failed: the store file, what was being done
// and why (a store held by another program is said to be in use).
std::string DescribeError(const char* what, const CppSQLite3Exception& e);

// Opens the store and checks that it is readable. A file that is not a store, or one
// held locked by another program, is reported and left untouched: the open fails and
// nothing is written to it.
bool OpenDeviceStore();
void CloseDeviceStore();

// The writing operations below catch the layer's errors: they log them, keep the last
// one for TakeLastError and return a failure (a count short of the records given, 0 for
// no group id, false).
int SaveDevices(const tbDevice* devices, int count);
tbDevice* GetDevice(const char* p2pid);            // delete by the caller; throws CppSQLite3Exception
tbDevice* GetDevices(int& count);                  // delete[] by the caller; null when none or on an error
void ReadDevices(std::vector<tbDevice>& devices);  // throws CppSQLite3Exception
bool DeleteDevice(const char* p2pid, int id);
bool DeviceExists(const char* p2pid);  // throws CppSQLite3Exception

int SaveGroup(const char* name, int id);
tbGroup* GetGroups(int& count);                 // delete[] by the caller; null when none or on an error
void ReadGroups(std::vector<tbGroup>& groups);  // throws CppSQLite3Exception
bool DeleteGroup(int id);

// The error of the last writing operation that failed (false when none failed since
// the last call); it is taken, so a later failure is not confused with an old one.
bool TakeLastError(CppSQLite3Exception& error);

bool SetMiscParam(const char* key, int value);
int GetMiscParam(const char* key, int defaultValue);  // throws CppSQLite3Exception

// The identity key a camera showed at its first successful login, as the hex
// SHA-256 fingerprint of its public key, kept in a table of its own (ov_devkey)
// that other clients of the store leave alone. A later login to a camera with
// another key is refused until the user edits or re-adds the camera, which
// forgets the key.
bool SaveDeviceKey(const char* p2pid, const std::string& fingerprintHex);
std::string GetDeviceKey(const char* p2pid);  // empty when none; throws CppSQLite3Exception
bool DeleteDeviceKey(const char* p2pid);

// Where a camera read by its stream address (RTSP) is found: its main and sub stream addresses,
// without credentials (the camera's user and password stay in ov_device). A camera without a row
// is a P2P camera; other clients of the store read these cameras as ordinary rows and leave the
// table alone.
struct tagCameraSource {
    std::string main;
    std::string sub;
    std::string onvif;  // the camera's ONVIF device service (empty: none known), for PTZ
};
bool SaveCameraSource(const char* p2pid, const tagCameraSource& source);
bool GetCameraSource(const char* p2pid,
                     tagCameraSource& source);  // false when none; throws CppSQLite3Exception
bool DeleteCameraSource(const char* p2pid);

// The events cameras told of (motion), kept in a table of their own (ov_event)
// that other clients of the store leave alone, so the user finds them again
// after a restart. One camera's event of one kind at one moment is kept once
// however often it is told; the store keeps the newest kMaxEvents and lets
// the oldest go.
struct tagStoredEvent {
    std::string uid;
    int64_t timeMs = 0;  // the camera's time of the event, ms since the epoch
    int kind = 0;        // the notice's kind (ioctrl::SEventNotice)
    bool recorded = false;
    std::string picture;  // the path of its JPEG (empty: none kept)
};
inline constexpr int kMaxEvents = 5000;
// 1: kept, 0: kept already (a repeated notice), -1: the store failed.
int SaveEvent(const tagStoredEvent& event);
// Newest first, at most limit; uid empty: every camera's. Throws CppSQLite3Exception.
void ReadEvents(const std::string& uid, int limit, std::vector<tagStoredEvent>& events);
// Forgets a camera's events (the camera was deleted); its pictures stay with the snapshots.
bool DeleteEvents(const char* p2pid);

}  // namespace dbfile
