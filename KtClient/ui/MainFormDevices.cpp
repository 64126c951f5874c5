// The main window's device tree and its commands: listing the stored groups and
// cameras, adding (by hand, from the LAN search, from a share link), editing,
// renaming in place, moving, deleting, the camera's configuration and media
// download dialogs, and the link's reports on the cameras.
#include <QApplication>
#include <QClipboard>
#include <QDateTime>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>
#include <QUrl>
#include <optional>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/ShareCode.h"
#include "KtClient/link/Onvif.h"
#include "KtClient/link/RtspCamera.h"
#include "KtClient/rec/Recorder.h"
#include "KtClient/ui/Config.h"
#include "KtClient/ui/DeviceDialogs.h"
#include "KtClient/ui/DisWindow.h"
#include "KtClient/ui/EventList.h"
#include "KtClient/ui/LanSearch.h"
#include "KtClient/ui/MainFormTree.h"
#include "KtClient/ui/MediaDownload.h"
#include "KtClient/ui/OvKtMainForm.h"
#include "KtClient/ui/SplitRect.h"
#include "iotc/iotc_api.h"

using namespace mainform;

// Hooks the device tree into the window. The tree's drop check and drop action are function
// members on CDeviceTree, not signals; a drop always moves the tree's current item onto the item
// under the cursor, and MoveDeviceTo decides what that target means.
void TOvKtMainForm::ConnectTree() {
    auto* tree = static_cast<CDeviceTree*>(tvDevice);
    tree->AcceptDrop = [this](QTreeWidgetItem* target) { return tvDeviceAcceptDrop(target); };
    tree->Drop = [this](QTreeWidgetItem* target) { MoveDeviceTo(tvDevice->currentItem(), target); };
    connect(tvDevice, &QTreeWidget::customContextMenuRequested, this, &TOvKtMainForm::tvDeviceContextMenu);
    connect(tvDevice, &QTreeWidget::itemDoubleClicked, this, &TOvKtMainForm::tvDeviceDblClick);
    connect(tvDevice, &QTreeWidget::currentItemChanged, this, &TOvKtMainForm::UpdateTreeHint);
    // itemChanged fires for every change to an item, including the setText and icon calls made by
    // this file, so tvDeviceRenamed only acts when the rename delegate has raised its flag.
    connect(tvDevice, &QTreeWidget::itemChanged, this, &TOvKtMainForm::tvDeviceRenamed);
}

// Merges the store into the tree rather than rebuilding it, so it can run again after every add.
// Group nodes that already exist are reused by id and camera nodes are found by UID. Existing
// nodes keep their place and their online icon and only get their text refreshed. Nodes are only
// added or updated here, never removed.
void TOvKtMainForm::LoadDeviceTree() {
    std::map<int, QTreeWidgetItem*> groups;
    for (int i = 0; i < tvDevice->topLevelItemCount(); ++i) {
        QTreeWidgetItem* item = tvDevice->topLevelItem(i);
        // Only top-level items are scanned, since group nodes are only ever created at the top
        // level; indexing them by id keeps a reload from creating duplicates.
        if (IsGroup(item)) groups[GroupIdOf(item)] = item;
    }
    std::vector<tbGroup> storedGroups;
    std::vector<tbDevice> devices;
    // When either read fails, the tree is left exactly as it was.
    if (!m_devices.Groups(storedGroups) || !m_devices.Devices(devices)) return;
    for (const tbGroup& g : storedGroups) {
        if (groups.count(int(g.id))) continue;
        auto* item = new QTreeWidgetItem(tvDevice, QStringList{QString::fromUtf8(g.name)});
        item->setFlags(item->flags() | Qt::ItemIsEditable | Qt::ItemIsDropEnabled);
        SetImage(item, kImageGroup);
        SetGroupId(item, int(g.id));
        groups[int(g.id)] = item;
    }
    for (const tbDevice& d : devices) {
        // An existing node is found by UID wherever it sits; it is not moved to the group the
        // store now names.
        QTreeWidgetItem* node = FindDeviceNode(d.p2pid);
        if (!node) node = AddDeviceNode(d, groups);
        node->setText(0, NodeText(d));
        // Runs for every stored camera, new or already listed.
        KeepChannel(d);
    }
    tvDevice->expandAll();
}

// A camera whose group id matches no known group node, for example 0 for an ungrouped camera,
// becomes a top-level item. It starts with the offline icon until OnDevState reports on it. Camera
// nodes are editable for in-place renames but, unlike groups, do not accept drops.
QTreeWidgetItem* TOvKtMainForm::AddDeviceNode(const tbDevice& d,
                                              const std::map<int, QTreeWidgetItem*>& groups) {
    auto it = groups.find(d.groupId);
    auto* node = it != groups.end() ? new QTreeWidgetItem(it->second) : new QTreeWidgetItem(tvDevice);
    node->setFlags(node->flags() | Qt::ItemIsEditable);
    SetImage(node, kImageOffline);
    SetUid(node, d.p2pid);
    return node;
}

