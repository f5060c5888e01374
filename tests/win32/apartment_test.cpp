// The component-model apartments of klm-updater.exe's threads, watched from
// the capture objects: every kernel-streaming object records the apartment
// it was made in and the apartment of each call made on it. The dialog runs
// as the program runs it, on a thread placed in a single-threaded apartment,
// and updates the simulated camera through its own Search and Update, whose
// workers call the cameras from the multithreaded apartment.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/messages.h"
#include "app/firmware/firmware.h"
#include "app/win32/apartment_cameras.h"
#include "app/win32/dialog_driver.h"
#include "app/win32/main_dialog.h"
#include "platform/emu/emu_backend.h"

namespace {

using namespace std::chrono_literals;
using app::win::DialogDriver;
using platform::win::Apartment;
using platform::win::CallingApartment;

// Apartment::None and any value outside the enum both fall through to "none".
const char* Name(Apartment a) {
    switch (a) {
        case Apartment::SingleThreaded: return "single-threaded";
        case Apartment::Multithreaded: return "multithreaded";
        case Apartment::None: break;
    }
    return "none";
}

// Where a call stands: its apartment and, for a single-threaded one, its
// thread (each such thread is an apartment of its own).
struct Place {
    // Place is captured as a pair because two single-threaded places are only the same when their
    // threads match.
    Apartment apartment = Apartment::None;
    DWORD thread = 0;
    static Place Here() { return {CallingApartment(), GetCurrentThreadId()}; }
    bool SameApartmentAs(const Place& other) const {
        // A place outside any apartment matches nothing, not even another such place, so a call
        // from there always counts as a violation.
        if (apartment != other.apartment || apartment == Apartment::None) return false;
        // All threads of the process share the one multithreaded apartment, so the thread is
        // compared only for single-threaded places.
        return apartment == Apartment::Multithreaded || thread == other.thread;
    }
};

// Shared by every watched object. Its counters and violation list are guarded by `lock` because
// the search and download workers call in from several threads.
struct Watch {
    std::mutex lock;
    std::vector<std::string> violations;
    int madeSingleThreaded = 0;
    int madeMultithreaded = 0;
    int calls = 0;
    int callsOffTheDialogThread = 0;
    // The test fills this in before the dialog opens. Any call from another thread counts as a
    // worker's call.
    DWORD dialogThread = 0;

