// The device and group dialogs: collect and check text; the main window
// stores what they return.
#pragma once

#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include <functional>
#include <string>
#include <vector>

// Lets through printable ASCII and the editing keys (copy, backspace, paste,
// undo ...); anything else, such as Chinese characters, is dropped, whether typed
// or committed by an input method.
class CAsciiEdit : public QLineEdit {
public:
    explicit CAsciiEdit(QWidget* parent) : QLineEdit(parent) {}
    static bool Accepts(const QString& text);

protected:
    void keyPressEvent(QKeyEvent* e) override;
    void inputMethodEvent(QInputMethodEvent* e) override;
};

class TAddDev : public QDialog {
public:
    explicit TAddDev(QWidget* parent);
    QLineEdit* edtID;
    QLineEdit* edtDesc;
    CAsciiEdit* edtUser;
    CAsciiEdit* edtPass;
    QPushButton* btnOk;
    QPushButton* btnCancel;
    // The first empty one of ID, user and password (or null when none is), as the focus goes;
    // an RTSP address needs no user or password (it may carry them, or the camera asks for none).
    QLineEdit* Validate();
    // Warning shown when a field is empty; tests replace it.
    std::function<void(const QString&)> Warn;

private:
    void btnOkClick();
    std::vector<std::string> m_msgs;
};

class TAddGroup : public QDialog {
public:
    explicit TAddGroup(QWidget* parent);
    QLineEdit* edtName;
    QPushButton* btnOk;
    QPushButton* btnCancel;
};
