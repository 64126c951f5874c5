// Share codes and the links that carry them.
#include <gtest/gtest.h>

#include "KtClient/core/ShareCode.h"

using namespace KtClient;

namespace {
struct Parsed {
    int count;
    std::string user, password, uid, name;
};
Parsed Parse(const std::string& text) {
    char user[64], password[64], uid[64], name[128];
    const int n = ParseShareCode(text.c_str(), user, password, uid, name);
    return {n, user, password, uid, name};
}
}  // namespace

TEST(ShareCode, Base64RoundTripAndTheShareText) {
    for (const std::string s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
        EXPECT_EQ(Base64Decode(Base64Encode(s)), s);
    }
    EXPECT_EQ(Base64Encode("foobar"), "Zm9vYmFy");
    EXPECT_EQ(Base64Encode("fo"), "Zm8=");
    EXPECT_EQ(Base64Encode("f"), "Zg==");
    const std::string code = MakeShareCode("admin", "pw", "ABCD-123", "门口");
    EXPECT_EQ(Base64Decode(code), "p2p://admin:pw@ABCD-123/门口");
    EXPECT_EQ(MakeSharePageLink("share.example", code), "https://share.example/app/share?o=quelix&p=" + code);
}

TEST(ShareCode, ParsesLinksOfEveryForm) {
    const std::string code = MakeShareCode("admin", "p@ss", "UID-1", "Front door");
    const std::string noName = Base64Encode("p2p://admin:pw@UID-2");
    struct Case {
        std::string text;
        int count;
        const char* uid;
        const char* name;
    } cases[] = {
        {"p2p://" + code, 4, "UID-1", "Front door"},  // "@" in the password
        {MakeP2pLink(MakeShareCode("admin", "pw", "UID-1", "Front door")), 4, "UID-1", "Front door"},
        {MakeShareCode("u", "p", "UID-3", "n"), 4, "UID-3", "n"},
        {"https://host/app/share?o=quelix&p=" + MakeShareCode("u", "p", "UID-4", "n"), 4, "UID-4", "n"},
        {"https://host/app/share?o=quelix&P=" + MakeShareCode("u", "p", "UID-5", "n"), 4, "UID-5", "n"},
        {"http://host/x?p=" + MakeShareCode("u", "p", "UID-6", "n") + "&lang=en", 4, "UID-6", "n"},
        {"https://host/app/share?o=quelix&x=1", 0, "", ""},
        {"https://host/app/share?o=quelix", 0, "", ""},
        {"p2p://" + noName, 3, "UID-2", ""},
        {"", 0, "", ""},
        {"garbage !!", 0, "", ""},
        {"p2p://" + Base64Encode(std::string("\x00\xff\x01p2p", 6)), 0, "", ""},
        {TrimLink("p2p://" + MakeShareCode("u", "p", "UID-7", "n") + "/"), 4, "UID-7", "n"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse(c.text);
        EXPECT_EQ(p.count, c.count) << c.text;
        if (c.count >= 3) {
            EXPECT_EQ(p.uid, c.uid) << c.text;
        }
        if (c.count == 4) {
            EXPECT_EQ(p.name, c.name) << c.text;
        }
    }
    const Parsed full = Parse(MakeP2pLink(MakeShareCode("admin", "pw", "UID-1", "Front door")));
    EXPECT_EQ(full.user, "admin");
    EXPECT_EQ(full.password, "pw");
}

TEST(ShareCode, HugeInputNeverOverrunsTheFields) {
    const std::string longField(5000, 'x');
    const Parsed p = Parse("p2p://" + MakeShareCode(longField, longField, longField, longField));
    // The working buffer cuts the code; whatever is read stays inside its field.
    EXPECT_LE(p.user.size(), 63u);
    EXPECT_LE(p.name.size(), 127u);
    EXPECT_EQ(Parse(std::string(10000, 'A')).count, 0);
    EXPECT_EQ(Parse("https://h/?" + std::string(10000, 'p')).count, 0);
    const std::string longName(300, 'n');
    const Parsed named = Parse(MakeShareCode("u", "p", "UID", longName));
    EXPECT_EQ(named.count, 4);
    EXPECT_EQ(named.name, std::string(127, 'n'));
    const Parsed cjk = Parse(MakeShareCode("u", "p", "UID", std::string(126, 'n') + "门"));
    EXPECT_EQ(cjk.name, std::string(126, 'n')) << "a character cut by the field width is dropped whole";
    EXPECT_EQ(ParseShareCode(nullptr, nullptr, nullptr, nullptr, nullptr), 0);
}

// Logins with "@", ":" or "/" in them come back as they were stored; the UID is after the
// last "@" before the name, the user ends at the first ":".
TEST(ShareCode, LoginsWithSeparatorCharactersSurvive) {
    struct Case {
        std::string user, password, uid, name;
    } cases[] = {
        {"admin", "p@ss", "QLXA-000001-ABCDE", "Gate"},
        {"admin", "p@ss:w@rd", "QLXA-000002-ABCDE", "Yard"},
        {"admin", "a/b@c", "QLXA-000003-ABCDE", "Door"},
        {"admin", "pw", "QLXA-000004-ABCDE", "Office@2F"},
        {"admin", "x@y", "QLXA-000005-ABCDE", "m@il room"},
        {"admin", "x:y", "QLXA-000006-ABCDE", "Hall"},
    };
    for (const auto& c : cases) {
        const Parsed p = Parse("p2p://" + MakeShareCode(c.user, c.password, c.uid, c.name));
        EXPECT_EQ(p.count, 4) << c.password;
        EXPECT_EQ(p.user, c.user) << c.password;
        EXPECT_EQ(p.password, c.password);
        EXPECT_EQ(p.uid, c.uid) << c.password;
        EXPECT_EQ(p.name, c.name) << c.password;
    }
    const Parsed noName = Parse("p2p://" + Base64Encode("p2p://admin:p@ss@QLXA-7"));
    EXPECT_EQ(noName.count, 3);
    EXPECT_EQ(noName.password, "p@ss");
    EXPECT_EQ(noName.uid, "QLXA-7");
    // A colon in the user cannot be told from the one that ends it: the first one counts.
    const Parsed colon = Parse("p2p://" + MakeShareCode("ad:min", "pw", "QLXA-8", "n"));
    EXPECT_EQ(colon.user, "ad");
    EXPECT_EQ(colon.password, "min:pw");
    EXPECT_EQ(colon.uid, "QLXA-8");
}

// Padding a web page wrote as "%3D" is padding, not more of the name.
TEST(ShareCode, PercentEncodedPaddingLeavesNoJunk) {
    for (const std::string name : {"Gate", "Gate1", "Gate12"}) {
        std::string code = MakeShareCode("admin", "pw", "QLXA-9", name);
        for (size_t at; (at = code.find('=')) != std::string::npos;) code.replace(at, 1, "%3D");
        for (const std::string& link : {"p2p://" + code, "https://h/app/share?o=quelix&p=" + code}) {
            const Parsed p = Parse(link);
            EXPECT_EQ(p.count, 4) << link;
            EXPECT_EQ(p.name, name) << link;
            EXPECT_EQ(p.uid, "QLXA-9") << link;
        }
    }
}
