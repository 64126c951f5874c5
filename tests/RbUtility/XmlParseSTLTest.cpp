// The read-only XML document: loading, the first-error result, cursor walks,
// element text, attribute values and hostile input.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "RbUtility/XmlParseSTL.h"
#include "common/TestDir.h"

using namespace RbUtility;

namespace {

// Binary mode writes CRLF and NUL bytes unchanged; the temporary stream is flushed and closed at
// the end of the statement.
void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

// Repeat("<a>", 3) gives "<a><a><a>"; it builds the deep and large inputs.
std::string Repeat(const std::string& piece, int times) {
    std::string text;
    for (int i = 0; i < times; ++i) text += piece;
    return text;
}

// Document with a declaration, a comment and CRLF line ends; AddDev's children Controls, MsgBox
// and Other are walked in that order.
constexpr const char* kClientXml =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"
    "<!-- translation -->\r\n"
    "<AppRoot>\r\n"
    "  <MainForm><Controls><Item Name=\"btnAdd\" Value=\"Add\"/></Controls></MainForm>\r\n"
    "  <AddDev>\r\n"
    "    <Controls><Item>A</Item></Controls>\r\n"
    "    <MsgBox><Item>m0</Item><Item>m1</Item></MsgBox>\r\n"
    "    <Other><Item>o0</Item></Other>\r\n"
    "  </AddDev>\r\n"
    "</AppRoot>\r\n";

TEST(XmlParseSTL, LoadedFileWalksToItemTextAndStopsOnLastItem) {
    TestDir dir;
    const std::string path = dir.Path() + "/client.xml";
    WriteFile(path, kClientXml);
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.Load(path));
    // On success GetResult is only the byte count, the size of kClientXml followed by " bytes".
    EXPECT_EQ(doc.GetResult(), std::to_string(std::string(kClientXml).size()) + " bytes");

    // A path starting with / searches from the document root; IntoElem then makes the found
    // element the parent of later searches.
    ASSERT_TRUE(doc.FindElem("/AppRoot/AddDev"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindElem("Controls"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindElem("Item"));
    const uint32_t item = doc.GetElemIndex();
    EXPECT_EQ(doc.GetData(), "A");
    // A failed search for a further sibling leaves the current element as it was, so GetData still
    // returns A.
    EXPECT_FALSE(doc.FindElem("Item"));
    EXPECT_EQ(doc.GetElemIndex(), item);
    EXPECT_EQ(doc.GetData(), "A");
}

// Relative searches go on after the current element among its siblings; OutOfElem makes the parent
// current, and IntoElem returns to the child it left.
TEST(XmlParseSTL, SectionSearchContinuesAfterTheElementLeftLast) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc(kClientXml));
    ASSERT_TRUE(doc.FindElem("/AppRoot/AddDev"));
    ASSERT_TRUE(doc.IntoElem());
    ASSERT_TRUE(doc.FindElem("Controls"));
    ASSERT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetTagName(), "AddDev");
    ASSERT_TRUE(doc.IntoElem());
    // IntoElem lands on Controls again, so the next search starts after Controls and finds MsgBox.
    EXPECT_EQ(doc.GetTagName(), "Controls");
    ASSERT_TRUE(doc.FindElem("MsgBox"));
    std::string texts;
    {
        // The step enters the current element and leaves it when destroyed; converting it to bool
        // reports whether it entered.
        XmlScopedStep step(doc);
        ASSERT_TRUE(step);
        while (doc.FindElem("Item")) texts += doc.GetData() + ";";
    }
    EXPECT_EQ(texts, "m0;m1;");
    // After the scope the cursor is back on MsgBox, so later searches continue among AddDev's
    // children.
    EXPECT_EQ(doc.GetTagName(), "MsgBox");
    EXPECT_TRUE(doc.FindElem("Other"));
    // Controls lies before Other, so a forward search from Other misses it and the cursor stays on
    // Other.
    EXPECT_FALSE(doc.FindElem("Controls"));
    EXPECT_EQ(doc.GetTagName(), "Other");
}

TEST(XmlParseSTL, ScopedStepWithoutCurrentElementLeavesCursorAlone) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r><a/></r>"));
    ASSERT_TRUE(doc.FindElem("/r"));
    ASSERT_TRUE(doc.IntoElem());
    {
        XmlScopedStep step(doc);
        // Right after IntoElem no child is current, index 0, so the step enters nothing and the
        // cursor is left as it was.
        EXPECT_FALSE(step.Entered());
    }
    EXPECT_EQ(doc.GetElemIndex(), 0u);
    EXPECT_TRUE(doc.FindElem("a"));
}

