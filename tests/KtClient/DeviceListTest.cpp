// The device list on a real store file: what the main window asks of it, and a
// store that fails under it (held by another program, damaged on disk).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <random>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/CppSQLite3.h"
#include "KtClient/store/DeviceList.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;

namespace {

// Reads the file whole, to check that a damaged store's bytes are left unchanged.
std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Another program's connection holding the store with an exclusive lock.
class CStoreHolder {
public:
    // A second connection that opens an exclusive transaction, so the list's own calls find the
    // store locked. The destructor's COMMIT releases it, and the scope in the failing-store test
    // bounds the hold.
    explicit CStoreHolder(const std::string& path) {
        m_db.open(path);
        m_db.execDML("BEGIN EXCLUSIVE");
    }
    ~CStoreHolder() { m_db.execDML("COMMIT"); }

private:
    CppSQLite3DB m_db;
};

// Each test gets a fresh store under its own data directory, a 50 ms busy wait, and a handler that
// collects every failure text for checking.
class DeviceListTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", m_dir.Path().c_str(), 1);
        fs::create_directories(m_dir.Path() + "/N7");
        dbfile::SetBusyWait(50);  // a held store fails at once
        m_list.SetFailureHandler([this](const std::string& text) { m_failures.push_back(text); });
        ASSERT_TRUE(m_list.Open());
    }
    void TearDown() override {
        m_list.Close();
        // The busy wait is restored after each test, because the next test's fixture sets it
        // again.
        dbfile::SetBusyWait(dbfile::kDefaultBusyWaitMs);
    }
    // Stores a camera through the list as the add dialog does.
    void AddCamera(const std::string& uid, const std::string& name, int group = 0) {
        const auto put = m_list.AddOrUpdate(uid, "adding", [&](tbDevice& d, bool stored) {
            EXPECT_FALSE(stored);
            KtClient::CopyField(d.desc, sizeof(d.desc), name);
            KtClient::CopyField(d.user, sizeof(d.user), "admin");
            KtClient::CopyField(d.pass, sizeof(d.pass), "pw");
            d.groupId = group;
            return true;
        });
        ASSERT_EQ(put, CDeviceList::Put::kSaved) << uid;
    }
    // Looks up a camera. A missing one gives a default tbDevice, and a failed lookup also fails
    // the test.
    tbDevice Stored(const std::string& uid) {
        std::optional<tbDevice> found;
        EXPECT_TRUE(m_list.Find(uid, "reading", found));
        return found.value_or(tbDevice());
    }

    TestDir m_dir;
    CDeviceList m_list;
    std::vector<std::string> m_failures;
};

}  // namespace