// Walks every item, groups and their children alike, and returns the first camera whose UID
// matches under SameUid rather than plain string equality. Returns nullptr when none matches.
QTreeWidgetItem* TOvKtMainForm::FindDeviceNode(const std::string& uid) {
    for (QTreeWidgetItemIterator it(tvDevice); *it; ++it) {
        if (IsDevice(*it) && SameUid(UidOf(*it), uid)) return *it;
    }
    return nullptr;
}

// Picks the group for a new camera: 0 when nothing is selected, the selected group, or the group
// of the selected camera. Only one level of nesting is looked at: the parent of a child item is
// taken to be its group.
int TOvKtMainForm::SelectedGroup() {
    QTreeWidgetItem* selected = tvDevice->currentItem();
    if (!selected) return 0;
    QTreeWidgetItem* top = selected->parent() ? selected->parent() : selected;
    if (IsGroup(top)) return GroupIdOf(top);
    // An ungrouped camera: the new one goes beside it.
    std::optional<tbDevice> beside;
    // A failed lookup, or an ungrouped camera the store does not know, gives 0, which means
    // ungrouped.
    return m_devices.Find(UidOf(top), "adding the camera", beside) && beside ? beside->groupId : 0;
}

// Only a camera may be dragged, and never onto itself. Whether the target is a usable group is
// settled later, in MoveDeviceTo.
bool TOvKtMainForm::tvDeviceAcceptDrop(QTreeWidgetItem* target) {
    QTreeWidgetItem* selected = tvDevice->currentItem();
    return target && selected && target != selected && IsDevice(selected);
}

// Double-clicking a group does nothing; a camera opens its sub stream in the current pane.
void TOvKtMainForm::tvDeviceDblClick(QTreeWidgetItem* item) {
    if (IsDevice(item)) OpenInPane(m_mgr.GetCurPane(), kSubStream);
}

// Handles the in-place rename that the delegate started.
void TOvKtMainForm::tvDeviceRenamed(QTreeWidgetItem* item) {
    CRenameDelegate* renames = static_cast<CDeviceTree*>(tvDevice)->Renames;
    if (!renames->renaming) return;  // only in-place renames
    // The flag is cleared before anything is stored, because the setText below emits itemChanged
    // again and must then stop at the guard instead of storing a second time.
    renames->renaming = false;
    if (IsGroup(item)) {
        // A group name goes to the store as typed, without the 31-character cut that camera names
        // get.
        m_devices.RenameGroup(GroupIdOf(item), S(item->text(0)));
        return;
    }
    tbDevice d;
    // Rename fills d with the record as it was stored, and the node text is rebuilt from that
    // record.
    if (!m_devices.Rename(UidOf(item), Trim31(item->text(0)), &d)) return;
    // The node shows what was stored, as after a restart: the trimmed name, or the UID without one.
    item->setText(0, NodeText(d));
    // The channel's label follows the same rule as the node: the name, or the UID when the name is
    // empty.
    RenameChannel(d.p2pid, d.desc[0] ? d.desc : d.p2pid);
}

// Right-clicking an item makes it current, so the menu commands, which all read currentItem, act
// on it. The enabled states are computed from the item under the cursor.
void TOvKtMainForm::tvDeviceContextMenu(const QPoint& at) {
    QTreeWidgetItem* item = tvDevice->itemAt(at);
    if (item) tvDevice->setCurrentItem(item);
    const bool isDevice = IsDevice(item);
    // Online is read from the icon that OnDevState and OnDevError set.
    const bool isOnline = isDevice && ImageOf(item) == kImageOnline;
    // A camera read by RTSP has no settings pages and no share code.
    const bool rtsp = isDevice && m_sessions.Link().isRtspDevice(KtClient::CanonicalUid(UidOf(item)));
    mniConfig->setEnabled(isOnline && !rtsp);
    mniClose->setEnabled(isDevice);
    mniOpenM->setEnabled(isDevice);
    mniShareCode->setEnabled(isDevice && !rtsp);
    // The web and download items are hidden first and shown again only when the camera's session
    // reports its info.
    mniWeb1->setVisible(false);
    mniDownload->setVisible(false);
    if (isDevice) {
        auto session = m_sessions.Find(UidOf(item));
        tagIOTCSessionInfo info{};
        if (session && session->SessionInfo(info)) {
            // The web item appears only for session mode 2. Its tooltip carries the remote address
            // that mniWeb1Click opens.
            mniWeb1->setVisible(info.Mode == 2);
            mniWeb1->setToolTip(QString::fromUtf8(info.RemoteIP).trimmed());
            mniDownload->setVisible(NewFirmware(session->DevInfo()));
        }
    }
    // The position arrives in viewport coordinates and is mapped to global coordinates for the
    // popup.
    pmDevice->popup(tvDevice->viewport()->mapToGlobal(at));
}