// IntoElem needs a current element and OutOfElem a parent level: at top level neither works until
// r is found, and inside the empty r there is nothing to enter or find.
TEST(XmlParseSTL, StepsNeedACurrentElementOrAParent) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r/>"));
    EXPECT_FALSE(doc.IntoElem());
    EXPECT_FALSE(doc.OutOfElem());
    ASSERT_TRUE(doc.FindElem("r"));
    EXPECT_FALSE(doc.OutOfElem());
    ASSERT_TRUE(doc.IntoElem());
    EXPECT_FALSE(doc.IntoElem());
    EXPECT_FALSE(doc.FindElem());
    EXPECT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetTagName(), "r");
}

// Empty pieces between slashes are skipped, and each piece takes only its first matching child, so
// the search never goes on to the second a.
TEST(XmlParseSTL, AbsolutePathSkipsEmptyPiecesAndTakesFirstMatch) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<root><a id='1'><b id='1b'/></a><a id='2'><c/></a></root>"));
    EXPECT_TRUE(doc.FindElem("//root///a/"));
    EXPECT_EQ(doc.GetAttrib("id"), "1");
    EXPECT_TRUE(doc.FindElem("/root/a/b"));
    EXPECT_EQ(doc.GetAttrib("id"), "1b");
    // OutOfElem after a path search makes b's parent, the first a, current.
    EXPECT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetAttrib("id"), "1");

    // Only the first "a" is searched, so "/root/a/c" does not exist; failures keep the cursor.
    const uint32_t current = doc.GetElemIndex();
    // "/a" fails because the root is root; "/" and "//" have no pieces and find nothing.
    for (const char* path : {"/root/a/c", "/a", "/", "//"}) {
        EXPECT_FALSE(doc.FindElem(path)) << path;
        EXPECT_EQ(doc.GetElemIndex(), current) << path;
    }
}

// Text and comments between elements are skipped; only elements are found.
TEST(XmlParseSTL, EmptyNameTakesTheNextElementWhateverItsName) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r>text<x/><!--c--><y>1</y>more<z/></r>"));
    ASSERT_TRUE(doc.FindElem("/r"));
    ASSERT_TRUE(doc.IntoElem());
    std::string names;
    while (doc.FindElem("")) names += doc.GetTagName();
    EXPECT_EQ(names, "xyz");
}

// The given name may run past the tag name only when the next character is a space, =, /, [ or ];
// case must match exactly.
TEST(XmlParseSTL, NameMatchesWhenTheGivenNameEndsOrGoesOnWithADelimiter) {
    const struct {
        const char* name;
        bool found;
    } cases[] = {
        {"Item", true},  {"Item x", true}, {"Item=1", true}, {"Item/Sub", true}, {"Item[2]", true},
        {"Item]", true}, {"Items", false}, {"Ite", false},   {"item", false},    {"Item-", false},
    };
    CXmlParseSTL doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.SetDoc("<Item/>"));
        EXPECT_EQ(doc.FindElem(c.name), c.found) << c.name;
    }
}

TEST(XmlParseSTL, IgnoreCaseFlagFoldsTagAndAttributeNames) {
    CXmlParseSTL doc;
    // With kIgnoreCase set before parsing, ITEM and root close Item and Root, and path and
    // attribute lookups ignore case.
    doc.SetDocFlags(CXmlParseSTL::kIgnoreCase);
    ASSERT_TRUE(doc.SetDoc("<Root><Item ID='7'></ITEM></root>"));
    ASSERT_TRUE(doc.FindElem("/ROOT/item"));
    EXPECT_EQ(doc.GetAttrib("id"), "7");
}

