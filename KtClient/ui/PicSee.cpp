// The picture viewer.
#include "KtClient/ui/PicSee.h"

#include <QDir>
#include <QRegularExpression>

#include <QFileInfo>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QImage>
#include <QImageReader>
#include <QImageWriter>
#include <QMessageBox>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPixmap>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"

namespace {

// Fixed width of the right-hand panel (pnl2); the list's visible column is set to 4 pixels less
// (223) so it fits inside.
constexpr int kListWidth = 227;  // pnl2
constexpr int kZoomGap = 32;     // between the zoom buttons
// The second table column is hidden and holds each row's full path, which RowPath reads back;
// column 0 shows only the file name.
constexpr int kPathColumn = 1;   // the hidden column holding a row's full path

QString Q(const std::string& s) {
    return QString::fromStdString(s);
}

// Suspends the redraw of a widget for a scope, so a zoom step shows only its end.
class CLockUpdate {
public:
    // The constructor records whether updates were already off and the destructor restores that
    // state, so a lock taken while another is held leaves the widget suspended until the outer
    // lock ends.
    explicit CLockUpdate(QWidget* widget) : m_widget(widget), m_was(widget->updatesEnabled()) {
        m_widget->setUpdatesEnabled(false);
    }
    ~CLockUpdate() { m_widget->setUpdatesEnabled(m_was); }
    CLockUpdate(const CLockUpdate&) = delete;
    CLockUpdate& operator=(const CLockUpdate&) = delete;

private:
    QWidget* m_widget;
    bool m_was;
};

// Each helper makes a widget owned by `parent`, so Qt deletes it with the parent, and gives it the
// component name it is known by.
QWidget* Panel(const char* name, QWidget* parent) {
    auto* w = new QWidget(parent);
    w->setObjectName(name);
    return w;
}

QPushButton* Button(const char* name, const char* text, QWidget* parent) {
    auto* b = new QPushButton(QString::fromUtf8(text), parent);
    b->setObjectName(name);
    return b;
}

QLabel* Label(const char* name, const char* text, QWidget* parent) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(name);
    return l;
}

}  // namespace

void CPicImage::SetPicture(const QPixmap& picture) {
    m_picture = picture;
    update();
}

// The pixmap is stretched over the whole widget rectangle, so zooming only resizes the widget and
// never rescales the stored picture. Painting is clipped to the exposed region.
void CPicImage::paintEvent(QPaintEvent* e) {
    if (m_picture.isNull() || width() <= 0 || height() <= 0) return;
    QPainter painter(this);
    painter.setClipRegion(e->region());
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(rect(), m_picture);
}

