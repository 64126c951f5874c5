// The device store on a real SQLite file in a temporary data folder.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "KtClient/core/AppEnv.h"
#include "KtClient/store/CppSQLite3.h"
#include "KtClient/store/dbfile.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;

namespace {

class StoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("XDG_DATA_HOME", (m_dir.Path() + "/data").c_str(), 1);
        setenv("XDG_STATE_HOME", m_dir.Path().c_str(), 1);
        fs::create_directories(m_dir.Path() + "/N7");  // the client's logs go here
        dbfile::SetMessageHandler([this](const std::string& text) { m_messages.push_back(text); });
        ASSERT_TRUE(dbfile::OpenDeviceStore());
    }
    void TearDown() override {
        dbfile::CloseDeviceStore();
        dbfile::SetMessageHandler(nullptr);
    }
    std::string ErrLog() {
        std::ifstream in(m_dir.Path() + "/N7/ktclient_err.log", std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    static tbDevice Device(const char* uid, const char* desc, int group = 0) {
        tbDevice d;
        KtClient::CopyField(d.p2pid, sizeof(d.p2pid), uid);
        KtClient::CopyField(d.desc, sizeof(d.desc), desc);
        KtClient::CopyField(d.user, sizeof(d.user), "admin");
        KtClient::CopyField(d.pass, sizeof(d.pass), "pw");
        d.devType = 2;
        d.status = 1;
        d.groupId = group;
        return d;
    }

    TestDir m_dir;
    std::vector<std::string> m_messages;
};

}  // namespace