// Every error message, its offsets, and documents that are well formed
// (empty expected error). Only the first error is reported.
TEST(XmlParseSTL, ResultCarriesByteCountAndFirstError) {
    // Each case pairs a text with its expected first error; an empty error means well formed. For
    // "<r><a></a></a></r>" the stray </a> starts at offset 10, after "<r>", "<a>" and "</a>".
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"<a><b x='1'/>t</a>", ""},
        {"<?xml version='1.0'?>\n<!DOCTYPE a [<!ENTITY e '>'>]>\n<!--c--><a><![CDATA[<b>]]></a>\n", ""},
        {"<a q='>' r=\"<x>\"/>", ""},
        {"<中文 名='值'>文本</中文>", ""},
        {"<a></b>", "No start tag for end tag 'b' at offset 3"},
        {"<r><a></a></a></r>", "No start tag for end tag 'a' at offset 10"},
        {"<a><b></a>", "End tag 'a' at offset 6 does not match start tag 'b' at offset 3"},
        {"<a><b>x</b>", "Element 'a' at offset 0 not ended"},
        {"<a><b><c/>", "Element 'b' at offset 3 not ended"},
        {"<a>1 <2</a>", "Incorrect tag name character at offset 5"},
        {"<a>x<", "Incorrect tag name character at offset 4"},
        {"<a><!x></a>", "Incorrect ! tag at offset 3"},
        {"<a><!-x--></a>", "Incorrect comment tag at offset 3"},
        {"<a><![X[y]]></a>", "Incorrect tag at offset 3"},
        {"<a><b x='>'", "Element tag at offset 3 unterminated"},
        {"<a></a", "Element end tag at offset 3 unterminated"},
        {"<a><![CDATA[x</a>", "CDATA Section at offset 3 unterminated"},
        {"<?xml version='1.0'", "Processing instruction at offset 0 unterminated"},
        {"<a><!--> x </a>", "Comment at offset 3 unterminated"},
        {"<!DOCTYPE a [<!ENTITY x 'y'>]", "Doctype at offset 0 unterminated"},
        {"<?xml version='1.0'?> text", "No root element"},
        {"<a/><b/>", "Root element has sibling"},
        {"<a/>x<b></b><c></c>", "Root element has sibling"},
    };
    CXmlParseSTL doc;
    for (const auto& c : cases) {
        // The result is the byte count, then ", " and the error when there is one, e.g. "7 bytes,
        // No start tag for end tag 'b' at offset 3".
        const std::string bytes = std::to_string(c.text.size()) + " bytes";
        // SetDoc returns whether the text is well formed, and IsWellFormed reports the same
        // afterwards.
        EXPECT_EQ(doc.SetDoc(c.text), c.error.empty()) << c.text;
        EXPECT_EQ(doc.IsWellFormed(), c.error.empty()) << c.text;
        EXPECT_EQ(doc.GetResult(), c.error.empty() ? bytes : bytes + ", " + c.error) << c.text;
    }
}

// An end tag that matches an outer open element closes everything inside it: </a> closes b and a,
// so c becomes a child of r.
TEST(XmlParseSTL, MismatchedEndTagClosesInnerElementsAndStrayEndTagClosesNothing) {
    CXmlParseSTL doc;
    EXPECT_FALSE(doc.SetDoc("<r><a><b></a><c/></r>"));
    EXPECT_TRUE(doc.FindElem("/r/c"));
    EXPECT_FALSE(doc.FindElem("/r/a/c"));

    // An end tag matching no open element closes nothing: </y> leaves a open, so c becomes a child
    // of a.
    EXPECT_FALSE(doc.SetDoc("<r><a>x</y>z<c/></a></r>"));
    EXPECT_TRUE(doc.FindElem("/r/a/c"));
    EXPECT_FALSE(doc.FindElem("/r/c"));
}

TEST(XmlParseSTL, IllFormedDocumentKeepsItsIndex) {
    CXmlParseSTL doc;
    // Parsing goes on after an error, so elements and attributes before the cut can still be
    // found.
    EXPECT_FALSE(doc.SetDoc("<r><a>one</a><b k='v'>two"));
    ASSERT_TRUE(doc.FindElem("/r/b"));
    EXPECT_EQ(doc.GetAttrib("k"), "v");
    EXPECT_EQ(doc.GetData(), "two");
    ASSERT_TRUE(doc.FindElem("/r/a"));
    EXPECT_EQ(doc.GetData(), "one");
}

TEST(XmlParseSTL, FileEdgeCases) {
    TestDir dir;
    CXmlParseSTL doc;

    WriteFile(dir.Path() + "/empty.xml", "");
    EXPECT_FALSE(doc.Load(dir.Path() + "/empty.xml"));
    // An empty file fails with "Empty document" after "0 bytes".
    EXPECT_EQ(doc.GetResult(), "0 bytes, Empty document");

    WriteFile(dir.Path() + "/mismatch.xml", "<a></b>");
    EXPECT_FALSE(doc.Load(dir.Path() + "/mismatch.xml"));
    EXPECT_EQ(doc.GetResult(), "7 bytes, No start tag for end tag 'b' at offset 3");

    WriteFile(dir.Path() + "/roots.xml", "<a/>\n<b/>\n");
    EXPECT_FALSE(doc.Load(dir.Path() + "/roots.xml"));
    // "<a/>\n<b/>\n" is 10 bytes.
    EXPECT_EQ(doc.GetResult(), "10 bytes, Root element has sibling");
}