TPicSee::TPicSee(QWidget* parent) : QDialog(parent) {
    setObjectName("PicSee");
    setWindowTitle(QString::fromUtf8("图片浏览"));
    setWindowFlags(Qt::Dialog | Qt::WindowSystemMenuHint | Qt::WindowTitleHint |
                   Qt::WindowMaximizeButtonHint | Qt::WindowCloseButtonHint);
    // 14-point font; when the language choice names a family, it is tried first and the current
    // family stays as the fallback.
    QFont f = font();
    f.setPointSize(14);
    const KtClient::FontChoice choice = KtClient::SetFontCharset(KtClient::LangId());
    if (!choice.family.empty()) f.setFamilies({Q(choice.family), f.family()});
    setFont(f);
    resize(900, 640);

    // Left side: pnl1, which holds the scroll box, the zoom bar and the status bar, and takes all
    // spare width. Right side: pnl2, with the filters, the file list and the action buttons, at a
    // fixed width.
    auto* h = new QHBoxLayout(this);
    h->setContentsMargins(0, 0, 0, 0);
    h->setSpacing(0);

    pnl1 = Panel("pnl1", this);
    // pnl1 is filtered so that its Resize events reach pnl1Resize.
    pnl1->installEventFilter(this);
    auto* v1 = new QVBoxLayout(pnl1);
    v1->setContentsMargins(0, 0, 0, 0);
    v1->setSpacing(0);
    scrlbx1 = new QScrollArea(pnl1);
    scrlbx1->setObjectName("scrlbx1");
    // The scroll box places the image by the same rule as CenterImage, so its own
    // repositioning on scrolling and resizing agrees with ours.
    scrlbx1->setAlignment(Qt::AlignCenter);
    // The image keeps the size that loading or zooming gives it, so the scroll bars appear
    // whenever it is larger than the viewport.
    scrlbx1->setWidgetResizable(false);
    imgPic = new CPicImage;
    imgPic->setObjectName("imgPic");
    imgPic->setCursor(Qt::PointingHandCursor);
    imgPic->resize(m_picWidth, m_picHeight);
    // The image is filtered so that presses, moves and releases drive drag-scrolling in
    // eventFilter.
    imgPic->installEventFilter(this);
    scrlbx1->setWidget(imgPic);
    v1->addWidget(scrlbx1, 1);

    pnl4 = Panel("pnl4", pnl1);
    btnZoomIn = Button("btnZoomIn", "放大", pnl4);
    btnOrigin = Button("btnOrigin", "恢复", pnl4);
    btnZoomOut = Button("btnZoomOut", "缩小", pnl4);
    // Tags passed to btnZoomInClick: 1 doubles the size, 0 restores the picture's own size, -1
    // halves the size.
    const std::pair<QPushButton*, int> zoom[] = {{btnZoomIn, 1}, {btnOrigin, 0}, {btnZoomOut, -1}};
    for (auto [button, tag] : zoom) {
        button->setProperty("tag", tag);
        // Without this, the dialog would make the focused zoom button its default, and Enter would
        // press it.
        button->setAutoDefault(false);
        connect(button, &QPushButton::clicked, this,
                [this, button] { btnZoomInClick(button->property("tag").toInt()); });
    }
    // The bar is 8 pixels taller than a button, so pnl4Resize leaves 4 pixels above and below the
    // buttons.
    pnl4->setFixedHeight(btnZoomIn->sizeHint().height() + 8);
    // The zoom buttons are placed by hand, not by a layout, so each resize of pnl4 must re-run
    // pnl4Resize.
    pnl4->installEventFilter(this);
    v1->addWidget(pnl4);

    statInfo = new QStatusBar(pnl1);
    statInfo->setObjectName("statInfo");
    statInfo->setSizeGripEnabled(false);
    const int widths[] = {150, 50};
    for (int i = 0; i < 2; ++i) {
        m_status[i] = new QLabel(statInfo);
        m_status[i]->setObjectName(QString("statInfoPanel%1").arg(i));
        m_status[i]->setMinimumWidth(widths[i]);
        statInfo->addWidget(m_status[i], i);  // the path panel takes what the size panel leaves
    }
    v1->addWidget(statInfo);
    h->addWidget(pnl1, 1);

    pnl2 = Panel("pnl2", this);
    pnl2->setFixedWidth(kListWidth);
    auto* v2 = new QVBoxLayout(pnl2);
    v2->setContentsMargins(0, 0, 0, 0);
    pnl3 = Panel("pnl3", pnl2);
    auto* g3 = new QGridLayout(pnl3);
    Label3 = Label("Label3", "请选择类型：", pnl3);
    Label2 = Label("Label2", "请选择日期：", pnl3);
    Label1 = Label("Label1", "请选择通道：", pnl3);
    cbbType = new QComboBox(pnl3);
    cbbType->setObjectName("cbbType");
    cbbType->addItems({QString::fromUtf8("图片"), QString::fromUtf8("录像"), QString::fromUtf8("全部")});
    cbbDate = new QComboBox(pnl3);
    cbbDate->setObjectName("cbbDate");
    cbbChannel = new QComboBox(pnl3);
    cbbChannel->setObjectName("cbbChannel");
    const std::pair<QLabel*, QComboBox*> rows[] = {
        {Label3, cbbType}, {Label2, cbbDate}, {Label1, cbbChannel}};
    // Single column: each label sits in an even row with its combo box directly below it (rows 0
    // to 5).
    for (int r = 0; r < 3; ++r) {
        g3->addWidget(rows[r].first, 2 * r, 0);
        g3->addWidget(rows[r].second, 2 * r + 1, 0);
    }
    v2->addWidget(pnl3);

    lvFile = new QTableWidget(0, 2, pnl2);
    lvFile->setObjectName("lvFile");
    lvFile->setHorizontalHeaderLabels({QString::fromUtf8("时间"), QString()});
    lvFile->setColumnHidden(kPathColumn, true);
    lvFile->verticalHeader()->hide();
    lvFile->setShowGrid(true);
    lvFile->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvFile->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvFile->setSelectionMode(QAbstractItemView::SingleSelection);
    lvFile->horizontalHeader()->setSectionResizeMode(0, QHeaderView::Fixed);
    lvFile->horizontalHeader()->setMinimumSectionSize(kListWidth - 4);
    lvFile->setColumnWidth(0, kListWidth - 4);
    // Every change of selection loads the chosen row's picture into the viewer.
    connect(lvFile, &QTableWidget::itemSelectionChanged, this, [this] { lvFileSelectItem(); });
    // A recording of the folder mode plays in the player.
    connect(lvFile, &QTableWidget::cellDoubleClicked, this, [this](int row, int) {
        const QString path = RowPath(row);
        // Only .mp4 rows play, and only when a PlayRecording handler has been set; pictures ignore
        // a double click.
        if (PlayRecording && QFileInfo(path).suffix().compare("mp4", Qt::CaseInsensitive) == 0)
            PlayRecording(path);
    });
    // Changing the type or the day rebuilds the list from the folder. In file mode FillFolderList
    // returns at once because m_dataDir is empty.
    connect(cbbType, &QComboBox::currentIndexChanged, this, [this] { FillFolderList(); });
    connect(cbbDate, &QComboBox::currentIndexChanged, this, [this] { FillFolderList(); });
    v2->addWidget(lvFile, 1);

    Panel1 = Panel("Panel1", pnl2);
    auto* h1 = new QHBoxLayout(Panel1);
    btnDelete = Button("btnDelete", "删除", Panel1);
    btnSave = Button("btnSave", "另存为", Panel1);
    btnExit = Button("btnExit", "退出", Panel1);
    for (QPushButton* b : {btnDelete, btnSave, btnExit}) {
        b->setAutoDefault(false);
        h1->addWidget(b);
    }
    connect(btnDelete, &QPushButton::clicked, this, [this] { btnDeleteClick(); });
    connect(btnSave, &QPushButton::clicked, this, [this] { btnSaveClick(); });
    connect(btnExit, &QPushButton::clicked, this, &QDialog::reject);
    v2->addWidget(Panel1);
    h->addWidget(pnl2);

    dlgSave = new QFileDialog(this);
    dlgSave->setObjectName("dlgSave");
    dlgSave->setAcceptMode(QFileDialog::AcceptSave);

    // Deleting and saving ask the user only through these two handlers, so they can be replaced.
    // The delete question stays on top of other windows.
    AskDelete = [this](const QString& question) {
        QMessageBox box(QMessageBox::Question, QString(), question, QMessageBox::Yes | QMessageBox::No, this);
        box.setWindowFlag(Qt::WindowStaysOnTopHint);
        return box.exec() == QMessageBox::Yes;
    };
    // The filter and default suffix follow the source's extension, so a name typed without one
    // gets, for example, ".jpg". Cancelling returns an empty string, which btnSaveClick treats as
    // "do nothing".
    AskSaveName = [this](const QString& suggested, const QString& ext) {
        dlgSave->setDefaultSuffix(ext);
        dlgSave->setNameFilter("*." + ext);
        dlgSave->selectFile(suggested);
        if (dlgSave->exec() != QDialog::Accepted) return QString();
        return dlgSave->selectedFiles().value(0);
    };
}

