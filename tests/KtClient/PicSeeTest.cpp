// The picture viewer under the test's X server: loading, zoom, dragging,
// save as, delete, texts, and the main window opening it for a snapshot.
#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QImageReader>
#include <QMouseEvent>
#include <QScrollBar>
#include <QTimer>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/PicSee.h"
#include "common/TestDir.h"

namespace {

std::string ReadAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes the value low byte first; 54, for example, becomes the bytes 54, 0, 0, 0.
void Put32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(char(v >> (8 * i)));
}
// Same order as Put32, for two bytes.
void Put16(std::string& out, uint16_t v) {
    out.push_back(char(v));
    out.push_back(char(v >> 8));
}

// A 24-bit bitmap stored top-down (negative height in its header): the first
// stored row, red, is the top one; the others are blue.
void WriteTopDownBmp(const std::string& path, int width, int height) {
    // Rounds each row's byte count up to a multiple of four; width 7 gives 21 bytes, which rounds
    // up to 24.
    const int stride = (width * 3 + 3) & ~3;
    std::string bmp = "BM";
    // File size is the 54 header bytes plus the pixel rows; a 7 x 5 picture gives 54 + 24 * 5 =
    // 174.
    Put32(bmp, 54 + stride * height);
    Put32(bmp, 0);
    Put32(bmp, 54);
    Put32(bmp, 40);
    Put32(bmp, uint32_t(width));
    // The negative height is what marks the rows as stored top-down.
    Put32(bmp, uint32_t(-height));
    Put16(bmp, 1);
    Put16(bmp, 24);
    // Six 32-bit header fields follow the bit count; only the second holds a value, the pixel data
    // size, and the rest are zero.
    for (int i = 0; i < 6; ++i) Put32(bmp, i == 1 ? uint32_t(stride * height) : 0);
    for (int y = 0; y < height; ++y) {
        std::string row(size_t(stride), '\0');
        // Each pixel is stored as blue, green, red, so offset 2 sets red for the first row and
        // offset 0 sets blue for the others; padding bytes stay zero.
        for (int x = 0; x < width; ++x) row[size_t(3 * x + (y == 0 ? 2 : 0))] = char(0xFF);  // B, G, R
        bmp += row;
    }
    std::ofstream(path, std::ios::binary) << bmp;
}

// Writes a picture of the given size in format ("BMP", "JPEG", or "TOPDOWN" for the above).
std::string WritePicture(const TestDir& dir, const char* name, const char* format, QSize size) {
    const std::string path = dir.Path() + "/" + name;
    // The top-down bitmap is built by hand; other formats are a dark green QImage saved through
    // Qt, and a failed save fails the test but still returns the path.
    if (std::string(format) == "TOPDOWN") {
        WriteTopDownBmp(path, size.width(), size.height());
    } else {
        QImage image(size, QImage::Format_RGB32);
        image.fill(Qt::darkGreen);
        EXPECT_TRUE(image.save(QString::fromStdString(path), format)) << name;
    }
    return path;
}

// A viewer larger than the pictures, shown.
class Viewer : public ::testing::Test {
protected:
    void SetUp() override {
        m_view.resize(1200, 800);
        m_view.show();
        QApplication::processEvents();
    }
    // Opens one file and pumps events so the layout and status bar settle before the checks.
    void Open(const std::string& path) {
        m_view.ShowFile(4, QString::fromStdString(path));
        QApplication::processEvents();
    }
    // Where a picture smaller than the viewport sits: half the spare width and height on each
    // side.
    QPoint Centred() const {
        const QWidget* client = m_view.scrlbx1->viewport();
        return {(client->width() - m_view.imgPic->width()) / 2,
                (client->height() - m_view.imgPic->height()) / 2};
    }
    // Where a picture larger than the viewport sits: the negated scroll bar values.
    QPoint Scrolled() const {
        return {-m_view.scrlbx1->horizontalScrollBar()->value(),
                -m_view.scrlbx1->verticalScrollBar()->value()};
    }
    // The global position is mapped from the picture's current place; a press or move carries the
    // button in the buttons state, while a release carries none.
    void Mouse(QEvent::Type type, QPoint at, Qt::MouseButton button) {
        QMouseEvent e(type, at, m_view.imgPic->mapToGlobal(at), button,
                      type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::MouseButtons(button),
                      Qt::NoModifier);
        QApplication::sendEvent(m_view.imgPic, &e);
    }
    TestDir m_dir;
    TPicSee m_view{nullptr};
};

}  // namespace