// Adds an empty group. The trimmed name is copied into the record's fixed-size field, and an id of
// 0 from the store means it failed, so no node is added.
void TOvKtMainForm::mniAddGroupClick() {
    TAddGroup dialog(this);
    if (dialog.exec() != QDialog::Accepted) return;
    const QString name = dialog.edtName->text().trimmed();
    tbGroup g;
    KtClient::CopyField(g.name, sizeof(g.name), S(name));
    const int id = m_devices.AddGroup(g.name);
    if (!id) return;
    auto* item = new QTreeWidgetItem(tvDevice, QStringList{name});
    SetImage(item, kImageGroup);
    SetGroupId(item, id);
}

// Adds a camera by hand. A share code on the clipboard that yields all four fields pre-fills the
// dialog, locks the UID and is cleared from the clipboard, so the same code does not pre-fill the
// next add.
void TOvKtMainForm::mniAddClick() {
    TAddDev dialog(this);
    char user[64], pass[64], uid[64], name[128];
    const QString clip = QApplication::clipboard()->text();
    // A result of 4 is the case that carries a name, the same rule OpenShareCode applies.
    if (!clip.isEmpty() && KtClient::ParseShareCode(clip.toUtf8().constData(), user, pass, uid, name) == 4) {
        dialog.edtID->setText(uid);
        dialog.edtID->setReadOnly(true);
        dialog.edtDesc->setText(QString::fromUtf8(name));
        dialog.edtUser->setText(user);
        dialog.edtPass->setText(pass);
        dialog.edtDesc->setFocus();
        QApplication::clipboard()->clear();
    }
    if (dialog.exec() != QDialog::Accepted) return;
    std::string id = S(dialog.edtID->text().trimmed());
    // An RTSP address is listed under an identity of its own; credentials written into the
    // address go to the login fields, so the stored address never holds a password.
    std::optional<dbfile::tagCameraSource> source;
    // Trim31 gives each of the three fields at most 31 characters.
    std::string login = Trim31(dialog.edtUser->text()), secret = Trim31(dialog.edtPass->text());
    std::string desc = Trim31(dialog.edtDesc->text());
    if (KtClient::IsRtspAddress(id)) {
        std::string address, urlUser, urlPass;
        // An address that cannot be split ends the add silently.
        if (!KtClient::SplitRtspAddress(id, address, &urlUser, &urlPass)) return;
        if (!urlUser.empty() || !urlPass.empty()) {
            // Credentials written in the address replace whatever was typed into the login fields,
            // each cut to 31 bytes.
            login = urlUser.substr(0, 31);
            secret = urlPass.substr(0, 31);
        }
        source = dbfile::tagCameraSource{address, std::string(), std::string()};
        // The stored identity is derived from the address without its credentials, so the same
        // camera typed with a different login maps to the same record.
        id = KtClient::RtspCameraId(address);
        // With no name typed, the address's host becomes the camera's name.
        if (desc.empty()) desc = Trim31(QUrl(QString::fromStdString(address)).host());
    }
    bool replaced = false;
    // AddOrUpdate runs the callback on the stored record, or on a fresh one with stored false.
    // Returning false cancels the save, and only a save gives kSaved.
    const auto put = m_devices.AddOrUpdate(id, "adding the camera", [&](tbDevice& d, bool stored) {
        // A stored camera is not changed behind the user's back: its name and login are
        // only replaced when the user agrees.
        if (stored &&
            QMessageBox::question(this, QString(), MsgText(4).arg(QString::fromUtf8(d.p2pid), NodeText(d)),
                                  QMessageBox::Yes | QMessageBox::No) != QMessageBox::Yes)
            return false;
        // This is remembered so the key is forgotten below only when an existing camera was
        // overwritten.
        replaced = stored;
        // Only a new camera takes the selected group; an existing one stays where it is.
        if (!stored) d.groupId = SelectedGroup();
        KtClient::CopyField(d.desc, sizeof(d.desc), desc);
        KtClient::CopyField(d.user, sizeof(d.user), login);
        KtClient::CopyField(d.pass, sizeof(d.pass), secret);
        return true;
    });
    if (put != CDeviceList::Put::kSaved) return;
    // The address is saved after the camera record. If this fails, the tree is not reloaded.
    if (source && !m_devices.SaveSource(id, *source)) return;
    LoadDeviceTree();
    // Adding a camera again trusts the key it shows next.
    if (replaced && !source) m_sessions.ForgetKey(id);
}

