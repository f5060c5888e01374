// Reliability sweep of the boot-loader family's two-stage update (the camera's
// boot loader is older than the image's, so the boot loader goes first): the
// update runs through the application core (search, decision, download
// thread, watchdog) and is cut at every one of its requests; the camera then
// comes back in whatever stage its flash boots, and must be one the product
// can still finish.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <thread>

#include "app/core/camlib_cameras.h"
#include "app/core/updater.h"
#include "camlib/session/camera.h"
#include "firmware_image/firmware_image.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"

namespace {

using klm::firmware::BootLoaderFamilySpec;

std::vector<std::uint8_t> Family(std::uint16_t version2, std::uint16_t blRelease, std::uint16_t release,
                                 std::uint32_t size) {
    BootLoaderFamilySpec spec;
    spec.bootLoader = {0x2017, version2, blRelease, blRelease};
    spec.release = release;
    spec.size = size;
    spec.seed = release;
    return klm::firmware::GenerateBootLoaderFamilyImage(spec);
}

class BootLoaderSweep : public ::testing::Test {
protected:
    void Install() {
        sim::Scenario s = sim::DefaultScenario();
        s.cameras[0].chip.letter = 'l';
        s.cameras[0].flashImage = Family(0x0800, 0xBEF0, 0x0428, 0x3000);
        emu_ = emu::EmuBackend::Make(sim::MakeBus(s));
        platform::InstallBackend(emu_);
    }
    void TearDown() override {
        m_cam_finder::ClearCandidates();
        platform::InstallBackend(nullptr);
    }
    sim::Camera& Cam() { return *emu_->GetBus().At(1, 1); }
    void Wait(std::uint64_t micros) {
        platform::Current().GetClock().SleepMicros(micros);
        emu_->GetBus().Poll();
    }

    // Search and, when the decision is "found", an update, both through the
    // application core with the family image.
    struct Outcome {
        app::SearchOutcome search;
        std::optional<HRESULT> result;
    };
    Outcome SearchAndUpdate(std::optional<std::uint64_t> cutAt = {}) {
        app::CamlibCameras cameras;
        apptest::RecordingView view;
        auto timer = std::make_shared<apptest::FollowingTimer>();
        Outcome out{};
        {
            app::Updater updater(cameras, view, image_, timer);
            timer->Follow(updater.MutableState());
            updater.Initialise({2026, 3, 7});
            out.search = updater.Search();
            if (out.search == app::SearchOutcome::Found) {
                if (cutAt) Cam().AddFault(testsimUnplug(Cam().RequestCount() + *cutAt));
                updater.Clear();
                // As the tool runs it: wait for the download, then stop the watchdog.
                updater.Update();
                updater.WaitForDownload();
                updater.MutableState().stop.store(true);
                updater.JoinWorkers();
                out.result = updater.State().downloadResult;
            }
            updater.Close();
        }
        cameras.DestroyAll();
        return out;
    }
    static sim::Fault testsimUnplug(std::uint64_t request) {
        sim::Fault f;
        f.kind = sim::Fault::Kind::UnplugAtRequest;
        f.request = request;
        f.replugAfterUs = 300'000;
        return f;
    }
    bool FlashHoldsImage() {
        const std::vector<std::uint8_t> flash = Cam().FlashBytes();
        return std::equal(image_.begin(), image_.end(), flash.begin());
    }

    std::shared_ptr<emu::EmuBackend> emu_;
    const std::vector<std::uint8_t> image_ = Family(0x0900, 0xBEFA, 0x0708, 0x2400);
};

TEST_F(BootLoaderSweep, EveryCutLeavesACameraTheProductCanFinish) {
    Install();
    const std::uint64_t before = Cam().RequestCount();
    const Outcome clean = SearchAndUpdate();
    ASSERT_EQ(clean.search, app::SearchOutcome::Found);
    ASSERT_EQ(clean.result, std::optional<HRESULT>(0));
    const std::uint64_t requests = Cam().RequestCount() - before;
    Wait(5'000'000);
    ASSERT_TRUE(FlashHoldsImage());
    TearDown();

    // Where the search stands between requests of the update: a cut at k
    // stops request k and everything after it.
    std::uint64_t firmwareOld = 0, firmwareNew = 0, updateMode = 0, rom = 0, finishedByProduct = 0;
    for (std::uint64_t k = 1; k <= requests; ++k) {
        SCOPED_TRACE("cut at request " + std::to_string(k));
        Install();
        const Outcome cut = SearchAndUpdate(k);
        ASSERT_EQ(cut.search, app::SearchOutcome::Found);
        // A run that ended before request k leaves the cut unused; it must
        // not strike the next search instead.
        Cam().ClearFaults();
        Wait(5'000'000);
        ASSERT_TRUE(Cam().Present());
        const sim::UsbIdentity id = Cam().Identity();
        if (cut.result == std::optional<HRESULT>(0)) {
            EXPECT_TRUE(FlashHoldsImage()) << "success reported";
        }
        if (id.vid == 0x2588) {
            (id.rev == 0x0708 ? firmwareNew : firmwareOld)++;
        } else {
            (id.pid == 0x2089 ? updateMode : rom)++;
        }
        const Outcome again = SearchAndUpdate();
        if (again.search == app::SearchOutcome::Found) {
            EXPECT_EQ(again.result, std::optional<HRESULT>(0));
            Wait(5'000'000);
            ++finishedByProduct;
        } else if (again.search == app::SearchOutcome::UpToDate) {
            ++finishedByProduct;
        } else {
            ADD_FAILURE() << "the product's search did not take the camera (" << std::hex << id.vid << ":" << id.pid
                          << ")";
        }
        EXPECT_TRUE(FlashHoldsImage());
        EXPECT_EQ(Cam().Identity().rev, 0x0708);
        TearDown();
    }
    std::printf("[ SWEEP    ] %llu cut points: camera back in old firmware %llu, new firmware %llu, boot-loader "
                "update mode %llu, boot ROM %llu; finished through the application core %llu\n",
                static_cast<unsigned long long>(requests), static_cast<unsigned long long>(firmwareOld),
                static_cast<unsigned long long>(firmwareNew), static_cast<unsigned long long>(updateMode),
                static_cast<unsigned long long>(rom), static_cast<unsigned long long>(finishedByProduct));
}

}  // namespace