    void Made(const Place& p) {
        std::lock_guard guard(lock);
        if (p.apartment == Apartment::SingleThreaded) ++madeSingleThreaded;
        if (p.apartment == Apartment::Multithreaded) ++madeMultithreaded;
        if (p.apartment == Apartment::None) violations.push_back("an object was made outside any apartment");
    }
    void Called(const Place& made, const Place& call) {
        std::lock_guard guard(lock);
        ++calls;
        if (call.thread != dialogThread) {
            ++callsOffTheDialogThread;
            // A worker must call from the multithreaded apartment. The list stops growing at 20 so
            // a systematic fault yields a readable failure.
            if (call.apartment != Apartment::Multithreaded && violations.size() < 20)
                violations.push_back(std::string("a worker thread called from a ") + Name(call.apartment) +
                                     " apartment");
        }
        // A call must also come from the apartment its object was made in. Every worker call in
        // the multithreaded apartment on an object made there passes this check.
        if (!made.SameApartmentAs(call) && violations.size() < 20) {
            std::ostringstream s;
            s << "an object made in the " << Name(made.apartment) << " apartment of thread " << made.thread
              << " was called from the " << Name(call.apartment) << " apartment of thread " << call.thread;
            violations.push_back(s.str());
        }
    }
};

// The only wrapper that records anything. It stands for each kernel-streaming property call a
// search or download makes.
class WatchedKsControl final : public platform::KsControl {
public:
    WatchedKsControl(std::shared_ptr<platform::KsControl> inner, Watch& watch)
        : inner_(std::move(inner)), watch_(watch), made_(Place::Here()) {
        watch_.Made(made_);
    }
    HRESULT KsProperty(const platform::KsNodeRequest& request, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        watch_.Called(made_, Place::Here());
        // The call is recorded before it is forwarded, so refused or failing calls are counted
        // too.
        return inner_->KsProperty(request, data, length, returned);
    }

private:
    std::shared_ptr<platform::KsControl> inner_;
    Watch& watch_;
    Place made_;
};

class WatchedFilter final : public platform::CaptureFilter {
public:
    WatchedFilter(std::shared_ptr<platform::CaptureFilter> inner, Watch& watch)
        : inner_(std::move(inner)), watch_(watch) {}
    HRESULT QueryKsControl(std::shared_ptr<platform::KsControl>* out) override {
        std::shared_ptr<platform::KsControl> control;
        const HRESULT hr = inner_->QueryKsControl(&control);
        // Only a returned control is wrapped. The inner HRESULT is passed on unchanged, whether or
        // not a control came back.
        if (control) *out = std::make_shared<WatchedKsControl>(std::move(control), watch_);
        return hr;
    }
    HRESULT QueryKsTopologyInfo(std::shared_ptr<platform::KsTopologyInfo>* out) override {
        // Topology and custom property objects are passed on unwrapped, so calls made through them
        // are neither counted nor checked.
        return inner_->QueryKsTopologyInfo(out);
    }
    HRESULT QueryCustomCameraProp(std::shared_ptr<platform::CustomCameraProp>* out) override {
        return inner_->QueryCustomCameraProp(out);
    }

private:
    std::shared_ptr<platform::CaptureFilter> inner_;
    Watch& watch_;
};

class WatchedMoniker final : public platform::Moniker {
public:
    WatchedMoniker(std::shared_ptr<platform::Moniker> inner, Watch& watch) : inner_(std::move(inner)), watch_(watch) {}
    HRESULT BindToFilter(std::shared_ptr<platform::CaptureFilter>* out) override {
        std::shared_ptr<platform::CaptureFilter> filter;
        const HRESULT hr = inner_->BindToFilter(&filter);
        // Wrapping each bound filter is what lets the controls queried from it be watched.
        if (filter) *out = std::make_shared<WatchedFilter>(std::move(filter), watch_);
        return hr;
    }
    HRESULT BindToPropertyBag(std::shared_ptr<platform::PropertyBag>* out) override {
        return inner_->BindToPropertyBag(out);
    }

private:
    std::shared_ptr<platform::Moniker> inner_;
    Watch& watch_;
};

class WatchedMonikers final : public platform::MonikerEnum {
public:
    WatchedMonikers(std::shared_ptr<platform::MonikerEnum> inner, Watch& watch)
        : inner_(std::move(inner)), watch_(watch) {}
    HRESULT Next(std::shared_ptr<platform::Moniker>* out) override {
        std::shared_ptr<platform::Moniker> moniker;
        const HRESULT hr = inner_->Next(&moniker);
        *out = moniker ? std::make_shared<WatchedMoniker>(std::move(moniker), watch_) : nullptr;
        return hr;
    }
    // Reset only rewinds the inner enumeration. Monikers it yields later are wrapped again by
    // Next.
    void Reset() override { inner_->Reset(); }

private:
    std::shared_ptr<platform::MonikerEnum> inner_;
    Watch& watch_;
};

class WatchedEnumerator final : public platform::DeviceEnumerator {
public:
    WatchedEnumerator(std::shared_ptr<platform::DeviceEnumerator> inner, Watch& watch)
        : inner_(std::move(inner)), watch_(watch) {}
    HRESULT CreateClassEnumerator(const platform::Guid& category,
                                  std::shared_ptr<platform::MonikerEnum>* out) override {
        std::shared_ptr<platform::MonikerEnum> monikers;
        const HRESULT hr = inner_->CreateClassEnumerator(category, &monikers);
        *out = monikers ? std::make_shared<WatchedMonikers>(std::move(monikers), watch_) : nullptr;
        return hr;
    }

private:
    std::shared_ptr<platform::DeviceEnumerator> inner_;
    Watch& watch_;
};

// The simulated default bus, its capture objects watched.
class WatchedBackend final : public emu::EmuBackend {
public:
    WatchedBackend() : emu::EmuBackend(nullptr, nullptr) {}
    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<platform::DeviceEnumerator>* out) override {
        std::shared_ptr<platform::DeviceEnumerator> inner;
        const HRESULT hr = emu::EmuBackend::CreateSystemDeviceEnumerator(&inner);
        *out = inner ? std::make_shared<WatchedEnumerator>(std::move(inner), watch) : nullptr;
        return hr;
    }
    // Public, so the test can set the dialog thread and read the counts after the backend is
    // uninstalled.
    Watch watch;
};