TEST_F(StoreTest, FirstStartCreatesTheSchemaOwnerOnlyAndTheSecondLogsOneError) {
    CppSQLite3Table table =
        dbfile::Database().getTable("SELECT type, name, sql FROM sqlite_master ORDER BY name");
    std::map<std::string, std::string> sql;
    for (int i = 0; i < table.numRows(); ++i) {
        table.setRow(i);
        sql[table.getStringField("name")] = table.getStringField("sql");
    }
    EXPECT_EQ(
        sql["ov_device"],
        "CREATE TABLE ov_device (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, dev_type TINYINT "
        "DEFAULT 0, p2pid CHAR (32) NOT NULL, desc CHAR (32) default '', user CHAR (32) default '', pass "
        "CHAR "
        "(32) default '', status TINYINT DEFAULT 0, groupid\tINTEGER\tdefault 0, reserve1 integer DEFAULT "
        "0)");
    EXPECT_EQ(
        sql["ov_misc"],
        "CREATE TABLE ov_misc (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, key CHAR (65) NOT "
        "NULL, value CHAR (65) default '', param INTEGER default 0, UNIQUE (key ASC))");
    EXPECT_EQ(
        sql["ov_group"],
        "CREATE TABLE ov_group (id INTEGER PRIMARY KEY AUTOINCREMENT NOT NULL DEFAULT 1, name CHAR (32) NOT "
        "NULL)");
    EXPECT_EQ(sql["dev_p2pid"], "CREATE UNIQUE INDEX dev_p2pid on ov_device (p2pid)");
    EXPECT_EQ(sql["msc_name"], "CREATE UNIQUE INDEX msc_name ON ov_misc (key)");
    EXPECT_EQ(ErrLog(), "") << "a first start writes no error";

    struct stat st {};
    ASSERT_EQ(stat(dbfile::StorePath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(KtClient::GetUserDataDir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    dbfile::CloseDeviceStore();
    ASSERT_TRUE(dbfile::OpenDeviceStore());
    const std::string log = ErrLog();
    EXPECT_NE(log.find("OVDB_ERROR[1]: index dev_p2pid already exists"), std::string::npos) << log;
    EXPECT_EQ(log.find("[Err-Info]", log.find("[Err-Info]") + 1), std::string::npos) << "one record";
    EXPECT_TRUE(dbfile::SetMiscParam("wnd_num", 9)) << "the store works after the error";
}

TEST_F(StoreTest, SavingAKnownUidUpdatesTheRowAndKeepsItsId) {
    tbDevice first[] = {Device("UID-A", "one"), Device("UID-B", "two")};
    EXPECT_EQ(dbfile::SaveDevices(first, 2), 2);
    std::unique_ptr<tbDevice> a(dbfile::GetDevice("UID-A"));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->id, 1);
    EXPECT_EQ(a->kind, 1);

    tbDevice changed = Device("UID-A", "renamed", 5);
    changed.devType = 7;
    changed.status = 3;
    KtClient::CopyField(changed.pass, sizeof(changed.pass), "newpass");
    EXPECT_EQ(dbfile::SaveDevices(&changed, 1), 1);
    std::unique_ptr<tbDevice> after(dbfile::GetDevice("UID-A"));
    EXPECT_EQ(after->id, 1);
    EXPECT_STREQ(after->desc, "renamed");
    EXPECT_STREQ(after->pass, "newpass");
    EXPECT_EQ(after->devType, 7);
    EXPECT_EQ(after->status, 3);
    EXPECT_EQ(after->groupId, 5);

    int count = -1;
    std::unique_ptr<tbDevice[]> all(dbfile::GetDevices(count));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(all[1].p2pid, "UID-B");
    EXPECT_TRUE(dbfile::DeviceExists("UID-B"));
    EXPECT_TRUE(dbfile::DeviceExists("uid-b")) << "a UID names its camera whatever its case";
    EXPECT_EQ(dbfile::GetDevice("absent"), nullptr);
}

TEST_F(StoreTest, QuotesAndSqlTextAreStoredVerbatim) {
    const char* hostile[] = {"it's", "x'); DROP TABLE ov_device; --", "\"double\"", "50% _like_"};
    for (const char* text : hostile) {
        tbDevice d = Device(text, text);
        KtClient::CopyField(d.pass, sizeof(d.pass), text);
        ASSERT_EQ(dbfile::SaveDevices(&d, 1), 1) << text;
        std::unique_ptr<tbDevice> back(dbfile::GetDevice(text));
        ASSERT_TRUE(back) << text;
        EXPECT_STREQ(back->desc, text);
        EXPECT_STREQ(back->pass, text);
        EXPECT_TRUE(dbfile::DeviceExists(text));
        EXPECT_GT(dbfile::SaveGroup(text, 0), 0);
    }
    int count = 0;
    std::unique_ptr<tbDevice[]> all(dbfile::GetDevices(count));
    EXPECT_EQ(count, 4);
    dbfile::DeleteDevice("it's", 0);
    EXPECT_FALSE(dbfile::DeviceExists("it's"));
}

TEST_F(StoreTest, LongTextIsCutTo31BytesOnACharacterBoundary) {
    // 30 ASCII bytes then a 3-byte character: 31 bytes would split it.
    const std::string longName = std::string(30, 'n') + "中文";
    dbfile::Database().execDML(
        ("INSERT INTO ov_device (p2pid, desc) VALUES ('LONG', '" + longName + "')").c_str());
    std::unique_ptr<tbDevice> d(dbfile::GetDevice("LONG"));
    EXPECT_EQ(std::string(d->desc), std::string(30, 'n'));
    dbfile::Database().execDML(
        ("INSERT INTO ov_device (p2pid, desc) VALUES ('ASCII', '" + std::string(40, 'a') + "')").c_str());
    d.reset(dbfile::GetDevice("ASCII"));
    EXPECT_EQ(std::string(d->desc), std::string(31, 'a'));
}

TEST_F(StoreTest, GroupsAndDeletion) {
    EXPECT_EQ(dbfile::SaveGroup("first", 0), 1);
    EXPECT_EQ(dbfile::SaveGroup("second", 0), 2);
    EXPECT_EQ(dbfile::SaveGroup("nobody", 7), 7) << "an update returns the id given";
    EXPECT_EQ(dbfile::SaveGroup("renamed", 1), 1);
    int count = 0;
    std::unique_ptr<tbGroup[]> groups(dbfile::GetGroups(count));
    ASSERT_EQ(count, 2);
    EXPECT_STREQ(groups[0].name, "renamed");
    EXPECT_EQ(groups[0].kind, 0);

    tbDevice d = Device("IN-GROUP", "x", 2);
    dbfile::SaveDevices(&d, 1);
    dbfile::DeleteGroup(2);
    groups.reset(dbfile::GetGroups(count));
    EXPECT_EQ(count, 1);
    std::unique_ptr<tbDevice> kept(dbfile::GetDevice("IN-GROUP"));
    EXPECT_EQ(kept->groupId, 2) << "deleting a group leaves its devices";

    for (int i = 0; i < 3; ++i) {
        tbDevice more = Device(("D" + std::to_string(i)).c_str(), "d");
        dbfile::SaveDevices(&more, 1);
    }
    dbfile::DeleteDevice("", 3);
    EXPECT_FALSE(dbfile::DeviceExists("D1")) << "row id 3";
    EXPECT_TRUE(dbfile::DeviceExists("D0"));
}

TEST_F(StoreTest, MiscParamsInsertThenUpdateTheSameRow) {
    EXPECT_EQ(dbfile::GetMiscParam("wnd_num", 4), 4);
    EXPECT_TRUE(dbfile::SetMiscParam("wnd_num", 9));
    EXPECT_EQ(dbfile::GetMiscParam("wnd_num", 4), 9);
    EXPECT_TRUE(dbfile::SetMiscParam("wnd_num", 16));
    EXPECT_EQ(dbfile::GetMiscParam("wnd_num", 4), 16);
    CppSQLite3Query q = dbfile::Database().execQuery("SELECT count(*) AS n, max(id) AS id FROM ov_misc");
    EXPECT_EQ(q.getIntField("n"), 1);
    EXPECT_EQ(q.getIntField("id"), 1);
}

TEST_F(StoreTest, UnopenableStoreReportsAndFails) {
    dbfile::CloseDeviceStore();
    const std::string path = dbfile::StorePath();
    fs::remove(path);
    fs::create_directory(path);  // a folder where the file should be
    EXPECT_FALSE(dbfile::OpenDeviceStore());
    ASSERT_EQ(m_messages.size(), 1u);
    EXPECT_EQ(m_messages[0].rfind(dbfile::kOpenFailureText, 0), 0u) << m_messages[0];
    EXPECT_NE(m_messages[0].find(path), std::string::npos) << "the message names the store file";
    EXPECT_NE(ErrLog().find("OVDB_"), std::string::npos);
}

TEST(SQLiteLayer, ErrorsOfTheLayer) {
    CppSQLite3DB db;
    struct Case {
        std::function<void()> call;
        int code;
        const char* message;
    } cases[] = {
        {[&] { db.execDML("SELECT 1"); }, 1000, "OVDB_CPP_ERROR[1000]: Database not open"},
        {[&] { db.execQuery("SELECT 1"); }, 1000, "OVDB_CPP_ERROR[1000]: Database not open"},
        {[&] { db.getTable("SELECT 1"); }, 1000, "OVDB_CPP_ERROR[1000]: Database not open"},
        {[&] { CppSQLite3Query().getIntField("x"); }, 1000,
         "OVDB_CPP_ERROR[1000]: Null Virtual Machine pointer"},
        {[&] { CppSQLite3Table().numRows(); }, 1000, "OVDB_CPP_ERROR[1000]: Null Results pointer"},
    };
    for (auto& c : cases) {
        try {
            c.call();
            ADD_FAILURE() << c.message;
        } catch (const CppSQLite3Exception& e) {
            EXPECT_EQ(e.errorCode(), c.code);
            EXPECT_STREQ(e.errorMessage(), c.message);
        }
    }
    db.open(":memory:");
    db.execDML("CREATE TABLE t (a INTEGER, b TEXT); INSERT INTO t VALUES (1, NULL);");
    CppSQLite3Query q = db.execQuery("SELECT a, b FROM t");
    EXPECT_EQ(q.getStringField("b", "dflt"), "dflt");
    EXPECT_THROW(q.getIntField("A"), CppSQLite3Exception) << "field names are case-sensitive";
    CppSQLite3Table t = db.getTable("SELECT a FROM t");
    EXPECT_THROW(t.setRow(1), CppSQLite3Exception);
    try {
        db.execDML("NOT SQL");
    } catch (const CppSQLite3Exception& e) {
        EXPECT_EQ(std::string(e.errorMessage()).rfind("OVDB_ERROR[1]: ", 0), 0u);
    }
    EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(19), "OVDB_CONSTRAINT");
    EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(101), "OVDB_DONE");
    EXPECT_STREQ(CppSQLite3Exception::errorCodeAsString(26), "OVDB_UNKNOWN_ERROR");
}

TEST(SQLiteLayer, MemoryCopyWritesBackOnClose) {
    TestDir dir;
    const std::string path = dir.Path() + "/m.db";
    {
        CppSQLite3DB db;
        db.open(path);
        db.execDML("CREATE TABLE t (a INTEGER)");
    }
    {
        CppSQLite3DB db;
        db.open(path, true);
        db.execDML("INSERT INTO t VALUES (42)");
        db.close();
    }
    CppSQLite3DB db;
    db.open(path);
    EXPECT_EQ(db.execQuery("SELECT a FROM t").getIntField("a"), 42);
}
