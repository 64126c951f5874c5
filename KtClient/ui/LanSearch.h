// The LAN search dialog: finds cameras on the local network, marks those the
// device store already holds and lets the user pick new ones with one login.
// It stores nothing; the main window reads the checked UIDs and the login
// after an accepted exec().
#pragma once

#include <QDialog>
#include <QLabel>
#include <QPushButton>
#include <QTreeWidget>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "KtClient/link/MyNetFunc.h"
#include "KtClient/ui/DeviceDialogs.h"

class TLanSearch : public QDialog {
public:
    // localAddrs: the addresses to search from; empty means every local IPv4
    // address (GetLocalAddresses). settings: broadcast address and ports.
    TLanSearch(QWidget* parent, const tagLanSearchSettings& settings = tagLanSearchSettings(),
               std::vector<std::string> localAddrs = {});
    ~TLanSearch() override;

    QTreeWidget* lvDev;
    QPushButton* btnSelAll;
    QPushButton* btnNoSel;
    QPushButton* btnRefresh;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    CAsciiEdit* edtUser;
    CAsciiEdit* edtPass;
    QLabel* Panel1;

    // The result after exec() == Accepted: UIDs of the checked rows not yet in
    // the store, in list order, and the trimmed login.
    std::vector<std::string> CheckedNewUids() const;
    // The checked ONVIF cameras (rows after ours, never checked by "all").
    std::vector<tagOnvifDevice> CheckedOnvif() const;
    std::string User() const;
    std::string Password() const;

    // True when the row's camera is already in the device store.
    static bool IsAdded(const QTreeWidgetItem* row);
    // Runs a search now; returns when it ended (the window keeps responding).
    void btnRefreshClick();
    bool Searching() const { return m_searching; }

    // Warning boxes (empty caption); tests replace it.
    std::function<void(const QString&)> Warn;

protected:
    void showEvent(QShowEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    bool event(QEvent* e) override;

private:
    void btnSelAllClick(bool check);
    void btnOkClick();
    void FillList();
    QString Other(int index) const;

    tagLanSearchSettings m_settings;
    std::vector<std::string> m_localAddrs;
    CLanSearchResult m_result;  // filled by the search threads under its lock
    std::thread m_search;       // owner of the running search; joined before the map is read
    bool m_searching = false;
    std::vector<std::string> m_others;
};