// Paths below are built by plain concatenation, so the trailing slash is ensured ("/data" becomes
// "/data/"). A non-empty m_dataDir marks folder mode for FillFolderList and lvFileSelectItem.
void TPicSee::ShowFolder(const QString& dataDir) {
    m_dataDir = dataDir.endsWith('/') ? dataDir : dataDir + '/';
    pnl3->show();
    Label1->hide();
    cbbChannel->hide();
    {
        // With signals blocked, clearing and filling the day box does not rebuild the list once
        // per item; FillFolderList runs once afterwards.
        const QSignalBlocker detached(cbbDate);
        cbbDate->clear();
        // Reversed name order puts yyyy-mm-dd folders newest first, so the day box starts on the
        // latest day.
        QStringList days =
            QDir(m_dataDir).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        static const QRegularExpression day("^\\d{4}-\\d{2}-\\d{2}$");
        for (const QString& d : days) {
            if (day.match(d).hasMatch()) cbbDate->addItem(d);
        }
    }
    FillFolderList();
}

// Lists the chosen day's files: pictures from each ch* subfolder (type 0 or 2), then recordings
// from rec/ (type 1 or 2). For type 2, every channel's pictures come before the recordings.
void TPicSee::FillFolderList() {
    if (m_dataDir.isEmpty()) return;
    const QString dayDir = m_dataDir + cbbDate->currentText() + '/';
    const int type = cbbType->currentIndex();  // 0 pictures, 1 recordings, 2 all
    QStringList files;
    // A folder with no day subfolders gives an empty day box and therefore an empty list; the
    // viewer and status are still cleared.
    if (!cbbDate->currentText().isEmpty()) {
        if (type != 1) {
            for (const QString& ch :
                 QDir(dayDir).entryList({"ch*"}, QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name)) {
                for (const QString& f :
                     QDir(dayDir + ch).entryList({"*.bmp", "*.jpg", "*.jpeg"}, QDir::Files, QDir::Name))
                    files << dayDir + ch + '/' + f;
            }
        }
        if (type != 0) {
            for (const QString& f : QDir(dayDir + "rec").entryList({"*.mp4"}, QDir::Files, QDir::Name))
                files << dayDir + "rec/" + f;
        }
    }
    // The rebuild runs without selection signals and leaves no row selected, so the picture and
    // status are cleared here explicitly.
    const QSignalBlocker detached(lvFile);
    lvFile->clearContents();
    lvFile->setRowCount(int(files.size()));
    for (int i = 0; i < int(files.size()); ++i) {
        auto* caption = new QTableWidgetItem(QFileInfo(files[i]).fileName());
        caption->setToolTip(files[i]);
        lvFile->setItem(i, 0, caption);
        lvFile->setItem(i, kPathColumn, new QTableWidgetItem(files[i]));
    }
    imgPic->Clear();
    for (QLabel* panel : m_status) panel->clear();
}