void TOvKtMainForm::mniEditClick() {
    QTreeWidgetItem* item = tvDevice->currentItem();
    // A camera and a group each get their own dialog; anything else does nothing.
    if (IsDevice(item)) EditDevice(item);
    if (IsGroup(item)) EditGroup(item);
}

// The UID field is read-only, so editing never changes a camera's identity. An RTSP camera shows
// its stored address instead of the derived id.
void TOvKtMainForm::EditDevice(QTreeWidgetItem* item) {
    const char* what = "editing the camera";
    std::optional<tbDevice> found;
    if (!m_devices.Find(UidOf(item), what, found) || !found) return;
    tbDevice d = *found;
    TAddDev dialog(this);
    dbfile::tagCameraSource source;
    const bool rtsp = m_devices.Source(d.p2pid, source);
    dialog.edtID->setText(QString::fromStdString(rtsp ? source.main : std::string(d.p2pid)));
    dialog.edtID->setReadOnly(true);
    dialog.edtDesc->setText(QString::fromUtf8(d.desc));
    dialog.edtUser->setText(QString::fromUtf8(d.user));
    dialog.edtPass->setText(QString::fromUtf8(d.pass));
    dialog.edtDesc->setFocus();
    if (dialog.exec() != QDialog::Accepted) return;
    // Compared before the record is overwritten. A changed login resets the icon to offline until
    // the link reports the camera again.
    const bool changed = Trim31(dialog.edtUser->text()) != d.user || Trim31(dialog.edtPass->text()) != d.pass;
    KtClient::CopyField(d.desc, sizeof(d.desc), Trim31(dialog.edtDesc->text()));
    KtClient::CopyField(d.user, sizeof(d.user), Trim31(dialog.edtUser->text()));
    KtClient::CopyField(d.pass, sizeof(d.pass), Trim31(dialog.edtPass->text()));
    // If the save fails, the node and channel keep their old state.
    if (!m_devices.Save(d, what)) return;
    item->setText(0, NodeText(d));
    if (changed) SetImage(item, kImageOffline);
    KeepChannel(d);
    // Editing a camera trusts the key it shows next.
    if (!rtsp) m_sessions.ForgetKey(d.p2pid);
}

// Unlike the add path, the new group name is stored untrimmed.
void TOvKtMainForm::EditGroup(QTreeWidgetItem* item) {
    TAddGroup dialog(this);
    dialog.edtName->setText(item->text(0));
    if (dialog.exec() != QDialog::Accepted) return;
    if (!m_devices.RenameGroup(GroupIdOf(item), S(dialog.edtName->text()))) return;
    item->setText(0, dialog.edtName->text());
}

void TOvKtMainForm::mniDelClick() {
    QTreeWidgetItem* item = tvDevice->currentItem();
    if (!item) return;
    // The question names what goes: the camera, or the group with the number of its cameras.
    const QString question = IsDevice(item) ? MsgText(5).arg(item->text(0))
                                            : MsgText(6).arg(item->text(0)).arg(item->childCount());
    // Only an explicit No stops the delete.
    if (QMessageBox::question(this, QString(), question, QMessageBox::Yes | QMessageBox::No) ==
        QMessageBox::No)
        return;
    DeleteNode(item);
}

// A node goes once the store has let it go: a failing store keeps the node with what is left.
bool TOvKtMainForm::DeleteNode(QTreeWidgetItem* item) {
    // Children go first, always child(0), because each delete shifts the rest up. For example, a
    // group with three cameras whose store fails on the second keeps the group node and its last
    // two cameras.
    while (item->childCount() > 0) {
        if (!DeleteNode(item->child(0))) return false;
    }
    if (IsDevice(item)) {
        const std::string uid = UidOf(item);
        if (!m_devices.Remove(uid)) return false;
        // The channel is dropped only after the store has removed the camera.
        DropChannel(uid);
    } else if (!m_devices.RemoveGroup(GroupIdOf(item))) {
        return false;
    }
    // Deleting a QTreeWidgetItem also detaches it from its parent and from the tree.
    delete item;
    return true;
}

void TOvKtMainForm::MoveDeviceTo(QTreeWidgetItem* device, QTreeWidgetItem* target) {
    if (!device || !target || device == target || !IsDevice(device)) return;
    if (IsDevice(target)) target = target->parent();  // a device inside a group stands for its group
    if (!IsGroup(target)) return;                     // an ungrouped device: nothing
    // The store is updated first; the tree changes only when the move succeeds.
    if (!m_devices.Move(UidOf(device), GroupIdOf(target))) return;
    // A top-level item has no parent, so it must be taken from the tree itself before it can be
    // re-parented.
    if (QTreeWidgetItem* from = device->parent()) {
        from->removeChild(device);
    } else {
        tvDevice->takeTopLevelItem(tvDevice->indexOfTopLevelItem(device));
    }
    target->addChild(device);
    // The moved node is made current again, so menu commands keep acting on it.
    tvDevice->setCurrentItem(device);
}