TEST(XmlParseSTL, UnreadableFileGivesSystemErrorTextAndEmptyDocument) {
    TestDir dir;
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r/>"));
    // A failed read drops the earlier document and sets the result to the system's error text
    // alone, with no byte count.
    EXPECT_FALSE(doc.Load(dir.Path() + "/missing.xml"));
    EXPECT_EQ(doc.GetResult(), "No such file or directory");
    EXPECT_FALSE(doc.FindElem("/r"));
    EXPECT_FALSE(doc.IsWellFormed());

    EXPECT_FALSE(doc.Load(dir.Path()));
    EXPECT_EQ(doc.GetResult(), "Is a directory");
}

TEST(XmlParseSTL, ReadTextFileKeepsBytesUnchanged) {
    TestDir dir;
    // The bytes include CRLF, a byte-order mark, 0xFF and a NUL; sizeof minus one drops only the
    // array's final NUL and keeps the embedded one.
    const char raw[] = "<a>\r\n\xEF\xBB\xBF\xFF\0z</a>";
    const std::string bytes = std::string(raw, sizeof(raw) - 1) + Repeat("x", 40000);
    WriteFile(dir.Path() + "/bin.xml", bytes);
    CXmlParseSTL doc;
    std::string text, result;
    ASSERT_TRUE(doc.ReadTextFile(dir.Path() + "/bin.xml", text, result, 0));
    // Every byte comes back unchanged, the 40000 extra included, and the result is the byte count.
    EXPECT_EQ(text, bytes);
    EXPECT_EQ(result, std::to_string(bytes.size()) + " bytes");
}

// The five named entities and numeric references are decoded, numbers to UTF-8: 20013 is 0x4E2D,
// giving E4 B8 AD. Unknown or wrongly cased names, malformed references and values above 0xFFFF
// stay literal, CDATA content stays raw, comments and instructions are dropped, and whitespace is
// kept.
TEST(XmlParseSTL, DataDecodesEntitiesAndKeepsCDataButNotCommentsOrInstructions) {
    const struct {
        std::string content;
        std::string data;
    } cases[] = {
        {"a&amp;b", "a&b"},
        {"&#x4E2D;", "\xE4\xB8\xAD"},
        {"&#20013;&#xe9;&#65;",
         "\xE4\xB8\xAD\xC3\xA9"
         "A"},
        {"&lt;&gt;&apos;&quot;", "<>'\""},
        {"&nbsp; & &#xZZ; &#; &#x; &LT;", "&nbsp; & &#xZZ; &#; &#x; &LT;"},
        {"&#000065;&#0000065;", "A&#0000065;"},  // ";" at most 7 characters after "&#"
        {"&#x10000;&#xFFFF;", "&#x10000;\xEF\xBF\xBF"},
        {"x<![CDATA[<b>&amp;</b>]]>y", "x<b>&amp;</b>y"},
        {"a<!-- <b> -->b<?pi x?>c&lt;", "abc<"},
        {"  spaced  \r\n", "  spaced  \r\n"},
        {"", ""},
    };
    CXmlParseSTL doc;
    for (const auto& c : cases) {
        ASSERT_TRUE(doc.SetDoc("<Item>" + c.content + "</Item>")) << c.content;
        ASSERT_TRUE(doc.FindElem("/Item"));
        EXPECT_EQ(doc.GetData(), c.data) << c.content;
    }
}

// GetData gives text only for an element without child elements: r has e, so its data is empty; e
// is empty; indexes 0 and 999 give empty strings.
TEST(XmlParseSTL, DataIsEmptyForParentsEmptyElementsAndBadIndexes) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r>text<e/></r>"));
    ASSERT_TRUE(doc.FindElem("/r"));
    EXPECT_EQ(doc.GetData(), "");
    ASSERT_TRUE(doc.FindElem("/r/e"));
    EXPECT_EQ(doc.GetData(), "");
    EXPECT_EQ(doc.GetData(0), "");
    EXPECT_EQ(doc.GetData(999), "");
    EXPECT_EQ(doc.GetAttrib(999, "a"), "");
}