TEST_F(Viewer, OpensAFileAtItsNaturalSizeWithSizeAndPathInTheStatusBar) {
    struct Case {
        const char* name;
        const char* format;
        QSize size;
    } cases[] = {
        {"snap.jpg", "JPEG", {704, 576}},
        {"SNAP.BMP", "BMP", {320, 240}},        // extension in any case
        {"topdown.bmp", "TOPDOWN", {7, 5}},     // shown with its positive height
        {"jpeg-inside.bmp", "JPEG", {64, 48}},  // not a bitmap after all: the general loader takes it
    };
    for (const Case& c : cases) {
        const std::string path = WritePicture(m_dir, c.name, c.format, c.size);
        Open(path);
        // pnl3 is expected hidden when a single file is opened.
        EXPECT_FALSE(m_view.pnl3->isVisible()) << "single-file mode";
        ASSERT_EQ(m_view.lvFile->rowCount(), 1) << c.name;
        EXPECT_EQ(m_view.lvFile->item(0, 0)->text(), c.name);
        EXPECT_EQ(m_view.RowPath(0).toStdString(), path);
        EXPECT_EQ(QSize(m_view.PicWidth(), m_view.PicHeight()), c.size) << c.name;
        EXPECT_EQ(m_view.imgPic->size(), c.size) << c.name;
        EXPECT_EQ(m_view.StatusText(0), QString("%1 x %2").arg(c.size.width()).arg(c.size.height()))
            << c.name;
        EXPECT_EQ(m_view.StatusText(1).toStdString(), path);
        EXPECT_EQ(m_view.imgPic->pos(), Centred()) << c.name << ": the window is larger";
    }
    // Opens the top-down file again so its first pixel can be checked.
    Open(m_dir.Path() + "/topdown.bmp");
    EXPECT_EQ(m_view.imgPic->Picture().toImage().pixelColor(0, 0), QColor(Qt::red))
        << "the first stored row is on top";
}

TEST_F(Viewer, AnUnreadableFileLeavesAnEmptyPictureAndStatusBar) {
    // A good picture is opened first, so the broken file must clear what was shown before.
    Open(WritePicture(m_dir, "snap.jpg", "JPEG", {64, 48}));
    ASSERT_FALSE(m_view.imgPic->Picture().isNull());
    const std::string broken = m_dir.Path() + "/broken.jpg";
    std::ofstream(broken) << "not a picture";
    Open(broken);
    EXPECT_TRUE(m_view.imgPic->Picture().isNull());
    EXPECT_EQ(m_view.StatusText(0), "");
    EXPECT_EQ(m_view.StatusText(1), "");
}

TEST_F(Viewer, ZoomStepsDoubleAndHalveBetweenAnEighthAndEightTimes) {
    Open(WritePicture(m_dir, "snap.jpg", "JPEG", {160, 120}));
    // From 160 x 120, tag 1 doubles up to 1280 (eight times) and stops there, tag -1 halves down
    // to 20 (an eighth) and stops, and tag 0 goes back to 160; the height stays three quarters of
    // the width.
    const std::pair<int, int> steps[] = {
        // tag, width after the press
        {1, 320}, {1, 640}, {1, 1280}, {1, 1280}, {0, 160}, {-1, 80},
        {-1, 40}, {-1, 20}, {-1, 20},  {1, 40},   {0, 160},
    };
    int press = 0;
    for (auto [tag, width] : steps) {
        m_view.btnZoomInClick(tag);
        EXPECT_EQ(m_view.imgPic->size(), QSize(width, width * 3 / 4)) << "press " << press << ", tag " << tag;
        ++press;
    }
    // The buttons carry the tags.
    m_view.btnZoomIn->click();
    EXPECT_EQ(m_view.imgPic->width(), 320);
    m_view.btnZoomOut->click();
    m_view.btnZoomOut->click();
    EXPECT_EQ(m_view.imgPic->width(), 80);
    m_view.btnOrigin->click();
    EXPECT_EQ(m_view.imgPic->width(), 160);
}