void TOvKtMainForm::mniShareCodeClick() {
    QTreeWidgetItem* item = tvDevice->currentItem();
    std::optional<tbDevice> d;
    if (!IsDevice(item) || !m_devices.Find(UidOf(item), "copying the share link", d) || !d) return;
    // The share code packs the stored login, UID and name. Its text is what ParseShareCode reads
    // in mniAddClick and OpenShareCode.
    const std::string code = KtClient::MakeShareCode(d->user, d->pass, d->p2pid, d->desc);
    // Without a share page of its own the client hands out the link it opens itself.
    const std::string link = m_sys.shareHost.empty() ? KtClient::MakeP2pLink(code)
                                                     : KtClient::MakeSharePageLink(m_sys.shareHost, code);
    QApplication::clipboard()->setText(Q(link));
    QMessageBox::information(this, QString(), Q(m_texts.Msg(3)));
}

void TOvKtMainForm::mniWeb1Click() {
    // The camera's page opens in the desktop's browser; the address is never a command line.
    QDesktopServices::openUrl(QUrl(QString("http://%1:%2").arg(mniWeb1->toolTip()).arg(80)));
}

// Opens the configuration dialog only for a camera whose live session has reported valid device
// info; otherwise it shows a warning.
void TOvKtMainForm::mniConfigClick() {
    QTreeWidgetItem* item = tvDevice->currentItem();
    if (!IsDevice(item)) return;
    const std::string uid = UidOf(item);
    auto session = m_sessions.Find(uid);
    const ioctrl::tagDevInfo info = session ? session->DevInfo() : ioctrl::tagDevInfo();
    if (!info.IsValid()) {
        QMessageBox::warning(this, QString(), Q(m_texts.Msg(1)));
        return;
    }
    TConfig dialog(this, m_sessions.Link());
    dialog.SetUid(uid);
    dialog.SetUpdateBaseUrl(m_sys.updateBaseUrl);
    dialog.btnFWUpload->setVisible(NewFirmware(info));
    // The version string is read with atoll, so a version that is not numeric counts as 0 and
    // keeps the music button hidden.
    dialog.btnMusicUp->setVisible(info.vendor == ioctrl::tagDevInfo::VendorCode("HNRW") &&
                                  std::atoll(info.version.c_str()) > 20181112160000LL && info.musicFlag != 0);
    // While the modal dialog runs, OnDevState and OnDevError forward the camera's state to it. The
    // pointer is cleared afterwards because the dialog lives on this stack frame.
    m_config = &dialog;
    dialog.exec();
    m_config = nullptr;
}

void TOvKtMainForm::mniDownloadClick() {
    QTreeWidgetItem* item = tvDevice->currentItem();
    if (IsDevice(item)) DownloadMoment(UidOf(item), 0);
}

// Only one download dialog may be open at a time. A second request returns without a warning; a
// camera without valid device info gets one.
void TOvKtMainForm::DownloadMoment(const std::string& uid, int64_t timeMs) {
    auto session = m_sessions.Find(uid);
    if (m_download || !session || !session->DevInfo().IsValid()) {
        if (!m_download) QMessageBox::warning(this, QString(), Q(m_texts.Msg(1)));
        return;
    }
    TMediaDownload dialog(this, session->Uid(), m_sessions.Link());
    dialog.SetPlayTexts(Q(m_texts.Other(kOtherPlay)), Q(m_texts.Other(kOtherSaveMp4)));
    dialog.PlayFile = [this](const QString& path) { PlayFile(path); };
    // A time of 0, as sent from the menu, presets no moment.
    if (timeMs > 0) dialog.PresetMoment(timeMs);
    // Same pattern as the configuration dialog: state reports reach the dialog only while it is
    // open.
    m_download = &dialog;
    dialog.exec();
    m_download = nullptr;
}