// Only mode 4 is handled; any other mode returns before changing anything. Clearing m_dataDir
// leaves folder mode, so FillFolderList no longer touches the list.
void TPicSee::ShowFile(int mode, const QString& path) {
    if (mode != 4) return;
    m_dataDir.clear();
    Label1->show();
    cbbChannel->show();
    pnl3->hide();
    {
        const QSignalBlocker detached(lvFile);
        lvFile->clearContents();
        lvFile->setRowCount(1);
        auto* caption = new QTableWidgetItem(QFileInfo(path).fileName());
        caption->setToolTip(path);  // a row's tip is its full path
        lvFile->setItem(0, 0, caption);
        lvFile->setItem(0, kPathColumn, new QTableWidgetItem(path));
        imgPic->Clear();
    }
    // The row is selected after the blocker ends, so the selection signal fires and
    // lvFileSelectItem loads the file.
    lvFile->selectRow(lvFile->rowCount() - 1);
    lvFile->setFocus();
}

// Reads the "SeePic" texts; if there are none, the built-in texts stay. Refilling the type box
// emits its change signal, which reaches FillFolderList. The button sizes change with the new
// texts, so the zoom bar is laid out again.
void TPicSee::LoadTexts(const std::string& xmlPath) {
    CFormTexts texts;
    texts.Load(xmlPath, "SeePic", false);
    m_texts = texts.Controls();
    if (m_texts.empty()) return;
    setWindowTitle(Q(Text(0)));
    Label3->setText(Q(Text(1)));
    cbbType->clear();
    cbbType->addItems({Q(Text(2)), Q(Text(3)), Q(Text(15))});
    Label2->setText(Q(Text(4)));
    Label1->setText(Q(Text(5)));
    lvFile->horizontalHeaderItem(0)->setText(Q(Text(6)));
    btnZoomIn->setText(Q(Text(7)));
    btnOrigin->setText(Q(Text(8)));
    btnZoomOut->setText(Q(Text(9)));
    btnDelete->setText(Q(Text(10)));
    btnExit->setText(Q(Text(11)));
    btnSave->setText(Q(Text(14)));
    cbbType->setCurrentIndex(0);
    pnl4Resize();
}

