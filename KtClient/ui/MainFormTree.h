// The main window's device tree and the helpers its files share. A node
// carries a camera's UID or a group's id, never a stored record: what a camera
// is comes from the device list.
#pragma once

#include <QDragMoveEvent>
#include <QMimeData>
#include <QStyledItemDelegate>
#include <QTreeWidget>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/ShareCode.h"
#include "KtClient/ui/OvKtMainForm.h"

namespace mainform {

// The mime type that marks a drag out of the device tree (to a pane, or within the tree).
inline constexpr char kTreeMime[] = "application/x-quelix-tree-node";

// Images of tree nodes (TreeIcon's files).
enum : int { kImageOffline = 0, kImageError = 1, kImageOnline = 2, kImageGroup = 3 };
inline constexpr int kImageRole = Qt::UserRole + 2;

// Marks the change of a node's text that an in-place edit makes (Qt's itemChanged
// does not tell it apart from the window's own setText calls).
class CRenameDelegate : public QStyledItemDelegate {
public:
    using QStyledItemDelegate::QStyledItemDelegate;
    bool renaming = false;
    void setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const override {
        auto* self = const_cast<CRenameDelegate*>(this);
        self->renaming = true;
        QStyledItemDelegate::setModelData(editor, model, index);
        self->renaming = false;
    }
};

// The device tree: a drag carries kTreeMime besides Qt's own data; a drop inside
// the tree is never Qt's own move but goes to Drop, where AcceptDrop allowed it.
class CDeviceTree : public QTreeWidget {
public:
    explicit CDeviceTree(QWidget* parent) : QTreeWidget(parent), Renames(new CRenameDelegate(this)) {
        setItemDelegate(Renames);
    }
    std::function<bool(QTreeWidgetItem* target)> AcceptDrop;
    std::function<void(QTreeWidgetItem* target)> Drop;
    CRenameDelegate* const Renames;

protected:
    QMimeData* mimeData(const QList<QTreeWidgetItem*>& items) const override {
        QMimeData* mime = QTreeWidget::mimeData(items);
        if (mime) mime->setData(kTreeMime, QByteArray("1"));
        return mime;
    }
    void dragMoveEvent(QDragMoveEvent* e) override {
        QTreeWidgetItem* target = itemAt(e->position().toPoint());
        if (e->source() == this && AcceptDrop && AcceptDrop(target)) {
            e->acceptProposedAction();
        } else {
            e->ignore();
        }
    }
    void dropEvent(QDropEvent* e) override {
        if (e->source() == this && Drop) Drop(itemAt(e->position().toPoint()));
        e->setDropAction(Qt::IgnoreAction);
        e->accept();
    }
};

inline QString Q(const std::string& s) {
    return QString::fromStdString(s);
}
inline std::string S(const QString& s) {
    return s.toStdString();
}

inline QIcon TreeIcon(int image) {
    static const char* const kFiles[] = {"device-offline.svg", "device-error.svg", "device-online.svg",
                                         "group.svg"};
    return QIcon(Q(RbUtility::GetAppDir() + "icons/" + kFiles[std::clamp(image, 0, 3)]));
}

inline bool IsDevice(const QTreeWidgetItem* item) {
    return item && item->data(0, TOvKtMainForm::kUidRole).isValid();
}
inline bool IsGroup(const QTreeWidgetItem* item) {
    return item && item->data(0, TOvKtMainForm::kGroupRole).isValid();
}
inline std::string UidOf(const QTreeWidgetItem* item) {
    return item ? S(item->data(0, TOvKtMainForm::kUidRole).toString()) : std::string();
}
inline int GroupIdOf(const QTreeWidgetItem* item) {
    return item ? item->data(0, TOvKtMainForm::kGroupRole).toInt() : 0;
}
inline void SetUid(QTreeWidgetItem* item, const std::string& uid) {
    item->setData(0, TOvKtMainForm::kUidRole, Q(uid));
}
inline void SetGroupId(QTreeWidgetItem* item, int id) {
    item->setData(0, TOvKtMainForm::kGroupRole, id);
}
inline int ImageOf(const QTreeWidgetItem* item) {
    return item->data(0, kImageRole).toInt();
}
inline void SetImage(QTreeWidgetItem* item, int image) {
    item->setData(0, kImageRole, image);
    item->setIcon(0, TreeIcon(image));
}

// Vendor rows of the new-firmware test.
inline bool NewFirmware(const ioctrl::tagDevInfo& info) {
    if (!info.IsValid()) return false;
    const long long version = std::atoll(info.version.c_str());
    const std::pair<const char*, long long> rows[] = {
        {"qvok", 20180905000000LL}, {"HNRW", 20181112160000LL}, {"PJEX", 20181113000000LL}};
    for (auto [vendor, after] : rows) {
        if (info.vendor == ioctrl::tagDevInfo::VendorCode(vendor) && version > after) return true;
    }
    return false;
}

inline bool SameUid(const std::string& a, const std::string& b) {
    return Q(a).compare(Q(b), Qt::CaseInsensitive) == 0;
}

// A camera node's text: the name, or the UID for a camera without one.
inline QString NodeText(const tbDevice& d) {
    const char* text = d.desc[0] ? d.desc : d.p2pid;
    const size_t size = d.desc[0] ? sizeof(d.desc) : sizeof(d.p2pid);
    return QString::fromUtf8(text, qsizetype(strnlen(text, size)));
}

// A text field of the store: trimmed and cut to its 31 bytes on a character boundary.
inline std::string Trim31(const QString& text) {
    return KtClient::CutUtf8(S(text.trimmed()), 31);
}

}  // namespace mainform