TEST_F(Viewer, ThePictureIsCentredWhereItFitsAndFollowsTheScrollWhereNot) {
    Open(WritePicture(m_dir, "snap.jpg", "JPEG", {704, 576}));
    EXPECT_EQ(m_view.imgPic->pos(), Centred());

    // Doubling 704 to 1408 makes the picture wider than the viewport, so the scroll bars get a
    // range and CenterImage follows their values.
    m_view.btnZoomInClick(1);
    ASSERT_GT(m_view.scrlbx1->horizontalScrollBar()->maximum(), 0);
    m_view.scrlbx1->horizontalScrollBar()->setValue(100);
    m_view.scrlbx1->verticalScrollBar()->setValue(50);
    m_view.CenterImage();
    EXPECT_EQ(m_view.imgPic->pos(), QPoint(-100, -50));

    // Narrower than the picture, taller than it: one axis scrolls, the other centres.
    m_view.btnZoomInClick(0);
    m_view.resize(227 + 400, 800);
    QApplication::processEvents();
    const QWidget* client = m_view.scrlbx1->viewport();
    ASSERT_LT(client->width(), 704);
    ASSERT_GT(client->height(), 576);
    EXPECT_EQ(m_view.imgPic->pos(), QPoint(Scrolled().x(), (client->height() - 576) / 2));
}

TEST_F(Viewer, DraggingWithTheLeftButtonScrollsByTheMouseMovement) {
    Open(WritePicture(m_dir, "snap.jpg", "JPEG", {160, 120}));
    // Three doublings give 1280 x 960, so both scroll bars reach past 200.
    for (int i = 0; i < 3; ++i) m_view.btnZoomInClick(1);
    QScrollBar* h = m_view.scrlbx1->horizontalScrollBar();
    QScrollBar* v = m_view.scrlbx1->verticalScrollBar();
    ASSERT_GT(h->maximum(), 200);
    ASSERT_GT(v->maximum(), 200);
    h->setValue(100);
    v->setValue(100);

    Mouse(QEvent::MouseButtonPress, {300, 300}, Qt::LeftButton);
    // Moving 10 left and 20 up from the press scrolls by (10, 20): from 100, 100 to 110, 120.
    Mouse(QEvent::MouseMove, {290, 280}, Qt::LeftButton);
    EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(110, 120));
    // The picture has now shifted 10 left and 20 up, so (305, 290) on it is 5 left of and 30 above
    // the press in the viewport, which gives 100 + 5 and 100 + 30.
    Mouse(QEvent::MouseMove, {305, 290}, Qt::LeftButton);
    EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(105, 130)) << "measured from the press";
    Mouse(QEvent::MouseButtonRelease, {305, 290}, Qt::LeftButton);
    Mouse(QEvent::MouseMove, {200, 200}, Qt::NoButton);
    EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(105, 130)) << "the drag ended";

    Mouse(QEvent::MouseButtonPress, {300, 300}, Qt::RightButton);
    Mouse(QEvent::MouseMove, {200, 200}, Qt::RightButton);
    EXPECT_EQ(QPoint(h->value(), v->value()), QPoint(105, 130)) << "only the left button drags";
}

