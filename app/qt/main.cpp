// klm-updater: the firmware update dialog.
//   klm-updater                     real cameras
//   klm-updater --emulate[=FILE]    the camera simulator (default bus, or a scenario file)
//   klm-updater --emulate --clock F simulator time: instant (default), real or a factor
//   klm-updater --screenshots DIR   press Search and Update itself and save the start,
//                                   found-camera and success states as PNG files in DIR
// The exit code is the dialog's result: 1 (Enter) or 2 (Escape, close).
#include <QApplication>
#include <QInputEvent>
#include <QColor>
#include <QDir>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "app/core/camlib_cameras.h"
#include "app/firmware/firmware.h"
#include "app/core/language.h"
#include "app/qt/main_dialog.h"
#include "app/qt/qt_catalogue.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#ifdef KLM_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#endif

namespace {

// Drives the real dialog through one update, saving what a user would see.
class ScreenshotTour {
public:
    ScreenshotTour(app::MainDialog& dialog, QString dir) : dialog_(dialog), dir_(std::move(dir)) {}

    void Start() {
        Step(
            [] { return true; },
            [this] {
                Save("01-start.png");
                Press("1002");
                Step([this] { return Button("1003")->isEnabled(); },
                     [this] {
                         Save("02-found-camera.png");
                         Press("1003");
                         Step(
                             [this] {
                                 return Button("1002")->isEnabled() &&
                                        dialog_.findChild<QProgressBar*>(QStringLiteral("1001"))->value() == 100;
                             },
                             [this] {
                                 Save("03-success.png");
                                 dialog_.done(app::MainDialog::kResultOk);
                             });
                     });
            });
    }
    bool Ok() const { return ok_; }

private:
    QPushButton* Button(const char* id) { return dialog_.findChild<QPushButton*>(QString::fromLatin1(id)); }
    void Press(const char* id) { Button(id)->click(); }
    // Waits (up to 60 s) until ready() holds and the widgets have painted, then runs next.
    void Step(std::function<bool()> ready, std::function<void()> next, int tries = 0) {
        QTimer::singleShot(200, &dialog_, [this, ready, next, tries] {
            if (ready()) {
                next();
            } else if (tries > 300) {
                std::fprintf(stderr, "klm-updater: screenshot tour timed out\n");
                ok_ = false;
                dialog_.done(app::MainDialog::kResultCancel);
            } else {
                Step(ready, next, tries + 1);
            }
        });
    }
    void Save(const char* name) {
        QPixmap shot;
        if (QScreen* screen = dialog_.screen()) shot = screen->grabWindow(dialog_.winId());
        if (shot.isNull()) shot = dialog_.grab();
        // Without a window manager there is no title bar to grab; a strip with
        // the window caption stands in for it, so the date shows.
        const int strip = dialog_.fontMetrics().height() * 2;
        QPixmap framed(shot.width(), shot.height() + strip);
        framed.fill(QColor(0x2B, 0x57, 0x9A));
        {
            QPainter painter(&framed);
            painter.setPen(Qt::white);
            painter.setFont(dialog_.font());
            painter.drawText(QRect(8, 0, shot.width() - 16, strip), Qt::AlignVCenter | Qt::AlignLeft,
                             dialog_.windowTitle());
            painter.drawPixmap(0, strip, shot);
        }
        shot = framed;
        const QString path = QDir(dir_).filePath(QString::fromLatin1(name));
        if (!shot.save(path, "PNG")) {
            std::fprintf(stderr, "klm-updater: cannot save %s\n", path.toLocal8Bit().constData());
            ok_ = false;
        }
    }

