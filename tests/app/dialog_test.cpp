// klm-updater's dialog on the simulated default bus: the real buttons, the
// pane, the progress bar, through a whole update.
#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QtTest>

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/messages.h"
#include "app/qt/main_dialog.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "klm_version.h"
#include "tests/app/fakes.h"
#include "firmware_image/firmware_image.h"

namespace {

using apptest::GatedClock;

// Converts a catalogue text to a QString and turns CRLF into LF, so that texts with Windows line
// ends compare equal to what the pane's toPlainText returns.
QString Text(std::u16string_view text) {
    QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}


// Answers the confirmation that the close box asks during an update, once it
// is shown; *asked tells whether it was.
void AnswerConfirmation(QMessageBox::StandardButton answer, bool* asked) {
    // A zero-time single shot runs only when an event loop next turns, which here is the modal
    // loop that close() opens. So this must be armed before close() is called. Any other modal
    // widget, or none, is left alone and *asked stays false.
    QTimer::singleShot(0, [answer, asked] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || box->objectName() != QStringLiteral("confirm-cancel")) return;
        *asked = true;
        box->button(answer)->click();
    });
}

}  // namespace

// Qt Test runs each private slot between init and cleanup. Every test starts with a freshly
// installed emulated backend and a new CamlibCameras. Some tests replace that backend with their
// own.
class DialogTest : public QObject {
    Q_OBJECT

private:
    // Holds the backend installed by init so that it outlives the test's dialog.
    std::shared_ptr<emu::EmuBackend> emu_;
    std::unique_ptr<app::CamlibCameras> cameras_;
    // The new firmware image that every dialog in these tests writes on update.
    std::vector<std::uint8_t> image_ = klm::firmware::NewImage();

    // Looks a control up by its object name, the numeric id the dialog gives it. qFatal ends the
    // whole run when the control is missing, so callers never get null.
    template <class T>
    static T* Control(QDialog& d, const char* id) {
        T* w = d.findChild<T*>(QString::fromLatin1(id));
        if (!w) qFatal("no control %s", id);
        return w;
    }

private slots:
    // The backend is installed before CamlibCameras is built, so the cameras object is created
    // while a platform backend is in place.
    void init() {
        emu_ = emu::EmuBackend::Make();
        platform::InstallBackend(emu_);
        cameras_ = std::make_unique<app::CamlibCameras>();
    }
    // The cameras are destroyed while the backend is still installed. Only then is the backend
    // removed, including one that a test installed over init's.
    void cleanup() {
        cameras_.reset();
        platform::InstallBackend(nullptr);
    }

