// klm-updater: the firmware update dialog.
//   klm-updater                     real cameras
//   klm-updater --emulate[=FILE]    the camera simulator (default bus, or a scenario file)
//   klm-updater --emulate --clock F simulator time: instant (default), real or a factor
//   klm-updater --screenshots DIR   press Search and Update itself and save the start,
//                                   found-camera and success states as PNG files in DIR
// The exit code is the dialog's result: 1 (Enter) or 2 (Escape, close).
#include <QApplication>
#include <QInputEvent>
#include <QLibraryInfo>
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QPainter>
#include <QPixmap>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QTranslator>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#if defined(__unix__)
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#endif

#include "app/core/backend_choice.h"
#include "app/core/emulation.h"
#include "app/core/camlib_cameras.h"
#include "app/firmware/firmware.h"
#include "app/core/language.h"
#include "app/qt/main_dialog.h"
#include "app/qt/qt_catalogue.h"
#include "platform/emu/emu_backend.h"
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
// than a desktop one (offscreen, vnc, eglfs ...) needs no display server. A
// display that is named but does not answer (a stale DISPLAY after the X
// server has gone, a login over SSH without forwarding) is as good as none:
// its socket is tried the way the toolkit's client libraries reach it.
struct DisplayCheck {
    bool reachable = false;
    std::string why;  // what was tried, when nothing answered
};

#if defined(__unix__)
// A local stream socket: a path, or an abstract name (Linux).
bool LocalSocketAnswers(const std::string& name, bool abstract) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t skip = abstract ? 1 : 0;
    if (name.empty() || name.size() + skip + 1 > sizeof address.sun_path) return false;
    std::memcpy(address.sun_path + skip, name.data(), name.size());
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + skip + name.size() + (abstract ? 0 : 1));
    // Never blocking: a server that is stuck with its queue full would hold a
    // blocking connect for ever. A full queue (EAGAIN) is a listener that is
    // there, and the toolkit gets to wait on it.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return false;
    const bool answered = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 || errno == EAGAIN;
    ::close(fd);
    return answered;
}

// A TCP listener (an X display forwarded over SSH: localhost:10), given up
// after a short wait.
bool TcpAnswers(const std::string& host, int port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
    bool answered = false;
    for (addrinfo* a = found; a != nullptr && !answered; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            answered = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int error = 0;
            socklen_t size = sizeof error;
            answered = ::poll(&p, 1, 2000) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
                       error == 0;
        }
        ::close(fd);
    }
    ::freeaddrinfo(found);
    return answered;
}

// An X display name: [protocol/][host]:number[.screen]. No host (or "unix")
// is the local server's socket, a host beginning with '/' a socket path,
// any other host TCP port 6000 + number.
DisplayCheck XDisplay(const char* value) {
    const std::string name = value != nullptr ? value : "";
    if (name.empty()) return {false, "DISPLAY is not set"};
    std::string rest = name;
    std::string protocol;
    if (const auto slash = rest.find('/'); slash != std::string::npos && slash != 0) {
        protocol = rest.substr(0, slash);
        rest = rest.substr(slash + 1);
    }
    const auto colon = rest.rfind(':');
    const std::string bad = "DISPLAY=" + name + " is not a display name";
    if (colon == std::string::npos) return {false, bad};
    std::string host = rest.substr(0, colon);
    std::string number = rest.substr(colon + 1);
    if (const auto dot = number.find('.'); dot != std::string::npos) number.resize(dot);
    if (number.empty() || number.size() > 5 || number.find_first_not_of("0123456789") != std::string::npos)
        return {false, bad};
    const int display = std::atoi(number.c_str());
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (!host.empty() && host.front() == '/') {
        if (LocalSocketAnswers(host, false)) return {true, {}};
        return {false, "DISPLAY=" + name + ": nothing answers at " + host};
    }
    const std::string port = std::to_string(6000 + display);
    if (host.empty() || host == "unix" || protocol == "unix") {
        // The abstract name first, as the client library does; without a
        // host or protocol it then tries TCP on this machine too.
        const std::string path = "/tmp/.X11-unix/X" + number;
        if (LocalSocketAnswers(path, true) || LocalSocketAnswers(path, false)) return {true, {}};
        if (!host.empty() || !protocol.empty() || !TcpAnswers("localhost", 6000 + display))
            return {false, "DISPLAY=" + name + ": no X server answers at " + path};
        return {true, {}};
    }
    if (TcpAnswers(host, 6000 + display)) return {true, {}};
    return {false, "DISPLAY=" + name + ": no X server answers at " + host + " port " + port};
}