std::string TPicSee::Text(int index) const {
    return CFormTexts::At(m_texts, index);
}

// Returns an empty string for a row without a path item, which SelectedRow treats as no selection.
QString TPicSee::RowPath(int row) const {
    const QTableWidgetItem* item = lvFile->item(row, kPathColumn);
    return item ? item->text() : QString();
}

// Returns -1 when there is no current row, when the current row is not actually selected (a
// current row can outlive its selection), or when the row has no path.
int TPicSee::SelectedRow() const {
    const int row = lvFile->currentRow();
    if (row < 0 || !lvFile->selectionModel()->isRowSelected(row) || RowPath(row).isEmpty()) return -1;
    return row;
}

// The status is cleared first, so a file that cannot be shown leaves no stale size or path. Folder
// recordings do not decode as images, so only their path is shown.
void TPicSee::lvFileSelectItem() {
    for (QLabel* panel : m_status) panel->clear();
    const int row = SelectedRow();
    if (row < 0) return;
    const QString path = RowPath(row);
    imgPic->Clear();
    QImage picture;
    // A .bmp file is first read as BMP by name; anything that fails, including a misnamed file, is
    // retried with the format judged from the content.
    if (QFileInfo(path).suffix().compare("bmp", Qt::CaseInsensitive) == 0) picture.load(path, "BMP");
    if (picture.isNull()) {
        QImageReader reader(path);
        reader.setDecideFormatFromContent(true);
        picture = reader.read();
    }
    if (picture.isNull()) {
        if (!m_dataDir.isEmpty()) m_status[1]->setText(path);  // a recording: a double click plays it
        return;
    }
    // The loader turns a top-down bitmap (negative height in its header) upright.
    m_picWidth = picture.width();
    m_picHeight = std::abs(picture.height());
    imgPic->SetPicture(QPixmap::fromImage(picture));
    // A newly loaded picture always starts at its own size, which resets any earlier zoom.
    imgPic->resize(m_picWidth, m_picHeight);
    m_status[0]->setText(QString::asprintf("%d x %d", m_picWidth, m_picHeight));
    m_status[1]->setText(path);
    CenterImage();
}

// Each axis is handled on its own. If the viewport is larger, the image is centred: an 800-wide
// viewport and a 600-wide image give x = 100. Otherwise the image is offset by minus the scroll
// value, which keeps the current scroll position.
void TPicSee::CenterImage() {
    const QWidget* client = scrlbx1->viewport();
    const int left = client->width() < imgPic->width() ? -scrlbx1->horizontalScrollBar()->value()
                                                       : (client->width() - imgPic->width()) / 2;
    const int top = client->height() < imgPic->height() ? -scrlbx1->verticalScrollBar()->value()
                                                        : (client->height() - imgPic->height()) / 2;
    imgPic->move(left, top);
}

// Integer ratios bound the zoom. For a 640-wide picture, zooming in goes 1280, 2560, 5120 and then
// stops, because 5120/640 = 8 > 4. Zooming out goes 320, 160, 80 and then stops, because 640/80 =
// 8. Halving rounds odd sizes down.
void TPicSee::btnZoomInClick(int tag) {
    // No picture has been loaded yet; this also keeps the zoom-in ratio from dividing by zero.
    if (m_picWidth <= 0) return;
    // The scroll box does not repaint between the resize and the re-centring, so only the final
    // placement is drawn.
    const CLockUpdate lock(scrlbx1);
    const QSize now = imgPic->size();
    if (tag == 1) {
        if (now.width() / m_picWidth > 4) return;
        imgPic->resize(now * 2);
    } else if (tag == -1) {
        // A width already at zero cannot shrink further (and must not be divided by).
        if (now.width() == 0 || m_picWidth / now.width() > 4) return;
        imgPic->resize(now.width() / 2, now.height() / 2);
    } else {
        imgPic->resize(m_picWidth, m_picHeight);
    }
    CenterImage();
}