    void startsWithTheTemplate() {
        app::MainDialog dialog(*cameras_, image_);
        dialog.show();
        QCoreApplication::processEvents();

        // The title is the Japanese catalogue title followed by the build's version string.
        QCOMPARE(dialog.windowTitle(), QStringLiteral("KLM-TR4410Cファームウェア更新ツール Ver.") + QStringLiteral(KLM_VERSION));
        auto* pane = Control<QTextEdit>(dialog, "1006");
        QCOMPARE(pane->toPlainText(), Text(app::kSearchGuide));
        QVERIFY(pane->isReadOnly());
        QCOMPARE(pane->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(pane->document()->defaultFont().pointSize(), 12);
        QVERIFY(Control<QPushButton>(dialog, "1002")->isEnabled());
        QVERIFY(!Control<QPushButton>(dialog, "1003")->isEnabled());
        QCOMPARE(Control<QPushButton>(dialog, "1003")->text(), QStringLiteral("ファームウェア更新"));
        QCOMPARE(Control<QLabel>(dialog, "-1")->text(), QStringLiteral("メッセージ"));
        auto* bar = Control<QProgressBar>(dialog, "1001");
        // The bar runs from 0 to 100, as a percentage of the write.
        QCOMPARE(bar->minimum(), 0);
        QCOMPARE(bar->maximum(), 100);
        // The enlarged font is on the buttons, not on the pane.
        QVERIFY(QFontInfo(Control<QPushButton>(dialog, "1002")->font()).pixelSize() >
                QFontInfo(QApplication::font()).pixelSize());
        // 480 x 200 dialog units, wider than tall in the same proportion.
        const QRect du = app::MainDialog::DialogUnits(dialog.font(), 0, 0, 480, 200);
        // The dialog's size is 480 x 200 dialog units, converted with its own font.
        QCOMPARE(dialog.size(), du.size());
        // The buttons stand to the right of the pane.
        QVERIFY(Control<QPushButton>(dialog, "1002")->geometry().left() > pane->geometry().right());
    }

    void searchAndUpdateTheDefaultCamera() {
        app::MainDialog dialog(*cameras_, image_);
        dialog.show();
        QCoreApplication::processEvents();
        auto* pane = Control<QTextEdit>(dialog, "1006");
        auto* search = Control<QPushButton>(dialog, "1002");
        auto* update = Control<QPushButton>(dialog, "1003");
        auto* bar = Control<QProgressBar>(dialog, "1001");

        // Clear (1007) empties the pane first, so after the search the pane holds exactly the
        // found text and no guide.
        QTest::mouseClick(Control<QPushButton>(dialog, "1007"), Qt::LeftButton);
        QTest::mouseClick(search, Qt::LeftButton);
        // QTRY_COMPARE keeps processing events until the search worker's report reaches the pane.
        QTRY_COMPARE(pane->toPlainText(), Text(app::kFound));
        QTRY_VERIFY(update->isEnabled());
        QVERIFY(search->isEnabled());

        QTest::mouseClick(update, Qt::LeftButton);
        // Each step appends its text. The whole download gets ten seconds.
        QTRY_COMPARE_WITH_TIMEOUT(pane->toPlainText(), Text(app::kFound) + Text(app::kUpdating) + Text(app::kSuccess),
                                  10000);
        QTRY_COMPARE_WITH_TIMEOUT(bar->value(), 100, 10000);
        QTRY_VERIFY(search->isEnabled());
        QVERIFY(!update->isEnabled());
        // The last line is in view.
        QCOMPARE(pane->verticalScrollBar()->value(), pane->verticalScrollBar()->maximum());

        // The camera restarts with the new firmware; search again.
        platform::Current().GetClock().SleepMicros(3'000'000);
        QTest::mouseClick(search, Qt::LeftButton);
        QTRY_VERIFY(pane->toPlainText().endsWith(Text(app::kUpToDate)));
        QCOMPARE(bar->value(), 0);
        QVERIFY(!update->isEnabled());

        // The distributor button (1004) appends the distributor text to the pane.
        QTest::mouseClick(Control<QPushButton>(dialog, "1004"), Qt::LeftButton);
        QTRY_VERIFY(pane->toPlainText().endsWith(Text(app::DistributorText())));
    }

    // A download that succeeds on a camera which then does not run the image,
    // and one cut by an unplug: the pane says so with the catalogue's text.
    void failuresAfterAndDuringTheWrite() {
        sim::CameraConfig inRom = sim::DefaultCamera();
        // With this signature the download still succeeds, but the camera stays in its boot ROM
        // afterwards, so the pane ends with the not-started message.
        inRom.chip.signature = std::array<std::uint8_t, 2>{0xA5, 0x59};  // its boot code never finds its mark
        sim::CameraConfig unplugged = sim::DefaultCamera();
        sim::Fault unplug;
        unplug.kind = sim::Fault::Kind::UnplugAtRequest;
        // The unplug at request 150 cuts the download partway, which the pane reports as cut off.
        unplug.request = 150;
        unplugged.faults.push_back(unplug);
        const std::pair<sim::CameraConfig, std::u16string_view> rows[] = {{inRom, app::kNotStarted2012},
                                                                          {unplugged, app::kCutOff3011}};
        for (const auto& [camera, message] : rows) {
            sim::Scenario scenario;
            scenario.cameras = {camera};
            // Each row replaces the backend that init installed; cleanup uninstalls whichever one
            // is current.
            platform::InstallBackend(emu::EmuBackend::Make(sim::MakeBus(scenario)));
            app::MainDialog dialog(*cameras_, image_);
            dialog.show();
            QCoreApplication::processEvents();
            auto* pane = Control<QTextEdit>(dialog, "1006");
            auto* search = Control<QPushButton>(dialog, "1002");
            auto* update = Control<QPushButton>(dialog, "1003");
            QTest::mouseClick(Control<QPushButton>(dialog, "1007"), Qt::LeftButton);
            QTest::mouseClick(search, Qt::LeftButton);
            QTRY_VERIFY(update->isEnabled());
            QTest::mouseClick(update, Qt::LeftButton);
            QTRY_COMPARE_WITH_TIMEOUT(pane->toPlainText(), Text(app::kFound) + Text(app::kUpdating) + Text(message),
                                      10000);
            QTRY_VERIFY(search->isEnabled());
            QVERIFY(!update->isEnabled());
        }
    }

    // A camera slow to answer the count: the press returns at once with both
    // buttons off, and the search's report and the program's follow-up
    // (afterSearch, on the GUI thread) come when the camera answers.
    void searchRunsOffTheGuiThread() {
        // A scripted bus with one target camera; its count request blocks in count until Open is
        // called.
        apptest::ScriptedBus bus;
        bus.cameras = {apptest::Camera(app::kVendorId, app::kProductId, app::kTargetRevision)};
        apptest::HeldRequest count;
        bus.onCount = [&] { count.Pass(); };
        std::vector<std::pair<app::SearchOutcome, bool>> after;  // the outcome; on the GUI thread
        app::MainDialog dialog(bus, image_);
        dialog.afterSearch = [&](app::SearchOutcome outcome) {
            after.emplace_back(outcome, QThread::currentThread() == dialog.thread());
        };
        dialog.show();
        QCoreApplication::processEvents();
        auto* pane = Control<QTextEdit>(dialog, "1006");
        auto* search = Control<QPushButton>(dialog, "1002");
        auto* update = Control<QPushButton>(dialog, "1003");

        const auto pressed = std::chrono::steady_clock::now();
        QTest::mouseClick(search, Qt::LeftButton);
        // The click must return well before the count is answered, so the search cannot be running
        // on the GUI thread.
        QVERIFY(std::chrono::steady_clock::now() - pressed < std::chrono::milliseconds(app::kUnwindWaitMs + 1500));
        // Waiting until the worker is inside the count ensures the checks below see the dialog
        // mid-search: both buttons off, no follow-up yet, pane unchanged.
        count.WaitArrived();
        QCoreApplication::processEvents();
        QVERIFY(!search->isEnabled());
        QVERIFY(!update->isEnabled());
        QVERIFY(after.empty());
        QCOMPARE(pane->toPlainText(), Text(app::kSearchGuide));

        // Releasing the count lets the search finish. afterSearch records its outcome and whether
        // it ran on the dialog's thread.
        count.Open();
        QTRY_COMPARE(after.size(), std::size_t{1});
        QCOMPARE(after[0].first, app::SearchOutcome::Found);
        QVERIFY(after[0].second);
        // The search's own report came first.
        QVERIFY(pane->toPlainText().endsWith(Text(app::kFound)));
        QTRY_VERIFY(update->isEnabled());
        QVERIFY(search->isEnabled());
    }

    void enterAndEscapeEndTheDialog() {
        {
            app::MainDialog dialog(*cameras_, image_);
            // The key is sent from inside exec's event loop. Enter on a focused Search button ends
            // the dialog with result 1 instead of searching, so the pane still shows the guide.
            QTimer::singleShot(0, &dialog, [&] {
                // Focus on a button: Enter still ends the dialog, it does not search.
                QTest::keyClick(Control<QPushButton>(dialog, "1002"), Qt::Key_Return);
            });
            QCOMPARE(dialog.exec(), 1);
            QCOMPARE(Control<QTextEdit>(dialog, "1006")->toPlainText(), Text(app::kSearchGuide));
        }
        {
            app::MainDialog dialog(*cameras_, image_);
            QTimer::singleShot(0, &dialog, [&] { QTest::keyClick(&dialog, Qt::Key_Escape); });
            // Escape ends the dialog with result 2.
            QCOMPARE(dialog.exec(), 2);
        }
    }

    void enterEscapeAndTheCloseBoxNeverAbandonAnUpdate() {
        // While held is set, the gated clock blocks the update's sleeps and sets waiting. This
        // freezes the update partway.
        auto clock = std::make_shared<GatedClock>();
        platform::InstallBackend(emu::EmuBackend::Make(std::shared_ptr<sim::Bus>(), clock));
        app::MainDialog dialog(*cameras_, image_);
        dialog.show();
        QCoreApplication::processEvents();
        auto* pane = Control<QTextEdit>(dialog, "1006");
        auto* search = Control<QPushButton>(dialog, "1002");
        auto* update = Control<QPushButton>(dialog, "1003");
        QTest::mouseClick(search, Qt::LeftButton);
        QTRY_VERIFY(update->isEnabled());

        clock->held = true;
        QTest::mouseClick(update, Qt::LeftButton);
        // Keys are sent only once the worker is blocked in the clock, so an update is surely
        // running.
        QTRY_VERIFY(clock->waiting.load());
        // Return on the dialog, Enter in the pane and Escape must all be ignored while the update
        // runs.
        QTest::keyClick(&dialog, Qt::Key_Return);
        QTest::keyClick(pane, Qt::Key_Enter);
        QTest::keyClick(&dialog, Qt::Key_Escape);
        bool asked = false;
        // Armed before close() so that the No answer is given inside the confirmation's modal
        // loop.
        AnswerConfirmation(QMessageBox::No, &asked);
        // Refusing the confirmation makes close() return false and leaves the update running.
        QVERIFY(!dialog.close());
        QVERIFY(asked);
        QVERIFY(dialog.isVisible());
        QVERIFY(dialog.GetUpdater().UpdateRunning());

        // Releasing the clock lets the held update finish normally.
        clock->held = false;
        QTRY_VERIFY_WITH_TIMEOUT(pane->toPlainText().endsWith(Text(app::kFound) + Text(app::kUpdating) + Text(app::kSuccess)),
                                 10000);
        QVERIFY(dialog.isVisible());
        // None of the keys pressed during the update set a result.
        QCOMPARE(dialog.result(), 0);

        // Once the update has ended, the keys and the close box act at once again.
        QTest::keyClick(&dialog, Qt::Key_Escape);
        QVERIFY(!dialog.isVisible());
        QCOMPARE(dialog.result(), app::MainDialog::kResultCancel);
    }

    void closeBoxConfirmedStopsTheUpdate() {
        auto clock = std::make_shared<GatedClock>();
        platform::InstallBackend(emu::EmuBackend::Make(std::shared_ptr<sim::Bus>(), clock));
        app::MainDialog dialog(*cameras_, image_);
        dialog.show();
        QCoreApplication::processEvents();
        auto* pane = Control<QTextEdit>(dialog, "1006");
        QTest::mouseClick(Control<QPushButton>(dialog, "1002"), Qt::LeftButton);
        QTRY_VERIFY(Control<QPushButton>(dialog, "1003")->isEnabled());
        clock->held = true;
        QTest::mouseClick(Control<QPushButton>(dialog, "1003"), Qt::LeftButton);
        QTRY_VERIFY(clock->waiting.load());

        bool asked = false;
        // Yes confirms the close. close() returns only after the download's cancellation has
        // returned, as UpdateRunning and the clock's waiting flag show.
        AnswerConfirmation(QMessageBox::Yes, &asked);
        QVERIFY(dialog.close());
        QVERIFY(asked);
        QCOMPARE(dialog.result(), app::MainDialog::kResultCancel);
        // Stopped through the download's cancellation, which has returned.
        QVERIFY(!dialog.GetUpdater().UpdateRunning());
        QVERIFY(!clock->waiting.load());
        // Delivers any view calls still queued from the worker; none of them may report success.
        QCoreApplication::processEvents();
        QVERIFY(!pane->toPlainText().contains(Text(app::kSuccess)));
    }
};

// QTEST_MAIN supplies main, which creates the application and runs each private slot. The moc
// include is needed because Q_OBJECT is declared in this .cpp file.
QTEST_MAIN(DialogTest)
#include "dialog_test.moc"
