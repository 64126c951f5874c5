// Device and group dialogs.
#include "KtClient/ui/DeviceDialogs.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QMessageBox>

#include "KtClient/core/AppEnv.h"
#include "KtClient/core/LangText.h"

// True only when every character lies in 0x20..0x7E, space through tilde; an empty string passes
// because the loop never runs, and a single "é" (0xE9) fails.
bool CAsciiEdit::Accepts(const QString& text) {
    for (QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() > 0x7E) return false;
    }
    return true;
}

void CAsciiEdit::keyPressEvent(QKeyEvent* e) {
    const QString text = e->text();
    // Keys with no text (arrows, Home) or whose text starts with a control character (backspace,
    // Ctrl+C, Ctrl+V) go on to the base class for editing; printable text holding any non-ASCII
    // character is swallowed here and never reaches the line edit.
    if (!text.isEmpty() && text[0].unicode() >= 0x20 && !Accepts(text)) return;  // discard the key
    QLineEdit::keyPressEvent(e);
}

void CAsciiEdit::inputMethodEvent(QInputMethodEvent* e) {
    // An input method's committed text goes in only as far as it is printable ASCII; a
    // composition in progress is not shown, as it could not be committed anyway.
    QString kept;
    for (QChar c : e->commitString()) {
        if (Accepts(QString(c))) kept += c;
    }
    // A fresh event carries only the kept characters and no preedit string or attributes, which is
    // why a composition never appears; the original event is then marked handled so it goes no
    // further.
    QInputMethodEvent filtered;
    filtered.setCommitString(kept);
    QLineEdit::inputMethodEvent(&filtered);
    e->accept();
}

namespace {
// Texts: shorthand for the localized control caption at index i.
std::string Texts(const CFormTexts& t, int i) {
    return t.Control(i);
}
}  // namespace

// Builds the form with default captions, then overrides them from the "AddDev" section of
// client.xml when that section has controls: index 0 is the title, 1 to 4 the four labels, 5 and 6
// the OK and Cancel buttons.
TAddDev::TAddDev(QWidget* parent) : QDialog(parent) {
    setObjectName("AddDev");
    setWindowTitle(QString::fromUtf8("设备信息"));
    setFixedSize(385, 268);
    auto* grid = new QGridLayout(this);
    auto label = [&](const char* name, const char* text, int row) {
        auto* l = new QLabel(QString::fromUtf8(text), this);
        l->setObjectName(name);
        grid->addWidget(l, row, 0);
        return l;
    };
    QLabel* RzLabel2 = label("RzLabel2", "设备ID:", 0);
    edtID = new QLineEdit(this);
    edtID->setObjectName("edtID");
    // A UID takes up to 32 characters; an RTSP camera's address ("rtsp://...") is taken whole.
    edtID->setMaxLength(1024);
    // textEdited fires only for user edits, so the setText below does not re-enter this handler; a
    // 40-character non-RTSP paste becomes its first 32 characters, while text starting with "rtsp"
    // (any case, after trimming) keeps up to 1024.
    connect(edtID, &QLineEdit::textEdited, this, [this](const QString& text) {
        if (text.size() > 32 && !text.trimmed().startsWith("rtsp", Qt::CaseInsensitive))
            edtID->setText(text.left(32));
    });
    grid->addWidget(edtID, 0, 1);
    QLabel* RzLabel3 = label("RzLabel3", "描述:", 1);
    edtDesc = new QLineEdit(this);
    edtDesc->setObjectName("edtDesc");
    edtDesc->setMaxLength(32);
    grid->addWidget(edtDesc, 1, 1);
    QLabel* lbl1 = label("lbl1", "用户名:", 2);
    edtUser = new CAsciiEdit(this);
    edtUser->setObjectName("edtUser");
    edtUser->setMaxLength(32);
    grid->addWidget(edtUser, 2, 1);
    QLabel* RzLabel1 = label("RzLabel1", "密码:", 3);
    edtPass = new CAsciiEdit(this);
    edtPass->setObjectName("edtPass");
    edtPass->setMaxLength(32);
    edtPass->setEchoMode(QLineEdit::Password);  // a secret is never shown as typed
    grid->addWidget(edtPass, 3, 1);
    auto* show = new QCheckBox(this);
    show->setObjectName("chkShowPass");
    show->setToolTip("Show password");
    connect(show, &QCheckBox::toggled, this,
            [this](bool on) { edtPass->setEchoMode(on ? QLineEdit::Normal : QLineEdit::Password); });
    grid->addWidget(show, 3, 2);
    btnOk = new QPushButton(QString::fromUtf8("确定"), this);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QString::fromUtf8("取消"), this);
    btnCancel->setObjectName("btnCancel");
    grid->addWidget(btnOk, 4, 1);
    grid->addWidget(btnCancel, 4, 2);
    connect(btnOk, &QPushButton::clicked, this, [this] { btnOkClick(); });
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);

    // User and password start filled with the application defaults, so Validate passes unless the
    // user clears them.
    edtUser->setText(QString::fromStdString(KtClient::DefaultUser()));
    edtPass->setText(QString::fromStdString(KtClient::DefaultPassword()));
    CFormTexts texts;
    texts.Load(KtClient::GetLangDir() + "client.xml", "AddDev", false);
    if (!texts.Controls().empty()) {
        setWindowTitle(QString::fromStdString(Texts(texts, 0)));
        RzLabel2->setText(QString::fromStdString(Texts(texts, 1)));
        RzLabel3->setText(QString::fromStdString(Texts(texts, 2)));
        lbl1->setText(QString::fromStdString(Texts(texts, 3)));
        RzLabel1->setText(QString::fromStdString(Texts(texts, 4)));
        btnOk->setText(QString::fromStdString(Texts(texts, 5)));
        btnCancel->setText(QString::fromStdString(Texts(texts, 6)));
    }
    // The section's other strings are the dialog's messages; without them a single default keeps
    // index 0, used by btnOkClick, present.
    m_msgs = texts.Others();
    if (m_msgs.empty()) m_msgs = {"输入不能为空"};
    // Default warning: a box with an empty caption; tests assign their own.
    Warn = [this](const QString& text) { QMessageBox::warning(this, QString(), text); };
}