// A Wayland display: WAYLAND_DISPLAY, a path or a name in XDG_RUNTIME_DIR.
DisplayCheck WaylandDisplay(const char* value) {
    const char* fd = std::getenv("WAYLAND_SOCKET");
    if (fd != nullptr && *fd != '\0') return {true, {}};  // a connection handed over by the compositor
    const std::string name = value != nullptr ? value : "";
    if (name.empty()) return {false, "WAYLAND_DISPLAY is not set"};
    std::string path = name;
    if (name.front() != '/') {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        if (runtime == nullptr || *runtime == '\0')
            return {false, "WAYLAND_DISPLAY=" + name + " without XDG_RUNTIME_DIR"};
        path = std::string(runtime) + "/" + name;
    }
    if (LocalSocketAnswers(path, false)) return {true, {}};
    return {false, "WAYLAND_DISPLAY=" + name + ": no compositor answers at " + path};
}
#else
DisplayCheck XDisplay(const char* value) {
    if (value != nullptr && *value != '\0') return {true, {}};
    return {false, "DISPLAY is not set"};
}
DisplayCheck WaylandDisplay(const char* value) {
    if (value != nullptr && *value != '\0') return {true, {}};
    return {false, "WAYLAND_DISPLAY is not set"};
}
#endif

// Whether the toolkit finds a platform plugin whose file begins with
// `prefix` ("libqwayland", "libqxcb"). It looks where the toolkit does: the
// folder QT_QPA_PLATFORM_PLUGIN_PATH names, and the "platforms" folder of
// each QT_PLUGIN_PATH entry, of its own plugin folder and of the program's
// folder. Read before the application object exists (QLibraryInfo needs
// none). A file that is there but does not load still ends in the toolkit's
// abort; what is checked here is the plugin that is not installed at all.
bool PlatformPluginInstalled(const QString& prefix, const std::string& pluginPath) {
#if !defined(__unix__)
    (void)prefix;
    (void)pluginPath;
    return true;  // the plugins are not looked for where displays are not either
#else
    QStringList folders;
    if (!pluginPath.empty()) folders << QString::fromLocal8Bit(pluginPath.c_str());
    if (const QString direct = qEnvironmentVariable("QT_QPA_PLATFORM_PLUGIN_PATH"); !direct.isEmpty())
        folders << direct;
    for (const QString& path : qEnvironmentVariable("QT_PLUGIN_PATH").split(QDir::listSeparator(), Qt::SkipEmptyParts))
        folders << path + "/platforms";
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath) + "/platforms";
#if defined(__linux__)
    char self[4096];
    if (const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1); n > 0) {
        const QString programFolder = QFileInfo(QString::fromLocal8Bit(self, static_cast<qsizetype>(n))).absolutePath();
        // A qt.conf beside the program may move the plugins anywhere; the
        // toolkit reads it only once it runs, so it decides then.
        if (QFileInfo::exists(programFolder + "/qt.conf")) return true;
        folders << programFolder + "/platforms";
    }
#endif
    for (const QString& folder : folders)
        if (!QDir(folder).entryList({prefix + "*.so"}, QDir::Files | QDir::Readable).isEmpty()) return true;
    return false;
#endif
}