// Buttons are at least 75 pixels wide and centred as a group. Three 75-pixel buttons and two
// 32-pixel gaps make 289, so a 600-wide bar starts the group at x = 155. right() + 1 is each
// button's x plus its width.
void TPicSee::pnl4Resize() {
    QPushButton* const buttons[] = {btnZoomIn, btnOrigin, btnZoomOut};
    for (QPushButton* b : buttons) b->resize(std::max(75, b->sizeHint().width()), b->sizeHint().height());
    const int group = btnZoomIn->width() + kZoomGap + btnOrigin->width() + kZoomGap + btnZoomOut->width();
    const int top = (pnl4->height() - btnZoomIn->height()) / 2;
    btnZoomIn->move((pnl4->width() - group) / 2, top);
    btnOrigin->move(btnZoomIn->geometry().right() + 1 + kZoomGap, top);
    btnZoomOut->move(btnOrigin->geometry().right() + 1 + kZoomGap, top);
}

bool TPicSee::eventFilter(QObject* watched, QEvent* e) {
    if (watched == imgPic) {
        switch (e->type()) {
            case QEvent::MouseButtonPress: {
                const auto* m = static_cast<QMouseEvent*>(e);
                // Every press records its point, but only the left button starts a drag; any
                // release ends it.
                m_drag = m->button() == Qt::LeftButton;
                m_dragFrom = m->position().toPoint();
                break;
            }
            case QEvent::MouseMove:
                if (m_drag) {
                    // The image moves with the scroll, so the grabbed point stays under the cursor.
                    const QPoint at = static_cast<QMouseEvent*>(e)->position().toPoint();
                    QScrollBar* hbar = scrlbx1->horizontalScrollBar();
                    QScrollBar* vbar = scrlbx1->verticalScrollBar();
                    // The scroll bars clamp the value to their range, so dragging past an edge
                    // just stops there.
                    hbar->setValue(hbar->value() + m_dragFrom.x() - at.x());
                    vbar->setValue(vbar->value() + m_dragFrom.y() - at.y());
                }
                break;
            case QEvent::MouseButtonRelease: m_drag = false; break;
            default: break;
        }
    } else if (e->type() == QEvent::Resize) {
        if (watched == pnl1) pnl1Resize();
        if (watched == pnl4) pnl4Resize();
    }
    // Events are always passed on, so the filtered widgets still receive and handle them.
    return QDialog::eventFilter(watched, e);
}

void TPicSee::btnSaveClick() {
    const int row = SelectedRow();
    if (row < 0) return;
    const QFileInfo source(RowPath(row));
    // The dialog opens beside the pictures, not in whatever folder the program started in.
    dlgSave->setDirectory(source.absolutePath());
    const QString target = AskSaveName(source.fileName(), source.suffix());
    if (target.isEmpty()) return;
    // The name's extension decides the format: the same kind as the picture is a copy of
    // its bytes, another kind Qt can write (PNG, JPEG, BMP ...) is converted to it.
    const QByteArray wanted = QFileInfo(target).suffix().toLower().toLatin1();
    const QByteArray own = source.suffix().toLower().toLatin1();
    // "jpeg" and "jpg" count as the same kind, so saving a .jpeg as .jpg copies the bytes.
    const auto sameKind = [](const QByteArray& a, const QByteArray& b) {
        const auto kind = [](const QByteArray& s) { return s == "jpeg" ? QByteArray("jpg") : s; };
        return kind(a) == kind(b);
    };
    // An empty or unwritable extension falls through to the byte copy below. If the picture fails
    // to decode, nothing is written.
    if (!wanted.isEmpty() && !sameKind(wanted, own) &&
        QImageWriter::supportedImageFormats().contains(wanted)) {
        QImageReader reader(source.filePath());
        reader.setDecideFormatFromContent(true);
        const QImage picture = reader.read();
        if (!picture.isNull()) picture.save(target, wanted.constData());
        return;
    }
    std::error_code ignored;  // a failed copy is not reported
    // An existing file of the chosen name is replaced.
    std::filesystem::copy_file(source.filePath().toStdString(), target.toStdString(),
                               std::filesystem::copy_options::overwrite_existing, ignored);
}

void TPicSee::btnDeleteClick() {
    const int row = SelectedRow();
    if (row < 0) return;
    // Text 13 is the delete question. Declining leaves both the file and its row in place.
    if (!AskDelete(Q(Text(13)))) return;
    std::error_code ignored;  // a failed delete is not reported
    std::filesystem::remove(RowPath(row).toStdString(), ignored);
    // The row is removed whether or not the file removal succeeded.
    lvFile->removeRow(row);
}