    app::MainDialog& dialog_;
    QString dir_;
    bool ok_ = true;
};

// Mirrors the modifier keys of every input event into the backend, so that a
// download can ask which keys the operator held when pressing Update.
class ModifierTracker final : public QObject {
public:
    explicit ModifierTracker(std::shared_ptr<platform::HostBackend> host) : host_(std::move(host)) {}

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (auto* input = dynamic_cast<QInputEvent*>(event)) {
            const Qt::KeyboardModifiers m = input->modifiers();
            host_->SetKeyDown(platform::Key::Shift, m.testFlag(Qt::ShiftModifier));
            host_->SetKeyDown(platform::Key::Control, m.testFlag(Qt::ControlModifier));
            host_->SetKeyDown(platform::Key::Alt, m.testFlag(Qt::AltModifier));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    std::shared_ptr<platform::HostBackend> host_;
};

int Usage(const char* message) {
    std::fprintf(stderr, "klm-updater: %s\nusage: klm-updater [--emulate[=SCENARIO.json]] [--clock instant|real|FACTOR] [--screenshots DIR]\n",
                 message);
    return 64;
}

// Whether a display can be reached. Without one the toolkit aborts inside
// its start-up with a message about reinstalling; say plainly what is missing
// instead. A platform named on the command line or in QT_QPA_PLATFORM other
// than a desktop one (offscreen, vnc, eglfs ...) needs no display server.
bool DisplayReachable(int argc, char** argv) {
    std::string platform;
    if (const char* p = std::getenv("QT_QPA_PLATFORM"); p != nullptr) platform = p;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "-platform") platform = argv[i + 1];
    const auto named = [&](const char* name) { return platform.rfind(name, 0) == 0; };
    if (!platform.empty() && !named("xcb") && !named("wayland")) return true;
    const auto set = [](const char* name) {
        const char* v = std::getenv(name);
        return v != nullptr && *v != '\0';
    };
    if (named("xcb")) return set("DISPLAY");
    if (named("wayland")) return set("WAYLAND_DISPLAY");
    return set("DISPLAY") || set("WAYLAND_DISPLAY");
}

void PrintHelp() {
    std::printf("usage: klm-updater [--emulate[=SCENARIO.json]] [--clock instant|real|FACTOR] [--screenshots DIR]\n"
                "The exit code is the dialog's result: 1 (Enter) or 2 (Escape, close box).\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Help needs no display: it is answered before the toolkit starts.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
            PrintHelp();
            return 0;
        }
    if (!DisplayReachable(argc, argv)) {
        std::fprintf(stderr,
                     "klm-updater: no display (neither DISPLAY nor WAYLAND_DISPLAY is set). Run it in a desktop "
                     "session, or use the command-line tool instead: klm-tool search, klm-tool update.\n");
        return 69;
    }
    QApplication application(argc, argv);  // takes the toolkit's own options
    // The user's language, by the same rule as klm-tool's: the dialog's
    // texts are the catalogue's Japanese ones unless a translation is installed.
    QTranslator translation;
    if (const app::Language language = app::UserLanguage(); app::LoadDialogTranslation(&translation, language))
        application.installTranslator(&translation);
    else if (language != app::Language::Japanese)
        std::fprintf(stderr, "klm-updater: the English texts are missing from this program; it shows Japanese ones\n");

    bool emulate = false;
    std::string scenarioPath;
    std::string clockMode = "instant";
    QString screenshotDir;
    const QStringList args = QApplication::arguments();
    for (qsizetype i = 1; i < args.size(); ++i) {
        const std::string a = args[i].toStdString();
        if (a == "--emulate") {
            emulate = true;
        } else if (a.rfind("--emulate=", 0) == 0) {
            emulate = true;
            scenarioPath = a.substr(10);
        } else if (a == "--clock" && i + 1 < args.size()) {
            clockMode = args[++i].toStdString();
        } else if (a == "--screenshots" && i + 1 < args.size()) {
            screenshotDir = args[++i];
            if (!QDir().mkpath(screenshotDir)) return Usage("cannot make the screenshot folder");
        } else {
            return Usage(("unknown argument '" + a + "'").c_str());
        }
    }

    std::shared_ptr<platform::HostBackend> host;
#ifdef KLM_HAVE_LINUX_BACKEND
    std::shared_ptr<platform::LinuxBackend> linuxBackend;
#endif
    if (emulate) {
        sim::Scenario scenario = sim::DefaultScenario();
        std::string error;
        if (!scenarioPath.empty() && !sim::LoadScenarioFile(scenarioPath, &scenario, &error))
            return Usage(("scenario '" + scenarioPath + "': " + error).c_str());
        std::shared_ptr<platform::Clock> clock = emu::ParseClock(clockMode);
        if (!clock) return Usage((std::string("--clock wants ") + emu::kClockChoices).c_str());
        host = emu::EmuBackend::Make(sim::MakeBus(scenario), clock);
    } else {
#ifdef KLM_HAVE_LINUX_BACKEND
        linuxBackend = std::make_shared<platform::LinuxBackend>(platform::LinuxBackendOptions::FromEnvironment());
        host = linuxBackend;
#endif
    }
    if (host) platform::InstallBackend(host);
    ModifierTracker modifiers(host);
    if (host) application.installEventFilter(&modifiers);

    int result = 0;
    {
        app::CamlibCameras cameras;
        if (!cameras.DownloadBuilt())
            std::fprintf(stderr, "klm-updater: the firmware download is not built into this program; updates will fail\n");
        app::MainDialog dialog(cameras, std::span<const std::uint8_t>(EmbeddedFirmware(), EmbeddedFirmwareSize()));
#ifdef KLM_HAVE_LINUX_BACKEND
        // A camera whose video node may not be opened is not counted: after a
        // search without a camera, say why and how to allow access.
        if (linuxBackend)
            dialog.afterSearch = [&dialog, &linuxBackend](app::SearchOutcome outcome) {
                if (outcome != app::SearchOutcome::NoCamera1012 && outcome != app::SearchOutcome::NoCamera1011) return;
                const std::string why = linuxBackend->PermissionDiagnostic("klm-tool udev-rule");
                if (!why.empty()) dialog.GetUpdater().Append(QString::fromStdString(why + "\n").toStdU16String());
            };
#endif
        ScreenshotTour tour(dialog, screenshotDir);
        if (!screenshotDir.isEmpty()) tour.Start();
        result = dialog.exec();
        if (!tour.Ok()) result = 70;
    }
    platform::InstallBackend(nullptr);
    return result;
}
