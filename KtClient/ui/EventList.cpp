// The event list; see EventList.h.
#include "KtClient/ui/EventList.h"

#include <QDateTime>
#include <QHeaderView>
#include <QImageReader>
#include <QPixmap>
#include <QVBoxLayout>

#include "KtClient/store/DeviceList.h"

namespace {

// The size of each row's picture; the tree's icon size is set to the same, so the list does not
// shrink thumbnails any further.
constexpr int kThumbWidth = 160;
constexpr int kThumbHeight = 90;
// Where a row keeps its camera and time.
constexpr int kUidRole = Qt::UserRole;
constexpr int kTimeRole = Qt::UserRole + 1;

// Converts by the string's length rather than by its terminator, so a UTF-8 string with an
// embedded null is kept whole.
QString Q(const std::string& s) {
    return QString::fromUtf8(s.c_str(), int(s.size()));
}

// The event's picture as a thumbnail; an empty frame where none was kept or it is unreadable.
QPixmap Thumbnail(const std::string& path) {
    // The result starts as a transparent frame of the full thumbnail size, so rows without a
    // picture line up with rows that have one.
    QPixmap thumb(kThumbWidth, kThumbHeight);
    thumb.fill(Qt::transparent);
    if (path.empty()) return thumb;
    QImageReader reader(Q(path));
    // Applies the image file's orientation tag before scaling.
    reader.setAutoTransform(true);
    const QImage image = reader.read();
    if (image.isNull()) return thumb;
    // The picture keeps its aspect ratio inside the frame: a 640x480 picture becomes 120x90, and a
    // 1920x1080 one fills exactly 160x90.
    return QPixmap::fromImage(
        image.scaled(kThumbWidth, kThumbHeight, Qt::KeepAspectRatio, Qt::SmoothTransformation));
}

}  // namespace

TEventList::TEventList(QWidget* parent, CDeviceList& devices, const tagEventListTexts& texts)
    : QDialog(parent), m_devices(devices), m_texts(texts) {
    setObjectName("EventList");
    setWindowTitle(texts.title);
    resize(720, 520);
    auto* layout = new QVBoxLayout(this);
    cbbCamera = new QComboBox(this);
    cbbCamera->setObjectName("cbbCamera");
    layout->addWidget(cbbCamera);
    lvEvents = new QTreeWidget(this);
    lvEvents->setObjectName("lvEvents");
    lvEvents->setRootIsDecorated(false);
    lvEvents->setColumnCount(3);
    lvEvents->setHeaderLabels({texts.time, texts.camera, texts.event});
    lvEvents->setIconSize(QSize(kThumbWidth, kThumbHeight));
    lvEvents->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    layout->addWidget(lvEvents, 1);
    lblCount = new QLabel(this);
    lblCount->setObjectName("lblCount");
    layout->addWidget(lblCount);
    // Fills the filter with only the all-cameras entry; the list itself stays empty until Reload
    // or ShowCamera runs.
    SetCameras({});
    connect(cbbCamera, &QComboBox::currentIndexChanged, this, [this] { Reload(); });
    connect(lvEvents, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) { Activated(item); });
}

void TEventList::SetCameras(const std::vector<std::pair<std::string, std::string>>& cameras) {
    // The current choice is remembered by UID so it survives the rebuild; if that camera is no
    // longer offered, the all-cameras entry at index 0 is chosen.
    const std::string shown = Camera();
    m_cameras = cameras;
    // Signals are blocked so that rebuilding the combo box does not call Reload once for every
    // item; nothing is reloaded here.
    const QSignalBlocker quiet(cbbCamera);
    cbbCamera->clear();
    cbbCamera->addItem(m_texts.allCameras, QString());
    for (const auto& [uid, name] : cameras) cbbCamera->addItem(Q(name), Q(uid));
    const int at = cbbCamera->findData(Q(shown));
    cbbCamera->setCurrentIndex(at < 0 ? 0 : at);
}

void TEventList::ShowCamera(const std::string& uid) {
    // An unknown UID falls back to the all-cameras entry; the index is changed silently and
    // followed by exactly one Reload.
    const int at = cbbCamera->findData(Q(uid));
    {
        const QSignalBlocker quiet(cbbCamera);
        cbbCamera->setCurrentIndex(at < 0 ? 0 : at);
    }
    Reload();
}

std::string TEventList::Camera() const {
    // The all-cameras entry carries a null QString, which comes back as an empty string here.
    return cbbCamera->currentData().toString().toStdString();
}

void TEventList::Reload() {
    std::vector<dbfile::tagStoredEvent> events;
    // The store is asked for one camera's events, or every camera's when the UID is empty, and for
    // at most kShown of them.
    m_devices.Events(Camera(), kShown, events);
    lvEvents->clear();
    for (const dbfile::tagStoredEvent& e : events) {
        QString name = Q(e.uid);
        // The UID is the fallback name; UIDs are compared without regard to case, and with no
        // break the last matching camera in m_cameras gives the name.
        for (const auto& [uid, cameraName] : m_cameras)
            if (QString::compare(Q(uid), Q(e.uid), Qt::CaseInsensitive) == 0) name = Q(cameraName);
        auto* row = new QTreeWidgetItem(lvEvents);
        row->setIcon(0, QIcon(Thumbnail(e.picture)));
        row->setText(0, QDateTime::fromMSecsSinceEpoch(qint64(e.timeMs)).toString("yyyy-MM-dd HH:mm:ss"));
        row->setText(1, name);
        row->setText(2, e.recorded ? m_texts.motion + " (" + m_texts.recorded + ")" : m_texts.motion);
        row->setData(0, kUidRole, Q(e.uid));
        row->setData(0, kTimeRole, qlonglong(e.timeMs));
    }
    lblCount->setText(QString::number(events.size()));
}

void TEventList::Activated(QTreeWidgetItem* item) {
    if (!item || !OpenMoment) return;
    OpenMoment(item->data(0, kUidRole).toString().toStdString(), item->data(0, kTimeRole).toLongLong());
}