TEST_F(DeviceListTest, CamerasAndGroupsAreAddedChangedMovedAndDeleted) {
    // Group ids are positive, and a later group gets a larger id.
    const int yard = m_list.AddGroup("Yard");
    const int house = m_list.AddGroup("House");
    ASSERT_GT(yard, 0);
    ASSERT_GT(house, yard);
    AddCamera("CAM-1", "Gate", yard);
    AddCamera("CAM-2", "", yard);

    // A stored UID: the edit sees the stored record, and may decline.
    bool sawStored = false;
    // For a stored UID the edit receives the stored record. Returning false yields kKept and
    // discards the edit's change.
    EXPECT_EQ(m_list.AddOrUpdate("CAM-1", "adding",
                                 [&](tbDevice& d, bool stored) {
                                     sawStored = stored && std::string(d.desc) == "Gate";
                                     KtClient::CopyField(d.desc, sizeof(d.desc), "Not this");
                                     return false;
                                 }),
              CDeviceList::Put::kKept);
    EXPECT_TRUE(sawStored);
    EXPECT_STREQ(Stored("CAM-1").desc, "Gate") << "a declined change is not stored";
    // Only the field the edit touches changes; the description stays "Gate".
    EXPECT_EQ(m_list.AddOrUpdate("CAM-1", "adding",
                                 [](tbDevice& d, bool) {
                                     KtClient::CopyField(d.pass, sizeof(d.pass), "new");
                                     return true;
                                 }),
              CDeviceList::Put::kSaved);
    EXPECT_STREQ(Stored("CAM-1").pass, "new");
    EXPECT_STREQ(Stored("CAM-1").desc, "Gate") << "what the edit leaves stays";

    tbDevice moved;
    ASSERT_TRUE(m_list.Move("CAM-2", house, &moved));
    EXPECT_EQ(moved.groupId, house);
    EXPECT_EQ(Stored("CAM-2").groupId, house);
    // Moving an unknown UID fails and creates no record.
    EXPECT_FALSE(m_list.Move("NO-SUCH", house)) << "a camera that is not stored is not made";

    tbDevice renamed;
    // A 40-character name is stored cut to 31 characters, and the record handed back matches the
    // stored one.
    ASSERT_TRUE(m_list.Rename("CAM-2", std::string(40, 'x'), &renamed));
    EXPECT_EQ(std::string(Stored("CAM-2").desc), std::string(31, 'x'));
    EXPECT_STREQ(renamed.desc, Stored("CAM-2").desc);
    ASSERT_TRUE(m_list.RenameGroup(yard, "Front yard"));

    ASSERT_TRUE(m_list.SaveKey("CAM-1", std::string(64, 'a')));
    std::string key;
    ASSERT_TRUE(m_list.Key("CAM-1", key));
    EXPECT_EQ(key, std::string(64, 'a'));
    ASSERT_TRUE(m_list.Remove("CAM-1"));
    std::optional<tbDevice> gone;
    ASSERT_TRUE(m_list.Find("CAM-1", "reading", gone));
    EXPECT_FALSE(gone);
    // Reading the key of a removed camera still succeeds, and the key is empty.
    ASSERT_TRUE(m_list.Key("CAM-1", key));
    EXPECT_EQ(key, "") << "a deleted camera's key goes with it";
    ASSERT_TRUE(m_list.RemoveGroup(house));

    std::vector<tbGroup> groups;
    std::vector<tbDevice> devices;
    ASSERT_TRUE(m_list.Groups(groups));
    ASSERT_TRUE(m_list.Devices(devices));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_STREQ(groups[0].name, "Front yard");
    ASSERT_EQ(devices.size(), 1u);
    EXPECT_STREQ(devices[0].p2pid, "CAM-2");
    // The group is gone, but its camera still carries the removed group's id.
    EXPECT_EQ(devices[0].groupId, house) << "deleting a group leaves its cameras to the caller";

    int value = 4;
    // An unstored setting returns success and leaves the caller's value, 4, unchanged.
    ASSERT_TRUE(m_list.GetSetting("wnd_num", value, "reading"));
    EXPECT_EQ(value, 4) << "a setting not stored keeps the caller's default";
    ASSERT_TRUE(m_list.SetSetting("wnd_num", 9));
    ASSERT_TRUE(m_list.GetSetting("wnd_num", value, "reading"));
    EXPECT_EQ(value, 9);
    EXPECT_TRUE(m_failures.empty()) << m_failures.front();
}

// Events: kept once each across a restart of the client, newest first, the
// oldest let go past the bound, and a deleted camera's go with it.
TEST_F(DeviceListTest, EventsAreKeptOnceBoundedAndGoWithTheirCamera) {
    AddCamera("CAM-1", "Door");
    AddCamera("CAM-2", "Yard");
    // Builds an event whose picture path comes from its time, so the newest can be checked by its
    // path.
    auto event = [](const std::string& uid, int64_t ms) {
        dbfile::tagStoredEvent e;
        e.uid = uid;
        e.timeMs = ms;
        e.kind = 1;
        e.picture = "/pictures/" + std::to_string(ms) + ".jpg";
        return e;
    };
    const int64_t base = 1'800'000'000'000;
    // A transaction makes the bound's thousands of rows quick; the bound is kept row by row.
    dbfile::Database().execDML("BEGIN");
    // kMaxEvents + 10 events, each reported as 1 new row. The bound is kept on each insert.
    for (int i = 0; i < dbfile::kMaxEvents + 10; ++i) ASSERT_EQ(1, m_list.AddEvent(event("CAM-1", base + i)));
    dbfile::Database().execDML("COMMIT");
    // A notice with the same time for the same camera, with the UID in lower case, is counted as
    // already stored and returns 0.
    EXPECT_EQ(0, m_list.AddEvent(event("cam-1", base + 100))) << "a repeated notice, whatever the UID's case";
    ASSERT_EQ(1, m_list.AddEvent(event("CAM-2", base)));

    // Closing and reopening shows the events come from the file, not from memory.
    m_list.Close();
    ASSERT_TRUE(m_list.Open());
    std::vector<dbfile::tagStoredEvent> events;
    ASSERT_TRUE(m_list.Events("", dbfile::kMaxEvents * 2, events));
    ASSERT_EQ(size_t(dbfile::kMaxEvents), events.size());
    // The newest is the last added, base + kMaxEvents + 9.
    EXPECT_EQ(base + dbfile::kMaxEvents + 9, events.front().timeMs) << "newest first";
    EXPECT_EQ("/pictures/" + std::to_string(base + dbfile::kMaxEvents + 9) + ".jpg", events.front().picture);
    // The CAM-2 event has the earliest time of all, yet it is kept and listed last. So the
    // earliest-timed event is not what the bound drops.
    EXPECT_EQ("CAM-2", events.back().uid) << "the last one in stays";
    // Looking up "cam-2" finds CAM-2's single event, whatever the UID's case.
    ASSERT_TRUE(m_list.Events("cam-2", 10, events));
    ASSERT_EQ(1u, events.size());

    ASSERT_TRUE(m_list.Remove("CAM-2"));
    ASSERT_TRUE(m_list.Events("CAM-2", 10, events));
    EXPECT_TRUE(events.empty());
    // A limit of 3 returns 3 of CAM-1's events.
    ASSERT_TRUE(m_list.Events("CAM-1", 3, events));
    EXPECT_EQ(3u, events.size());
    EXPECT_TRUE(m_failures.empty()) << m_failures.front();
}

