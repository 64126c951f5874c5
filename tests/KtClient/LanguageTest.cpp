// The main window in each shipped language: its widgets' texts are in the
// language's script, and Hebrew lays the window out right to left with the
// device tree left of the panes while the pane grid keeps its order. The
// program runs from a folder whose lang/ and skin/ are the built ones.
#include <QApplication>
#include <QGroupBox>
#include <QMenu>
#include <QPushButton>
#include <QTreeWidget>
#include <algorithm>

#include "KtClient/core/AppEnv.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "MainWindowFixture.h"

namespace {

bool InScript(const QString& text, char32_t low, char32_t high) {
    for (char32_t c : text.toUcs4()) {
        if (c >= low && c <= high) return true;
    }
    return false;
}

struct Language {
    uint16_t id;
    const char* name;
    char32_t low, high;                  // code points of the language's script
    char32_t markLow = 0, markHigh = 0;  // when set, some text holds these (kana, not only shared kanji)
};

class Languages : public CMainWindowTest, public ::testing::WithParamInterface<Language> {
protected:
    void TearDown() override {
        CMainWindowTest::TearDown();
        QGuiApplication::setLayoutDirection(Qt::LeftToRight);
        KtClient::SetLangId(1033);
    }
};

}  // namespace

TEST_P(Languages, TheMainWindowSpeaksTheLanguage) {
    const Language& lang = GetParam();
    KtClient::SetLangId(lang.id);
    OpenWindow("<root></root>");
    ASSERT_TRUE(m_window);
    std::vector<QString> texts = {m_window->findChild<QGroupBox*>("rzgrpbxDevice")->title(),
                                  m_window->btnAdd->text(),
                                  m_window->btnCloseAll->text(),
                                  m_window->mniFullScrn->text(),
                                  m_window->mniAddGroup->text(),
                                  m_window->Panes().GetPane(0)->btnPic()->toolTip()};
    for (const QString& text : texts) {
        EXPECT_TRUE(InScript(text, lang.low, lang.high)) << lang.name << ": \"" << text.toStdString() << "\"";
    }
    if (lang.markLow) {
        EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                                [&](const QString& t) { return InScript(t, lang.markLow, lang.markHigh); }))
            << lang.name << ": texts of its own script, not only characters it shares";
    }

    // The tree sits left of the panes only when the window reads right to left;
    // the grid's first pane stays top left.
    QWidget* tree = m_window->Tree();
    QWidget* grid = m_window->findChild<QWidget*>("pnlVideoWnd");
    const int treeX = tree->mapToGlobal(QPoint(0, 0)).x();
    const int gridX = grid->mapToGlobal(QPoint(0, 0)).x();
    const bool rtl = lang.id == KtClient::kLangHebrew;
    EXPECT_EQ(treeX < gridX, rtl) << lang.name;
    EXPECT_EQ(m_window->isRightToLeft(), rtl);
    const QPoint first = m_window->Panes().GetPane(0)->mapTo(grid, QPoint(0, 0));
    const QPoint second = m_window->Panes().GetPane(1)->mapTo(grid, QPoint(0, 0));
    EXPECT_LT(first.x(), second.x()) << lang.name << ": pane 1 right of pane 0";
}

INSTANTIATE_TEST_SUITE_P(Shipped, Languages,
                         ::testing::Values(Language{2052, "chs", 0x4E00, 0x9FFF},
                                           Language{1033, "en", 'A', 'z'},
                                           Language{1028, "cht", 0x4E00, 0x9FFF},
                                           Language{1041, "jap", 0x3040, 0x9FFF, 0x3040, 0x30FF},
                                           Language{1037, "hebrew", 0x05D0, 0x05EA}),
                         [](const auto& info) { return std::string(info.param.name); });

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