QLineEdit* TAddDev::Validate() {
    QLineEdit* empty = nullptr;
    // An RTSP address may carry its login, and some cameras ask for none.
    if (edtID->text().trimmed().startsWith("rtsp", Qt::CaseInsensitive)) {
        if (!edtID->text().trimmed().contains("://")) {
            edtID->setFocus();
            return edtID;
        }
        return nullptr;
    }
    // Every empty field takes the focus in turn, so the field returned and focused is the last
    // empty one of ID, user and password; a text of only spaces counts as empty.
    for (QLineEdit* edit : {edtID, static_cast<QLineEdit*>(edtUser), static_cast<QLineEdit*>(edtPass)}) {
        if (edit->text().trimmed().isEmpty()) {
            edit->setFocus();
            empty = edit;
        }
    }
    return empty;
}

void TAddDev::btnOkClick() {
    // Only a fully valid form closes the dialog; otherwise the warning shows and the dialog stays
    // open for correction.
    if (!Validate()) {
        accept();
        return;
    }
    Warn(QString::fromStdString(CFormTexts::At(m_msgs, 0)));
}

TAddGroup::TAddGroup(QWidget* parent) : QDialog(parent) {
    setObjectName("AddGroup");
    setWindowTitle(QString::fromUtf8("分组"));
    setFixedSize(386, 162);
    auto* grid = new QGridLayout(this);
    auto* Label1 = new QLabel(QString::fromUtf8("组名"), this);
    Label1->setObjectName("Label1");
    edtName = new QLineEdit(this);
    edtName->setObjectName("edtName");
    edtName->setMaxLength(32);
    btnOk = new QPushButton(QString::fromUtf8("确定"), this);
    btnOk->setObjectName("btnOk");
    btnOk->setDefault(true);
    btnCancel = new QPushButton(QString::fromUtf8("取消"), this);
    btnCancel->setObjectName("btnCancel");
    grid->addWidget(Label1, 0, 0);
    grid->addWidget(edtName, 0, 1, 1, 2);
    grid->addWidget(btnOk, 1, 1);
    grid->addWidget(btnCancel, 1, 2);
    // The group dialog accepts without any check, so an empty name comes back to the caller.
    connect(btnOk, &QPushButton::clicked, this, &QDialog::accept);
    connect(btnCancel, &QPushButton::clicked, this, &QDialog::reject);
    CFormTexts texts;
    texts.Load(KtClient::GetLangDir() + "client.xml", "AddGroup", false);
    // Localized captions by index: 0 title, 1 label, 2 OK, 3 Cancel.
    if (!texts.Controls().empty()) {
        setWindowTitle(QString::fromStdString(texts.Control(0)));
        Label1->setText(QString::fromStdString(texts.Control(1)));
        btnOk->setText(QString::fromStdString(texts.Control(2)));
        btnCancel->setText(QString::fromStdString(texts.Control(3)));
    }
}