DisplayCheck DisplayReachable(int argc, char** argv) {
    std::string platform;
    if (const char* p = std::getenv("QT_QPA_PLATFORM"); p != nullptr) platform = p;
    std::string pluginPath;
    // The toolkit takes its options with one dash or two.
    for (int i = 1; i + 1 < argc; ++i) {
        std::string option = argv[i];
        if (option.rfind("--", 0) == 0) option.erase(0, 1);
        if (option == "-platform") platform = argv[i + 1];
        if (option == "-platformpluginpath") pluginPath = argv[i + 1];
    }
    // The toolkit tries each platform of a list ("wayland;xcb") in turn.
    std::vector<std::string> platforms;
    for (std::size_t from = 0; from <= platform.size();) {
        std::size_t to = platform.find(';', from);
        if (to == std::string::npos) to = platform.size();
        if (to > from) platforms.push_back(platform.substr(from, to - from));
        from = to + 1;
    }
    bool wantX = platforms.empty(), wantWayland = platforms.empty();
    for (const std::string& p : platforms) {
        if (p.rfind("xcb", 0) == 0)
            wantX = true;
        else if (p.rfind("wayland", 0) == 0)
            wantWayland = true;
        else
            return {true, {}};
    }
    // A display that answers is of no use without the toolkit's plugin for
    // it: the toolkit then tries the next platform and, with none left,
    // aborts. (Debian ships the Wayland plugin apart, in qt6-wayland.)
    std::string why;
    if (wantWayland) {
        DisplayCheck wayland = WaylandDisplay(std::getenv("WAYLAND_DISPLAY"));
        if (wayland.reachable && PlatformPluginInstalled("libqwayland", pluginPath)) return wayland;
        if (wayland.reachable)
            wayland.why = "a Wayland compositor answers, but the toolkit's Wayland platform plugin "
                          "(platforms/libqwayland*.so) is not installed";
        why = wayland.why;
    }
    if (wantX) {
        DisplayCheck x = XDisplay(std::getenv("DISPLAY"));
        if (x.reachable && PlatformPluginInstalled("libqxcb", pluginPath)) return x;
        if (x.reachable)
            x.why = "an X server answers, but the toolkit's X platform plugin (platforms/libqxcb.so) is not installed";
        why = why.empty() ? x.why : x.why + "; " + why;
    }
    return {false, why};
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
    if (const DisplayCheck display = DisplayReachable(argc, argv); !display.reachable) {
        std::fprintf(stderr,
                     "klm-updater: no display it can use (%s). Run it in a desktop session, or use the command-line tool "
                     "instead: klm-tool search, klm-tool update.\n",
                     display.why.c_str());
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

    app::EmulationOptions emulation;
    QString screenshotDir;
    const QStringList qargs = QApplication::arguments();
    std::vector<std::string> args;
    for (const QString& arg : qargs) args.push_back(arg.toStdString());
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& a = args[i];
        // An empty --emulate= is the default cameras; --clock without its
        // value is an argument the dialog does not know.
        switch (app::TakeEmulationOption(args, &i, &emulation)) {
            case app::EmulationArg::Taken:
            case app::EmulationArg::EmptyScenario: continue;
            case app::EmulationArg::MissingValue:
            case app::EmulationArg::NotOne: break;
        }
        if (a == "--screenshots" && i + 1 < args.size()) {
            screenshotDir = qargs[static_cast<qsizetype>(++i)];
            if (!QDir().mkpath(screenshotDir)) return Usage("cannot make the screenshot folder");
        } else {
            return Usage(("unknown argument '" + a + "'").c_str());
        }
    }

    app::BackendChoice choice;
    if (emulation.emulate) {
        app::Emulation emulated = app::MakeEmulation(emulation);
        if (emulated.scenarioFault)
            return Usage(("scenario '" + emulation.scenario + "': " + emulated.scenarioFault->error).c_str());
        if (emulated.badClock) return Usage((std::string("--clock wants ") + emu::kClockChoices).c_str());
        choice.emulated = std::move(emulated.backend);
    }
    const std::shared_ptr<platform::HostBackend> host = app::MakeBackend(choice);
#ifdef KLM_HAVE_LINUX_BACKEND
    const std::shared_ptr<platform::LinuxBackend> linuxBackend =
        std::dynamic_pointer_cast<platform::LinuxBackend>(host);
#endif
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
        // A download or a search still inside a request when the dialog
        // closed (parked until the request returns): the dialog, the cameras
        // and the backend must not go from under it, and a driver call need
        // not return at all. It is given the unwind wait; then the program
        // ends here, leaving its resources to the system.
        if (!dialog.GetUpdater().WorkersReturnedWithin(std::chrono::milliseconds(app::kUnwindWaitMs))) {
            std::fprintf(stderr, "klm-updater: a request to the camera has not returned; ending without waiting for it\n");
            std::fflush(nullptr);
            std::_Exit(result);
        }
    }
    platform::InstallBackend(nullptr);
    return result;
}