TEST(Apartments, SearchAndDownloadCallOnlyObjectsOfTheMultithreadedApartment) {
    ASSERT_NE(app::win::LoadDialogControls(), nullptr);
    auto backend = std::make_shared<WatchedBackend>();
    platform::InstallBackend(backend);
    // Set before the dialog runs, so every call made after this point is attributed correctly.
    backend->watch.dialogThread = GetCurrentThreadId();
    sim::Camera* camera = backend->GetBus().At(1, 1);
    ASSERT_NE(camera, nullptr);
    // Taken before ProgramApartments enters its apartment. The balance is checked at the end.
    const int countBefore = platform::ComInitCount();
    std::u16string pane;
    {
        // As klm-updater.exe's main thread holds them.
        app::win::ProgramApartments apartments;
        // ProgramApartments has put this thread, the dialog's thread, into a single-threaded
        // apartment.
        EXPECT_EQ(CallingApartment(), Apartment::SingleThreaded);
        app::CamlibCameras library;
        app::win::ApartmentCameras cameras(library);
        app::win::DialogSetup setup{&cameras,
                                    std::span<const std::uint8_t>(EmbeddedFirmware(), EmbeddedFirmwareSize()), nullptr};
        // DialogBoxParamW blocks this thread until the dialog closes, so a second thread must
        // drive the dialog and close it.
        std::thread user([&, thread = GetCurrentThreadId()] {
            HWND dialog = DialogDriver::Find(thread, 10s);
            if (!dialog) {
                ADD_FAILURE() << "dialog 129 did not open";
                return;
            }
            DialogDriver d(dialog);
            // Search is clicked only once the dialog is visible. Update is enabled only after a
            // search has found the camera, and the download counts as done when Search is enabled
            // again and the pane ends with the success message.
            if (DialogDriver::WaitFor([&] { return IsWindowVisible(dialog) != FALSE && d.Click(IDC_SEARCH); }, 10s) &&
                DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s) && d.Click(IDC_UPDATE)) {
                (void)DialogDriver::WaitFor(
                    [&] { return d.Enabled(IDC_SEARCH) && d.PaneText().ends_with(app::kSuccess); }, 120s);
            }
            // The pane text is read even after a failed step, so the final assertion can show it.
            pane = d.PaneText();
            // IDCANCEL is posted every 100 ms, for up to 60 s, until the dialog closes. If the
            // dialog never closed, DialogBoxParamW would not return and the join would hang.
            for (int i = 0; i < 600 && IsWindow(dialog); ++i) {
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                std::this_thread::sleep_for(100ms);
            }
        });
        (void)DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr, app::win::MainDlgProc,
                              reinterpret_cast<LPARAM>(&setup));
        user.join();
    }
    // Removing the backend leaves it alive through `backend`, so its watch can still be read
    // below.
    platform::InstallBackend(nullptr);

    EXPECT_TRUE(pane.ends_with(app::kSuccess)) << app::ToUtf8(pane);
    // The revision the camera reports once the embedded firmware has been written.
    EXPECT_EQ(camera->Identity().rev, 0x0708);
    Watch& w = backend->watch;
    // A capture object made in the single-threaded apartment can only have been made on the
    // dialog's thread, since that is the only thread placed in it.
    EXPECT_EQ(w.madeSingleThreaded, 0) << "the dialog's thread made capture objects: it searched itself";
    EXPECT_GT(w.madeMultithreaded, 0) << "the search and the download made their objects in the multithreaded apartment";
    EXPECT_EQ(w.calls, w.callsOffTheDialogThread) << "the dialog's thread called a camera";
    // More than 100 calls confirms that the download's requests were watched, not just the
    // search's.
    EXPECT_GT(w.callsOffTheDialogThread, 100) << "the download's requests";
    for (const std::string& v : w.violations) ADD_FAILURE() << v;
    // The dialog's thread made no camera object: its initialisations are
    // balanced.
    EXPECT_EQ(platform::ComInitCount(), countBefore);
}

}  // namespace