void TOvKtMainForm::btnSrchAddClick() {
    tagLanSearchSettings settings;
    settings.broadcast = m_sys.lanBroadcast;
    // A port of 0 in the system settings keeps the search's default camera port.
    if (m_sys.searchPort) settings.cameraPort = uint16_t(m_sys.searchPort);
    TLanSearch dialog(this, settings, m_sys.localAddrs.empty() ? GetLocalAddresses() : m_sys.localAddrs);
    if (dialog.exec() != QDialog::Accepted) return;
    // A new group takes the cameras, even when none was chosen.
    const int group = m_devices.AddGroup(m_texts.Other(6));
    if (!group) return;
    for (const std::string& uid : dialog.CheckedNewUids()) {
        const auto put =
            m_devices.AddOrUpdate(uid, "adding the cameras found", [&](tbDevice& d, bool stored) {
                // A new camera is named by its UID. A camera already stored keeps its name but
                // moves into the new group and takes the dialog's login.
                if (!stored) KtClient::CopyField(d.desc, sizeof(d.desc), uid);
                d.groupId = group;
                KtClient::CopyField(d.user, sizeof(d.user), KtClient::CutUtf8(dialog.User(), 31));
                KtClient::CopyField(d.pass, sizeof(d.pass), KtClient::CutUtf8(dialog.Password(), 31));
                return true;
            });
        // A failed store stops the remaining P2P cameras. Declined or other results go on to the
        // next one.
        if (put == CDeviceList::Put::kFailed) break;
    }
    // An ONVIF camera is asked for its stream addresses with the login, then kept as an RTSP camera.
    QStringList refused;
    // Each checked ONVIF camera is queried with the dialog's login. Refusals are collected as
    // "name: error" lines and shown together in one box at the end.
    for (const tagOnvifDevice& device : dialog.CheckedOnvif()) {
        dbfile::tagCameraSource source;
        source.onvif = device.service;
        std::string error;
        if (!OnvifStreamAddresses(device.service, dialog.User(), dialog.Password(), source.main, source.sub,
                                  error)) {
            refused << QString::fromStdString(device.name + ": " + error);
            continue;
        }
        // The identity is derived from the main stream address, the same way a hand-typed RTSP
        // camera gets one.
        const std::string id = KtClient::RtspCameraId(source.main);
        const auto put = m_devices.AddOrUpdate(id, "adding the cameras found", [&](tbDevice& d, bool stored) {
            if (!stored) KtClient::CopyField(d.desc, sizeof(d.desc), KtClient::CutUtf8(device.name, 31));
            d.groupId = group;
            KtClient::CopyField(d.user, sizeof(d.user), KtClient::CutUtf8(dialog.User(), 31));
            KtClient::CopyField(d.pass, sizeof(d.pass), KtClient::CutUtf8(dialog.Password(), 31));
            return true;
        });
        // A failure to store the record or the addresses stops the rest of the ONVIF cameras.
        if (put == CDeviceList::Put::kFailed || !m_devices.SaveSource(id, source)) break;
    }
    // The tree is reloaded once, after both loops, even when a loop stopped early.
    LoadDeviceTree();
    if (!refused.isEmpty()) QMessageBox::warning(this, QString(), refused.join("\n"));
}

void TOvKtMainForm::OpenShareCode(const std::string& text, bool select) {
    char user[64], pass[64], uid[64], name[128];
    const int n = KtClient::ParseShareCode(text.c_str(), user, pass, uid, name);
    // Two fields or fewer are ignored. With three there is a login and a UID but no name; with
    // four the name is stored as well.
    if (n <= 2) return;
    // Unlike mniAddClick, a stored camera's login is overwritten without asking.
    const auto put = m_devices.AddOrUpdate(uid, "adding the camera of the link", [&](tbDevice& d, bool) {
        if (n == 4) KtClient::CopyField(d.desc, sizeof(d.desc), name);
        KtClient::CopyField(d.user, sizeof(d.user), user);
        KtClient::CopyField(d.pass, sizeof(d.pass), pass);
        return true;
    });
    if (put != CDeviceList::Put::kSaved) return;
    LoadDeviceTree();
    if (select) ShowCamera(uid);
}

