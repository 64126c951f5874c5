// The picture viewer: shows the snapshot a pane has just taken, zooms it in
// steps of two between 1/8 and 8 times its natural size, scrolls it by grabbing
// and dragging, saves it under another name and deletes it. Created once with
// the main window, localised when that window is first shown, and opened
// modally by a pane's snapshot button through ShowFile(4, path).
#pragma once

#include <QComboBox>
#include <QDialog>
#include <QFileDialog>
#include <QLabel>
#include <QPixmap>
#include <QPushButton>
#include <QScrollArea>
#include <QStatusBar>
#include <QTableWidget>

#include <functional>
#include <string>
#include <vector>

// The image control: draws its picture stretched to its own size. Only the
// exposed part is scaled, so an 8-fold zoom of a large snapshot costs no
// full-size scaled copy.
class CPicImage : public QWidget {
public:
    explicit CPicImage(QWidget* parent = nullptr) : QWidget(parent) {}
    void SetPicture(const QPixmap& picture);
    void Clear() { SetPicture(QPixmap()); }
    const QPixmap& Picture() const { return m_picture; }

protected:
    void paintEvent(QPaintEvent* e) override;

private:
    QPixmap m_picture;
};

class TPicSee : public QDialog {
public:
    explicit TPicSee(QWidget* parent);

    // mode 4 (the only one used): single-file mode, one row for path, which is loaded.
    void ShowFile(int mode, const QString& path);
    // Folder mode: the snapshots and recordings of the data folder, chosen by
    // type (pictures, recordings, all) and day. Mode 4 is unchanged by it.
    void ShowFolder(const QString& dataDir);
    // Fills the list from the folder for the chosen type and day.
    void FillFolderList();
    // A recording chosen in the list (double click): played elsewhere.
    std::function<void(const QString& path)> PlayRecording;
    // Texts of the "/AppRoot/SeePic" section of the given client.xml.
    void LoadTexts(const std::string& xmlPath);
    // Text at index of the loaded list, or "language index[<index>]".
    std::string Text(int index) const;

    void lvFileSelectItem();
    // tag 1 doubles, -1 halves, 0 restores the natural size.
    void btnZoomInClick(int tag);
    void btnSaveClick();
    void btnDeleteClick();
    // The image's position in the scroll box: centred where it is smaller than
    // the client area, otherwise following the scroll position.
    void CenterImage();

    int PicWidth() const { return m_picWidth; }
    int PicHeight() const { return m_picHeight; }
    QString StatusText(int panel) const { return m_status[panel]->text(); }
    // Full path of a row (its first sub-item).
    QString RowPath(int row) const;

    // The delete question (true for Yes); tests answer it.
    std::function<bool(const QString& question)> AskDelete;
    // The file to save as, empty on cancel; suggested is the file's own name and
    // ext its extension without the dot. By default it runs dlgSave; tests replace it.
    std::function<QString(const QString& suggested, const QString& ext)> AskSaveName;

    QWidget* pnl1;
    QScrollArea* scrlbx1;
    CPicImage* imgPic;
    QStatusBar* statInfo;
    QWidget* pnl4;
    QPushButton* btnZoomIn;
    QPushButton* btnOrigin;
    QPushButton* btnZoomOut;
    QWidget* pnl2;
    QWidget* pnl3;
    QLabel* Label1;
    QLabel* Label2;
    QLabel* Label3;
    QComboBox* cbbType;
    QComboBox* cbbDate;
    QComboBox* cbbChannel;
    QTableWidget* lvFile;
    QWidget* Panel1;
    QPushButton* btnDelete;
    QPushButton* btnSave;
    QPushButton* btnExit;
    QFileDialog* dlgSave;

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;

private:
    void pnl1Resize() { CenterImage(); }
    void pnl4Resize();
    // Row of the selected file that has a path, or -1.
    int SelectedRow() const;

    QString m_dataDir;     // folder mode's data folder; empty in single-file mode
    int m_picWidth = 352;  // natural size of the picture, in pixels
    int m_picHeight = 288;
    bool m_drag = false;
    QPoint m_dragFrom;  // image coordinates of the press that began the drag
    std::vector<std::string> m_texts;
    QLabel* m_status[2];
};
