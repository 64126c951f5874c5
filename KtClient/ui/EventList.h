// The events cameras told of, as the store keeps them: for one camera or for
// every camera, newest first, each with its picture, time and camera. The
// list follows new events while it is open; a double click asks for the
// camera's recordings of that moment.
//
// Threads: the interface thread only.
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QTreeWidget>

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

class CDeviceList;

struct tagEventListTexts {
    QString title, allCameras, time, camera, event, motion, recorded;
};

class TEventList : public QDialog {
public:
    // How many events the list shows at most.
    static constexpr int kShown = 500;

    TEventList(QWidget* parent, CDeviceList& devices, const tagEventListTexts& texts);

    // The cameras the filter offers (UID and name, in the tree's order).
    void SetCameras(const std::vector<std::pair<std::string, std::string>>& cameras);
    // Shows one camera's events (empty: every camera's) and reads them again.
    void ShowCamera(const std::string& uid);
    // Reads the store again (a new event came).
    void Reload();
    // The camera shown ("" for every camera).
    std::string Camera() const;

    // The user asked for the recordings of an event: its camera and time (ms since the epoch).
    std::function<void(const std::string& uid, int64_t timeMs)> OpenMoment;

    QComboBox* cbbCamera;
    QTreeWidget* lvEvents;
    QLabel* lblCount;

private:
    void Activated(QTreeWidgetItem* item);

    CDeviceList& m_devices;
    tagEventListTexts m_texts;
    std::vector<std::pair<std::string, std::string>> m_cameras;
};
