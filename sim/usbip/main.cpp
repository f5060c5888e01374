// klm-usbip-camera: one simulated camera as a USB device on a kernel's
// vhci-hcd (USB/IP), so that the kernel's own USB stack and uvcvideo drive it.
//
//   klm-usbip-camera [--scenario FILE] [--vhci DIR] [--port N] [--stats FILE] [--transcript FILE]
//                    [--clock real|instant]
//   klm-usbip-camera [--scenario FILE] --fd N ...
//
// With --vhci (default /sys/devices/platform/vhci_hcd.0) it attaches itself
// through DIR/attach with one end of a socketpair, and when the camera
// restarts (into its boot ROM, into new firmware) or is unplugged and comes
// back, it detaches and attaches again with the camera's new identity, as a
// real re-enumeration does. It runs until it is stopped. With --fd it serves
// one attachment on a socket the caller attached, and ends when the device
// detaches.
//
// Device time: "real" (default) is the wall clock, and every request takes
// as long as the camera needs for it; "instant" answers at once and lets
// device time run ahead by the time the requests would take. --stats FILE is
// rewritten after every answered request with the device time, the time the
// camera spent answering so far, and the number of extension-unit requests.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "sim/scenario.h"
#include "sim/usbip/usbip_camera.h"

namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t WallMicros(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
}

// Device time on the wall clock; a request's cost is really waited.
class RealTime final : public sim::TimeSource {
public:
    std::uint64_t NowMicros() override { return WallMicros(start_); }
    void Spend(std::uint64_t micros) override {
        spent_ += micros;
        std::this_thread::sleep_for(std::chrono::microseconds(micros));
    }
    std::uint64_t Spent() const { return spent_; }

private:
    Clock::time_point start_ = Clock::now();
    std::atomic<std::uint64_t> spent_{0};
};

// Device time that runs with the wall clock and jumps by each request's cost.
class InstantTime final : public sim::TimeSource {
public:
    std::uint64_t NowMicros() override { return WallMicros(start_) + spent_; }
    void Spend(std::uint64_t micros) override { spent_ += micros; }
    std::uint64_t Spent() const { return spent_; }

private:
    Clock::time_point start_ = Clock::now();
    std::atomic<std::uint64_t> spent_{0};
};

struct Options {
    std::string scenario;
    std::string vhci = "/sys/devices/platform/vhci_hcd.0";
    int fd = -1;
    int port = 0;
    std::string stats;
    std::string transcript;
    bool instant = false;
};

int Usage(const char* why) {
    std::fprintf(stderr,
                 "klm-usbip-camera: %s\n"
                 "usage: klm-usbip-camera [--scenario FILE] [--vhci DIR | --fd N] [--port N] [--stats FILE] "
                 "[--transcript FILE] [--clock real|instant]\n",
                 why);
    return 2;
}

bool ParseInt(const char* text, int max, int* out) {
    char* end = nullptr;
    errno = 0;
    long v = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < 0 || v > max) return false;
    *out = static_cast<int>(v);
    return true;
}