// Every call on a store that fails returns a failure and tells the user which file failed
// and why; nothing throws. A held store keeps everything and works again once free; a
// damaged one is not written to.
TEST_F(DeviceListTest, AFailingStoreIsReportedByEveryCallAndLosesNothing) {
    const int yard = m_list.AddGroup("Yard");
    AddCamera("KEPT-1", "Gate", yard);
    ASSERT_TRUE(m_list.SaveKey("KEPT-1", std::string(64, 'b')));
    const std::string path = dbfile::StorePath();

    // Every public call, each reduced to whether it reported success.
    const std::vector<std::pair<const char*, std::function<bool()>>> calls = {
        {"groups",
         [&] {
             std::vector<tbGroup> g;
             return m_list.Groups(g);
         }},
        {"devices",
         [&] {
             std::vector<tbDevice> d;
             return m_list.Devices(d);
         }},
        {"find",
         [&] {
             std::optional<tbDevice> f;
             return m_list.Find("KEPT-1", "reading", f);
         }},
        {"add",
         [&] {
             return m_list.AddOrUpdate("NEW-1", "adding", [](tbDevice&, bool) { return true; }) ==
                    CDeviceList::Put::kSaved;
         }},
        {"move", [&] { return m_list.Move("KEPT-1", 0); }},
        {"rename", [&] { return m_list.Rename("KEPT-1", "Other"); }},
        {"remove", [&] { return m_list.Remove("KEPT-1"); }},
        {"add group", [&] { return m_list.AddGroup("New") > 0; }},
        {"rename group", [&] { return m_list.RenameGroup(yard, "Other"); }},
        {"remove group", [&] { return m_list.RemoveGroup(yard); }},
        {"key",
         [&] {
             std::string k;
             return m_list.Key("KEPT-1", k);
         }},
        {"save key", [&] { return m_list.SaveKey("KEPT-1", std::string(64, 'c')); }},
        {"forget key", [&] { return m_list.ForgetKey("KEPT-1"); }},
        {"get setting",
         [&] {
             int v = 0;
             return m_list.GetSetting("wnd_num", v, "reading");
         }},
        {"set setting", [&] { return m_list.SetSetting("wnd_num", 9); }},
    };
    // Each call must fail and report exactly one failure. That failure must name the store's path
    // and contain the reason given for this round.
    auto runAll = [&](const char* why) {
        for (const auto& [name, call] : calls) {
            m_failures.clear();
            EXPECT_FALSE(call()) << name;
            ASSERT_EQ(m_failures.size(), 1u) << name;
            EXPECT_NE(m_failures[0].find(path), std::string::npos) << name << ": " << m_failures[0];
            EXPECT_NE(m_failures[0].find(why), std::string::npos) << name << ": " << m_failures[0];
        }
    };
    {
        SCOPED_TRACE("held by another program");
        CStoreHolder holder(path);
        runAll("in use");
    }
    m_failures.clear();
    // After the holder commits, the same list reads everything back unchanged, with no failure
    // reported.
    tbDevice kept = Stored("KEPT-1");
    EXPECT_STREQ(kept.desc, "Gate");
    EXPECT_EQ(kept.groupId, yard);
    std::string key;
    ASSERT_TRUE(m_list.Key("KEPT-1", key));
    EXPECT_EQ(key, std::string(64, 'b'));
    std::vector<tbGroup> groups;
    ASSERT_TRUE(m_list.Groups(groups));
    ASSERT_EQ(groups.size(), 1u);
    EXPECT_STREQ(groups[0].name, "Yard");
    EXPECT_TRUE(m_failures.empty());

    {
        SCOPED_TRACE("damaged on disk");
        // 8192 random bytes from a fixed seed overwrite the store while the list still has it
        // open.
        std::string bytes(8192, '\0');
        std::mt19937 random(5);
        for (char& c : bytes) c = char(random());
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        runAll("damaged");
        // Every call reports "damaged", and none of them writes to the file.
        EXPECT_EQ(ReadAll(path), bytes) << "a damaged store is left as it is";
    }
}