TEST_F(Viewer, DeleteAsksAndOnYesRemovesTheFileAndTheRow) {
    // The file is written again on each pass, so the Yes pass has a file to delete even after the
    // No pass.
    for (bool yes : {false, true}) {
        const std::string path = WritePicture(m_dir, "snap.jpg", "JPEG", {64, 48});
        Open(path);
        QString asked;
        m_view.AskDelete = [&](const QString& question) {
            asked = question;
            return yes;
        };
        m_view.btnDelete->click();
        // With no texts loaded, the question is the index fallback for text 13.
        EXPECT_EQ(asked, "language index[13]") << "no texts loaded";
        EXPECT_EQ(std::filesystem::exists(path), !yes) << yes;
        EXPECT_EQ(m_view.lvFile->rowCount(), yes ? 0 : 1) << yes;
    }
    int asks = 0;
    // The list is empty after the Yes pass, so delete must not ask at all.
    m_view.AskDelete = [&](const QString&) { return ++asks, true; };
    m_view.btnDelete->click();
    EXPECT_EQ(asks, 0) << "no row, no question";
}

TEST_F(Viewer, SaveAsOffersTheFileNameAndCopiesOverAnExistingFile) {
    const std::string path = WritePicture(m_dir, "snap.jpg", "JPEG", {704, 576});
    Open(path);
    const std::string target = m_dir.Path() + "/copy.jpg";
    // The target is written first, so saving must overwrite an existing file.
    std::ofstream(target) << "an older file";
    QString suggested, ext;
    m_view.AskSaveName = [&](const QString& name, const QString& extension) {
        suggested = name;
        ext = extension;
        return QString::fromStdString(target);
    };
    m_view.btnSave->click();
    EXPECT_EQ(suggested, "snap.jpg");
    // The suggested extension comes without its dot.
    EXPECT_EQ(ext, "jpg");
    EXPECT_EQ(ReadAll(target), ReadAll(path));

    // An empty name counts as cancelling and leaves both files unchanged.
    m_view.AskSaveName = [](const QString&, const QString&) { return QString(); };
    m_view.btnSave->click();
    EXPECT_EQ(ReadAll(target), ReadAll(path)) << "cancelled";
    EXPECT_TRUE(std::filesystem::exists(path));
}