// Hands one end of a new socketpair to vhci-hcd as a high-speed device on
// `port`; returns our end. The port may still be busy with the last
// attachment for a moment after it was closed.
int Attach(const Options& o, unsigned devid) {
    for (int attempt = 0; attempt < 250; ++attempt) {
        int sv[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return -1;
        const std::string path = o.vhci + "/attach";
        FILE* f = std::fopen(path.c_str(), "w");
        if (f == nullptr) {
            std::fprintf(stderr, "klm-usbip-camera: cannot open %s: %s\n", path.c_str(), std::strerror(errno));
            ::close(sv[0]);
            ::close(sv[1]);
            return -1;
        }
        std::fprintf(f, "%d %d %u 3\n", o.port, sv[1], devid);
        const bool ok = std::fclose(f) == 0;
        ::close(sv[1]);  // vhci-hcd holds its own reference
        if (ok) return sv[0];
        ::close(sv[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::fprintf(stderr, "klm-usbip-camera: vhci-hcd refused port %d\n", o.port);
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--scenario" && hasValue) {
            o.scenario = argv[++i];
        } else if (a == "--vhci" && hasValue) {
            o.vhci = argv[++i];
        } else if (a == "--fd" && hasValue) {
            if (!ParseInt(argv[++i], 1 << 20, &o.fd)) return Usage("--fd needs a descriptor number");
        } else if (a == "--port" && hasValue) {
            if (!ParseInt(argv[++i], 15, &o.port)) return Usage("--port needs a number 0..15");
        } else if (a == "--stats" && hasValue) {
            o.stats = argv[++i];
        } else if (a == "--transcript" && hasValue) {
            o.transcript = argv[++i];
        } else if (a == "--clock" && hasValue) {
            const std::string c = argv[++i];
            if (c != "real" && c != "instant") return Usage("--clock is real or instant");
            o.instant = c == "instant";
        } else {
            return Usage(("unknown argument " + a).c_str());
        }
    }

    sim::Scenario scenario = sim::DefaultScenario();
    if (!o.scenario.empty()) {
        std::string error;
        if (!sim::LoadScenarioFile(o.scenario, &scenario, &error)) {
            std::fprintf(stderr, "klm-usbip-camera: %s: %s\n", o.scenario.c_str(), error.c_str());
            return 2;
        }
    }
    auto real = std::make_shared<RealTime>();
    auto instant = std::make_shared<InstantTime>();
    std::shared_ptr<sim::TimeSource> time = o.instant ? std::shared_ptr<sim::TimeSource>(instant) : real;
    auto spent = [&] { return o.instant ? instant->Spent() : real->Spent(); };

    auto bus = sim::MakeBus(scenario);
    bus->SetTimeSource(time);
    sim::Camera* camera = nullptr;
    for (sim::Camera* c : bus->All())
        if (c->Kind() == sim::CameraKind::Quorran) {
            camera = c;
            break;
        }
    if (camera == nullptr) {
        std::fprintf(stderr, "klm-usbip-camera: the scenario has no camera with the extension unit\n");
        return 2;
    }

    FILE* transcript = nullptr;
    if (!o.transcript.empty() && (transcript = std::fopen(o.transcript.c_str(), "w")) == nullptr) {
        std::fprintf(stderr, "klm-usbip-camera: cannot write %s: %s\n", o.transcript.c_str(), std::strerror(errno));
        return 2;
    }
    std::size_t transcribed = 0;
    auto writeStats = [&] {
        if (transcript != nullptr) {
            std::lock_guard lock(bus->Mutex());
            const auto& records = camera->Transcript();
            for (; transcribed < records.size(); ++transcribed)
                std::fprintf(transcript, "%llu %llu %s\n", static_cast<unsigned long long>(records[transcribed].number),
                             static_cast<unsigned long long>(records[transcribed].timeUs),
                             records[transcribed].Text().c_str());
            std::fflush(transcript);
        }
        if (o.stats.empty()) return;
        const std::string tmp = o.stats + ".tmp";
        if (FILE* f = std::fopen(tmp.c_str(), "w")) {
            const sim::BootState state = camera->State();
            std::fprintf(f, "device_us=%llu answering_us=%llu requests=%llu restarts=%llu boot=%s\n",
                         static_cast<unsigned long long>(bus->NowMicros()), static_cast<unsigned long long>(spent()),
                         static_cast<unsigned long long>(camera->RequestCount()),
                         static_cast<unsigned long long>(camera->RestartCount()),
                         state == sim::BootState::Firmware     ? "firmware"
                         : state == sim::BootState::UpdateMode ? "update_mode"
                         : state == sim::BootState::Rom        ? "rom"
                                                               : "dead");
            if (std::fclose(f) == 0) std::rename(tmp.c_str(), o.stats.c_str());
        }
    };
    writeStats();

    if (o.fd >= 0) {
        sim::usbip::UsbDevice device(*bus, *camera);
        const auto end = sim::usbip::Serve(*bus, device, o.fd, writeStats);
        ::close(o.fd);
        return end == sim::usbip::ServeEnd::ProtocolError ? 1 : 0;
    }

    for (unsigned devid = (1u << 16) | 2;; ++devid) {
        // Off the bus (restarting, unplugged): wait until it enumerates again.
        while (!camera->Present()) {
            // A chip that hangs in incomplete code never enumerates again;
            // only a flash programmer could revive it.
            if (camera->State() == sim::BootState::Dead) {
                writeStats();
                std::fprintf(stderr, "klm-usbip-camera: the camera is dead (the code behind its boot mark is not "
                                     "a complete firmware); it will not enumerate again\n");
                return 3;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            bus->Poll();
        }
        const sim::UsbIdentity id = camera->Identity();
        sim::usbip::UsbDevice device(*bus, *camera);
        const int fd = Attach(o, devid);
        if (fd < 0) return 1;
        std::fprintf(stderr, "klm-usbip-camera: attached %04x:%04x rev %04x on port %d\n", id.vid, id.pid, id.rev,
                     o.port);
        const auto end = sim::usbip::Serve(*bus, device, fd, writeStats);
        ::close(fd);
        writeStats();
        if (end == sim::usbip::ServeEnd::ProtocolError) {
            std::fprintf(stderr, "klm-usbip-camera: the host broke the USB/IP protocol\n");
            return 1;
        }
        if (end == sim::usbip::ServeEnd::PeerClosed && !device.Detached()) {
            std::fprintf(stderr, "klm-usbip-camera: the host detached the device\n");
            return 0;
        }
        std::fprintf(stderr, "klm-usbip-camera: detached (camera %s)\n",
                     camera->Present() ? "restarted" : "left the bus");
    }
}