// Only motion notices with a nonzero time are handled; every other kind is dropped.
void TOvKtMainForm::OnCameraEvent(const std::string& uid, const uint8_t* data, int length) {
    const ioctrl::SEventNotice notice = ioctrl::SEventNotice::Decode(data, size_t(length));
    if (notice.kind != ioctrl::SEventNotice::kMotion || notice.timeMs == 0) return;
    auto session = m_sessions.Find(uid);
    const std::string name = session ? session->Name() : uid;
    // Past its camera's share of attention an event is only listed.
    const std::string key = KtClient::CanonicalUid(uid);
    // The gate is kept per canonical UID and measured by the steady clock. Ready only checks it;
    // the share is taken further down, once the event is known to be new.
    const bool shown = m_eventGate.Ready(key, m_steadyClock.elapsed());
    dbfile::tagStoredEvent event;
    event.uid = uid;
    event.timeMs = int64_t(notice.timeMs);
    event.kind = int(notice.kind);
    event.recorded = notice.recorded != 0;
    // The picture goes beside the day's snapshots, named by the camera and the moment.
    if (shown && !notice.jpeg.empty()) {
        // The path uses local time, with the millisecond field taken from the remainder. For
        // example, a time ending in 123 ms gives the suffix _123.jpg.
        const time_t at = time_t(notice.timeMs / 1000);
        struct tm local {};
        ::localtime_r(&at, &local);
        event.picture = RbUtility::FormatString(
            "%s%04d-%02d-%02d/events/%s_%04d-%02d-%02d_%02d-%02d-%02d_%03d.jpg",
            KtClient::GetDataDir().c_str(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
            SafeFileName(name).c_str(), local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
            local.tm_min, local.tm_sec, int(notice.timeMs % 1000));
    }
    // A notice told again (a camera repeats what it is not sure arrived) is
    // kept and shown once; its picture is not written over the first one's.
    if (m_devices.IsOpen() && m_devices.AddEvent(event) == 0) return;
    // Taken only after the duplicate check, so a repeated notice does not use up the camera's
    // share. When the store is not open, the event is treated as new.
    if (shown) m_eventGate.Take(key);
    QString picture;
    if (!event.picture.empty()) {
        // Creates the day's events folder if it does not exist yet.
        QDir().mkpath(QFileInfo(Q(event.picture)).path());
        QFile file(Q(event.picture));
        // The path goes to the notification only when the whole picture was written; otherwise the
        // notice is shown without one.
        if (file.open(QIODevice::WriteOnly) &&
            file.write(reinterpret_cast<const char*>(notice.jpeg.data()), qint64(notice.jpeg.size())) ==
                qint64(notice.jpeg.size()))
            picture = Q(event.picture);
    }
    // The list is reloaded even for events that are not shown.
    if (m_eventList) m_eventList->Reload();
    if (!shown) return;
    QString body = QDateTime::fromMSecsSinceEpoch(qint64(notice.timeMs)).toString("yyyy-MM-dd HH:mm:ss") +
                   "  " + Q(m_texts.Other(kOtherEventMotion));
    if (notice.recorded) body += " (" + Q(m_texts.Other(kOtherEventRecorded)) + ")";
    m_notifier->Notify(uid, Q(name), body, picture);
}

void TOvKtMainForm::ShowCamera(const std::string& uid) {
    // Does nothing for a UID that has no node in the tree.
    QTreeWidgetItem* node = FindDeviceNode(uid);
    if (!node) return;
    tvDevice->setCurrentItem(node);
    // PaneForLink returns nullptr both when the camera already plays and when no pane could be
    // used. The loop below handles the playing case by selecting its pane.
    if (TDisWindow* pane = PaneForLink(KtClient::CanonicalUid(uid))) {
        OpenInPane(pane, kMainStream);
        m_mgr.SelectPane(pane);
        return;
    }
    // Playing already: its pane is selected.
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        // Every pane is checked, so a camera playing in more than one pane leaves the last of them
        // selected.
        auto* channel = static_cast<CChannelP2p*>(m_mgr.GetPane(i)->Channel());
        if (channel && channel->IsOpen() && channel->Uid() == KtClient::CanonicalUid(uid))
            m_mgr.SelectPane(m_mgr.GetPane(i));
    }
}

// A camera opened from a link goes where it shows without taking another
// camera's place: its own pane when it plays already, else the selected pane
// when it is empty, the next empty pane of the page, a larger layout with a
// free pane, and only when all 16 play, the selected pane if the user agrees.
TDisWindow* TOvKtMainForm::PaneForLink(const std::string& uid) {
    // A pane counts as busy when it holds a channel that is open.
    auto busy = [](TDisWindow* pane) { return pane->Channel() && pane->Channel()->IsOpen(); };
    for (int i = 0; i < m_mgr.PaneCount(); ++i) {
        TDisWindow* pane = m_mgr.GetPane(i);
        auto* channel = static_cast<CChannelP2p*>(pane->Channel());
        // Returning nullptr here leaves the selection of the playing pane to ShowCamera.
        if (channel && channel->IsOpen() && channel->Uid() == uid) return nullptr;
    }
    TDisWindow* current = m_mgr.GetCurPane();
    if (current && !busy(current)) return current;
    const int first = m_mgr.FirstPane(), perPage = m_mgr.PanesPerPage();
    for (int i = first; i < first + perPage && i < m_mgr.PaneCount(); ++i) {
        if (!busy(m_mgr.GetPane(i))) return m_mgr.GetPane(i);
    }
    // The layout grows only when the current page shows fewer panes than exist. It becomes
    // grid×grid panes, the square that GetGridSize gives for one more pane than the page has now.
    if (perPage < m_mgr.PaneCount()) {
        const int grid = GetGridSize(perPage + 1);
        m_mgr.SetPaneCount(grid * grid, 0);
        for (int i = 0; i < m_mgr.PaneCount(); ++i) {
            if (!busy(m_mgr.GetPane(i))) return m_mgr.GetPane(i);
        }
    }
    const bool replace = QMessageBox::question(this, QString(), MsgText(kMsgReplacePane),
                                               QMessageBox::Yes | QMessageBox::No) == QMessageBox::Yes;
    // The current pane is read again, because the layout may have changed above.
    return replace ? m_mgr.GetCurPane() : nullptr;
}

