// The media download dialog against the camera program: a downloaded
// recording is also saved as MP4 when asked (video copied, every frame kept)
// and the dialog offers it for playing.
#include <QApplication>
#include <cstdio>
#include <filesystem>

#include "KtClient/rec/MediaReader.h"
#include "KtClient/ui/MediaDownload.h"
#include "LinkFixture.h"
#include "camera/KtCamFixture.h"
#include "common/QtPump.h"
#include "common/Shell.h"
#include "common/TestDir.h"

namespace fs = std::filesystem;
using namespace linktest;
using namespace std::chrono_literals;

namespace {

using testutil::Shell;

// Queues each link reply onto the dialog's event loop with its own copy of the bytes, dropped by
// Qt if the dialog is gone; the fixture detaches it before the dialog is destroyed.
class Router : public CBOnCfgMsg {
public:
    explicit Router(TMediaDownload* dialog) : m_dialog(dialog) {}
    void OnCfgMsg(const std::string&, int type, const uint8_t* data, int length) override {
        std::vector<uint8_t> bytes(data, data + length);
        QMetaObject::invokeMethod(
            m_dialog, [d = m_dialog, type, bytes] { d->OnDevMsg(type, bytes.data(), int(bytes.size())); },
            Qt::QueuedConnection);
    }

private:
    TMediaDownload* m_dialog;
};

}  // namespace

TEST(DownloadPlay, ADownloadedRecordingIsSavedAsMp4TooAndOfferedForPlaying) {
    TestDir dir;
    // HOME is set to the test directory before the camera, link or dialog is made.
    setenv("HOME", dir.Path().c_str(), 1);
    camtest::CKtCam cam(dir.Path() + "/cam");
    ASSERT_TRUE(cam.Start());
    CTutkNet net;
    net.setTimings(FastTimings());
    ASSERT_TRUE(net.init(LoopbackSettings(cam.lanPort)));
    net.addDevice(cam.uid, "admin", "secret");
    ASSERT_TRUE(WaitFor([&] {
        auto node = net.findDevice(cam.uid);
        return node && node->online();
    }));
    auto dialog = std::make_unique<TMediaDownload>(nullptr, cam.uid, net);
    Router router(dialog.get());
    net.setCfgSink(&router);
    const std::string folder = dir.Path() + "/down";
    std::vector<std::string> infos, errors;
    QString played;
    dialog->ChooseFolder = [&](const QString&) { return QString::fromStdString(folder); };
    dialog->ShowError = [&](const QString& t) { errors.push_back(t.toStdString()); };
    dialog->ShowInfo = [&](const QString& t) { infos.push_back(t.toStdString()); };
    dialog->AskStop = [](const QString&) { return true; };
    dialog->OpenFolder = [](const QString&) {};
    // Play is captured instead of launched, so the test can compare the path offered.
    dialog->PlayFile = [&](const QString& path) { played = path; };
    dialog->show();

    TMediaDownload& d = *dialog;
    ASSERT_TRUE(testutil::Pump([&] { return d.cbbDate->count() > 0 && !d.Busy(); }, 20s));
    // The full-day window lists every recording on the first date.
    d.edtBeg->setTime(QTime(0, 0));
    d.edtEnd->setTime(QTime(23, 59, 59));
    d.btnSearch->click();
    ASSERT_TRUE(testutil::Pump([&] { return !d.Busy() && d.lvFile->topLevelItemCount() > 0; }, 20s));
    // Play stays off until a file has been downloaded in this dialog.
    EXPECT_FALSE(d.btnPlay->isEnabled()) << "nothing downloaded yet";
    d.lvFile->topLevelItem(0)->setCheckState(0, Qt::Checked);
    const std::string name = d.lvFile->topLevelItem(0)->text(1).toStdString();
    d.chkMp4->setChecked(true);
    d.btnDownload->click();
    ASSERT_TRUE(testutil::Pump([&] { return !infos.empty() || !errors.empty(); }, 60s));
    EXPECT_TRUE(errors.empty()) << (errors.empty() ? "" : errors[0]);

    const std::string raw = folder + "/" + name;
    // The MP4 path swaps the last extension: <folder>/x.h264 becomes <folder>/x.mp4.
    const std::string mp4 = raw.substr(0, raw.rfind('.')) + ".mp4";
    ASSERT_TRUE(fs::exists(raw));
    ASSERT_TRUE(fs::exists(mp4));
    // ffprobe decodes the video stream and counts its frames; the single line h264,25 means the
    // stream kept its H.264 coding and all 25 frames arrived.
    EXPECT_EQ(Shell("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                    "stream=codec_name,nb_read_frames "
                    "-of csv=p=0 '" +
                    mp4 + "'"),
              "h264,25\n")
        << "the camera's 25 frames, copied";
    CMediaReader reader;
    std::string error;
    ASSERT_TRUE(reader.Open(mp4, error)) << error;
    // 25 frames at 40 ms each give 1000 ms.
    EXPECT_EQ(reader.DurationMs(), 1000) << "a frame every 40 ms as in the camera's file";

    ASSERT_TRUE(d.btnPlay->isEnabled());
    d.btnPlay->click();
    EXPECT_EQ(played.toStdString(), mp4);
    // Replies stop being routed before the dialog goes, and the link is shut down only after the
    // dialog is destroyed.
    net.setCfgSink(nullptr);
    dialog->ForceClose();
    dialog.reset();
    net.uninit();
}

int main(int argc, char** argv) {
    // Windows are made off screen when no X display is set.
    if (!std::getenv("DISPLAY")) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