// The name's extension decides what is written; the dialog opens in the pictures' folder.
TEST_F(Viewer, SaveAsWritesTheFormatTheNameAsksFor) {
    const std::string folder = m_dir.Path() + "/shots";
    std::filesystem::create_directories(folder);
    const std::string path = folder + "/snap.bmp";
    WriteTopDownBmp(path, 64, 48);
    Open(path);
    struct Case {
        const char* name;
        QByteArray magic;  // how the written file begins
        const char* format;
    } cases[] = {
        {"copy.png", QByteArray("\x89PNG\r\n\x1a\n", 8), "png"},
        {"COPY.JPG", QByteArray("\xff\xd8\xff", 3), "jpeg"},
        {"copy.jpeg", QByteArray("\xff\xd8\xff", 3), "jpeg"},
        {"copy.bmp", QByteArray("BM", 2), "bmp"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string target = m_dir.Path() + "/" + c.name;
        QString startFolder;
        // The dialog's folder is read while AskSaveName runs, so it can be compared with the
        // folder of the opened picture.
        m_view.AskSaveName = [&](const QString&, const QString&) {
            startFolder = m_view.dlgSave->directory().absolutePath();
            return QString::fromStdString(target);
        };
        m_view.btnSave->click();
        EXPECT_EQ(startFolder.toStdString(), folder);
        const std::string written = ReadAll(target);
        ASSERT_GE(written.size(), size_t(c.magic.size()));
        // The first bytes must match the format the name asks for; the reader then finds that
        // format from the content, not from the extension.
        EXPECT_EQ(QByteArray(written.data(), c.magic.size()), c.magic);
        QImageReader reader(QString::fromStdString(target));
        reader.setDecideFormatFromContent(true);
        EXPECT_EQ(reader.format(), QByteArray(c.format));
        const QImage back = reader.read();
        ASSERT_EQ(back.size(), QSize(64, 48));
        // Pixel (10, 30) lies in the blue rows below the top one.
        EXPECT_GT(back.pixelColor(10, 30).blue(), 200);
        // One red row survives a lossless format only (JPEG blends it with its neighbour).
        if (QByteArray(c.format) != "jpeg") {
            EXPECT_GT(back.pixelColor(10, 0).red(), 200) << "the top row stays on top";
        }
    }
    // Saving to the source's own format gives a byte-for-byte copy of the source file.
    EXPECT_EQ(ReadAll(m_dir.Path() + "/copy.bmp"), ReadAll(path)) << "the same kind is a plain copy";
}

TEST(PicSeeTexts, ComeFromTheSeePicSectionWithIndexFallbacks) {
    TestDir dir;
    // This file has a SeePic section with only two controls, so the later controls fall back to
    // their index text.
    const std::string partial = dir.Path() + "/partial.xml";
    std::ofstream(partial) << "<AppRoot><SeePic><Controls><Item>Viewer</Item><Item>Kind:</Item>"
                              "</Controls></SeePic></AppRoot>";
    const std::string other = dir.Path() + "/other.xml";
    // This file has no SeePic section, and the missing file that follows has no file at all; both
    // give the built-in Chinese texts, while question 13 falls back to its index text in every
    // case except the shipped English file.
    std::ofstream(other) << "<AppRoot><MainForm><Controls/></MainForm></AppRoot>";
    struct Case {
        std::string xml;
        const char* title;
        const char* label3;
        const char* zoomIn;
        const char* question;
        QStringList types;
    } cases[] = {
        {QUELIX_SOURCE_DIR "/resources/lang/en/client.xml",
         "Picture viewer",
         "Type:",
         "Zoom in",
         "Do you want to delete this file? ",
         {"Pictures", "Recordings", "All"}},
        {partial,
         "Viewer",
         "Kind:",
         "language index[7]",
         "language index[13]",
         {"language index[2]", "language index[3]", "language index[15]"}},
        {other, "图片浏览", "请选择类型：", "放大", "language index[13]", {"图片", "录像", "全部"}},
        {dir.Path() + "/missing.xml",
         "图片浏览",
         "请选择类型：",
         "放大",
         "language index[13]",
         {"图片", "录像", "全部"}},
    };
    for (const Case& c : cases) {
        // A fresh viewer for each case, so no text from an earlier case carries over.
        TPicSee view(nullptr);
        view.LoadTexts(c.xml);
        EXPECT_EQ(view.windowTitle(), QString::fromUtf8(c.title)) << c.xml;
        EXPECT_EQ(view.Label3->text(), QString::fromUtf8(c.label3)) << c.xml;
        EXPECT_EQ(view.btnZoomIn->text(), QString::fromUtf8(c.zoomIn)) << c.xml;
        EXPECT_EQ(view.Text(13), c.question) << c.xml;
        QStringList types;
        for (int i = 0; i < view.cbbType->count(); ++i) types << view.cbbType->itemText(i);
        EXPECT_EQ(types, c.types) << c.xml;
        EXPECT_EQ(view.cbbType->currentIndex(), 0);
    }
}

TEST(PicSeeInMainWindow, APaneSnapshotOpensTheViewerModallyOnThatFile) {
    TestDir dir;
    // The environment points at the test directory so the window's files land there.
    setenv("XDG_DATA_HOME", (dir.Path() + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.Path() + "/config").c_str(), 1);
    setenv("HOME", dir.Path().c_str(), 1);
    const std::string path = WritePicture(dir, "snap.bmp", "BMP", {96, 64});
    auto window = std::make_unique<TOvKtMainForm>(nullptr, "");
    ASSERT_TRUE(window->Panes().ShowPicture);
    bool shown = false;
    QString file;
    // ShowPicture only returns once the viewer is closed, so this zero-delay timer runs inside the
    // viewer's modal loop; it records whether the viewer is visible and modal and which file it
    // shows, then rejects it to end the loop.
    QTimer::singleShot(0, [&] {
        auto* viewer = window->findChild<TPicSee*>();
        if (!viewer) return;
        shown = viewer->isVisible() && QApplication::activeModalWidget() == viewer;
        file = viewer->StatusText(1);
        viewer->reject();
    });
    window->Panes().ShowPicture(QString::fromStdString(path));
    EXPECT_TRUE(shown);
    EXPECT_EQ(file.toStdString(), path);
}

int main(int argc, char** argv) {
    // Without an X server (listing the tests, say) the windows are made off screen.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