// Covers unquoted values, spaces around =, entities, a name without value, duplicates where the
// first wins, case-sensitive names, a backslash that escapes nothing, a tab as separator and a
// quoted token that is no attribute.
TEST(XmlParseSTL, AttributeValuesInEveryQuotingForm) {
    const struct {
        const char* name;
        const char* value;
    } cases[] = {
        {"dq", "double"}, {"sq", "single"}, {"uq", "bare"}, {"sp", "a b"},     {"ent", "<A>\xE4\xB8\xAD"},
        {"mix", "it's"},  {"gt", "x>y"},    {"flag", ""},   {"last", "end"},   {"d", ""},
        {"missing", ""},  {"dup", "first"}, {"DQ", ""},     {"Path", "sub\\"}, {"odd", ""},
    };
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc(
        "<DecodeSdk 'odd=1' dq=\"double\" sq='single' uq=bare sp = \"a b\" ent='&lt;&#65;&gt;&#x4E2D;' "
        "mix=\"it's\" gt='x>y' flag dup=first dup=second Path=\"sub\\\"\tlast=end/>"));
    ASSERT_TRUE(doc.FindElem("/DecodeSdk"));
    for (const auto& c : cases) EXPECT_EQ(doc.GetAttrib(c.name), c.value) << c.name;
}

TEST(XmlParseSTL, SavedCursorIsRestoredByName) {
    CXmlParseSTL doc;
    ASSERT_TRUE(doc.SetDoc("<r><a/><b/></r>"));
    ASSERT_TRUE(doc.FindElem("/r/a"));
    // SavePos stores the cursor under a name; RestorePos fails for unknown names and after SetDoc
    // replaces the document.
    doc.SavePos("a");
    ASSERT_TRUE(doc.FindElem("/r/b"));
    EXPECT_FALSE(doc.RestorePos("other"));
    ASSERT_TRUE(doc.RestorePos("a"));
    EXPECT_EQ(doc.GetTagName(), "a");
    // Restoring makes a current again, so the search for b goes on after it.
    EXPECT_TRUE(doc.FindElem("b"));
    ASSERT_TRUE(doc.SetDoc("<r/>"));
    EXPECT_FALSE(doc.RestorePos("a"));
}

// 100,000 levels span two record pages; neither parsing nor walking recurses.
TEST(XmlParseSTL, DeepNestingParsesAndWalksWithoutRecursion) {
    constexpr int kDepth = 100000;
    CXmlParseSTL doc;
    // 100000 levels of a around one text, with no error expected.
    ASSERT_TRUE(doc.SetDoc(Repeat("<a>", kDepth) + "leaf" + Repeat("</a>", kDepth)));
    int depth = 0;
    while (doc.FindElem("a") && doc.IntoElem()) ++depth;
    EXPECT_EQ(depth, kDepth);
    // After the last IntoElem inside the deepest a, OutOfElem makes that a current again, so its
    // text is leaf.
    ASSERT_TRUE(doc.OutOfElem());
    EXPECT_EQ(doc.GetData(), "leaf");

    EXPECT_FALSE(doc.SetDoc(Repeat("<a>", kDepth) + Repeat("</b>", kDepth)));
    // kDepth openings of 3 bytes and closings of 4 make 7 * kDepth bytes; the first </b> starts
    // just after the openings, at 3 * kDepth.
    EXPECT_EQ(doc.GetResult(), std::to_string(7 * kDepth) +
                                   " bytes, No start tag for end tag 'b' at offset " +
                                   std::to_string(3 * kDepth));
}

// Every cut of a rich document, and a cut of one byte in every place, parses
// to an ill-formed document whose partial index can still be walked.
TEST(XmlParseSTL, TruncatedAndDamagedDocumentsAreIllFormedButSafe) {
    const std::string full = kClientXml;
    CXmlParseSTL doc;
    // Visits every element it can reach depth-first using only the cursor calls, ending when no
    // level is left to leave, so it must stop on any partial index.
    const auto walk = [&doc] {
        for (;;) {
            if (doc.FindElem()) {
                doc.GetData();
                doc.GetAttrib("Name");
                doc.IntoElem();
            } else if (!doc.OutOfElem()) {
                break;
            }
        }
    };
    // Cuts stop before the root's final '>', so every text lacks the root's end and must be
    // ill-formed; cut 0 is the empty document.
    const size_t rootEnd = full.rfind('>') + 1;
    for (size_t cut = 0; cut < rootEnd; ++cut) {
        EXPECT_FALSE(doc.SetDoc(full.substr(0, cut))) << cut;
        walk();
    }
    // Dropping one byte may or may not leave the text well formed, so only the walk is run on it.
    for (size_t at = 0; at < full.size(); ++at) {
        doc.SetDoc(full.substr(0, at) + full.substr(at + 1));
        walk();
    }
}

}  // namespace