// Forwards the state to any open configuration or download dialog for this camera, updates the
// icon, and marks the tree as changed.
void TOvKtMainForm::OnDevState(const std::string& uid, int online) {
    if (m_config && SameUid(m_config->Uid(), uid)) m_config->OnDeviceState(online != 0);
    if (m_download && SameUid(m_download->Uid(), uid)) m_download->OnDeviceState(online != 0);
    if (QTreeWidgetItem* node = FindDeviceNode(uid)) {
        SetImage(node, online ? kImageOnline : kImageOffline);
        m_treeChanged = true;
        if (node == tvDevice->currentItem()) UpdateTreeHint(node);
    }
    auto it = m_channels.find(uid);
    CChannelP2p* channel = it != m_channels.end() ? it->second.get() : nullptr;
    // A camera that went away ends its recording (the file is finalised) and
    // records again, in a new file, when it returns; the pane says so meanwhile.
    if (!online && channel && channel->Recording()) {
        StopRecording(*channel);
        channel->SetResumeRecording(true);
    }
    // Reopening and resuming happen only while the window is visible. A camera that comes back
    // while the window is hidden keeps its resume flag for a later report.
    if (online && isVisible()) {
        if (channel && channel->IsOpen()) channel->Session().Reopen();
        // The resume flag is cleared before the start is tried, so a failed start is reported once
        // and not retried on every report.
        if (channel && channel->IsOpen() && channel->ResumeRecording()) {
            channel->SetResumeRecording(false);
            std::string path, error;
            if (channel->StartRecording(path, error)) {
                if (channel->Window()) channel->Window()->ShowRecording(true);
            } else {
                RecordFailed(Q(error));
            }
        }
        // The PTZ panel of the current pane is refreshed, since the camera's controls may have
        // become available again.
        if (TDisWindow* pane = m_mgr.GetCurPane()) UpdatePtzPanel(pane);
    }
}

// Any status other than offline gives the error icon. Channels and recordings are left as they
// are.
void TOvKtMainForm::OnDevError(const std::string& uid, int status) {
    if (m_config && SameUid(m_config->Uid(), uid)) m_config->OnDeviceState(false);
    if (m_download && SameUid(m_download->Uid(), uid)) m_download->OnDeviceState(false);
    if (QTreeWidgetItem* node = FindDeviceNode(uid)) {
        SetImage(node, status != kStatusOffline ? kImageError : kImageOffline);
        m_treeChanged = true;
    }
}

void TOvKtMainForm::OnDevKey(const std::string& uid, const std::vector<uint8_t>& fingerprint) {
    // The fingerprint is stored for later comparison; ForgetKey in the edit and add paths clears
    // it.
    m_sessions.SaveKey(uid, fingerprint);
}

namespace {

// The "Other" text of an offline camera's last status.
int StatusText(int status) {
    // Any status not listed here falls back to the connecting text.
    switch (status) {
        case kStatusTooManyClients: return kOtherTooManyClients;
        case kStatusOffline: return kOtherOffline;
        case kStatusLoginRefused: return kOtherLoginFailed;
        case kStatusUnknownDevice: return kOtherUnknownDevice;
        default: return kOtherConnecting;
    }
}

}  // namespace

// Sets a single tooltip on the whole tree for the given item. A group shows its name. A camera
// shows its UID, then either its online state, mode and address, or the text for its last status.
// A camera with no session shows only its UID.
void TOvKtMainForm::UpdateTreeHint(QTreeWidgetItem* item) {
    if (!item) return;
    if (!IsDevice(item)) {
        tvDevice->setToolTip(item->text(0));
        return;
    }
    const std::string uid = UidOf(item);
    QStringList lines{Q(uid)};
    if (auto session = m_sessions.Find(uid)) {
        if (session->Online()) {
            lines << Q(m_texts.Other(kOtherOnline));
            tagIOTCSessionInfo info{};
            if (session->SessionInfo(info)) {
                lines << SessionModeName(info.Mode);
                const QString remote = QString::fromUtf8(info.RemoteIP).trimmed();
                // In mode 1 the line shows the WAN address and the remote address joined by "=>";
                // other modes show only the remote address.
                lines << (info.Mode == 1 ? QString::fromUtf8(info.WanIP).trimmed() + "=>" + remote : remote);
            }
        } else {
            lines << Q(m_texts.Other(StatusText(session->Status())));
        }
    }
    tvDevice->setToolTip(lines.join("\n"));
}
