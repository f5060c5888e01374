// Why an update failed, as the dialogs' workflow learns it from the camera
// library on simulated cameras: the reason the library noted for the run and
// the line that tells the user what to do. klm-tool refuses some of these
// images itself before the library sees them; the dialogs do not.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/core/camlib_cameras.h"
#include "app/core/failure_reason.h"
#include "app/core/updater.h"
#include "firmware_image/firmware_image.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"

namespace {

struct Row {
    const char* name;
    nlohmann::json camera;
    app::Failure failure;
    HRESULT result;
    bool flashUnchanged;
};

nlohmann::json Camera(const char* letter, nlohmann::json flash, nlohmann::json chip = nlohmann::json::object()) {
    chip["letter"] = letter;
    return {{"kind", "quorran"}, {"hub", 1}, {"port", 1}, {"chip", chip}, {"flash", flash}};
}

TEST(FailureReason, TheLibrarysReasonForTheRunReachesTheUser) {
    nlohmann::json pinned = Camera("k", {{"part", "W25X10CL"}, {"generator", "old"}, {"status", "0x9C"}},
                                   {{"wp_markers", false}});
    pinned["faults"] = {{{"type", "write_protect_pin"}}};
    nlohmann::json marked = pinned;
    marked["chip"]["wp_markers"] = true;
    const Row rows[] = {
        {"updated", Camera("k", {{"part", "W25X10CL"}, {"generator", "old"}}), app::Failure::None, S_OK, false},
        {"058 image on a 062 camera",
         Camera("q", {{"part", "GD25LQ80"}, {"generator", "q_normal"}, {"release", "0x0428"}}),
         app::Failure::UnknownImageType, E_UNEXPECTED, true},
        {"firmware that reports its flash protected", marked, app::Failure::WriteProtected, E_FAIL, true},
        {"flash locked by its pin, firmware without the markers", pinned, app::Failure::ReadBackDiffers, 1, true},
    };
    const std::vector<std::uint8_t> image = klm::firmware::NewImage();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        sim::Scenario scenario;
        std::string error;
        ASSERT_TRUE(sim::ParseScenario(nlohmann::json{{"cameras", {row.camera}}}.dump(), "", &scenario, &error))
            << error;
        auto emu = emu::EmuBackend::Make(sim::MakeBus(scenario));
        platform::InstallBackend(emu);
        const std::vector<std::uint8_t> before = emu->GetBus().All().front()->FlashBytes();
        {
            app::CamlibCameras cameras;
            apptest::RecordingView view;
            auto timer = std::make_shared<apptest::FollowingTimer>();
            app::Updater updater(cameras, view, image, timer);
            timer->Follow(updater.MutableState());
            updater.Initialise({2026, 3, 7});
            ASSERT_EQ(updater.Search(), app::SearchOutcome::Found);
            updater.Update();
            updater.WaitForDownload();
            updater.StopWatching();
            updater.JoinWorkers();
            const auto& state = updater.State();
            EXPECT_EQ(state.downloadResult, std::optional<HRESULT>(row.result));
            const app::Failure failure =
                app::FailureOfUpdate(state.outcome.value_or(app::UpdateOutcome::Failed), state.downloadResult,
                                     state.downloadReason);
            EXPECT_EQ(failure, row.failure) << app::FailureName(failure);
            if (row.failure != app::Failure::None) {
                // One line each, in both languages.
                for (const app::Language language : {app::Language::Japanese, app::Language::English}) {
                    const std::string line = app::FailureLine(failure, language);
                    EXPECT_FALSE(line.empty());
                    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
                }
            }
            updater.Close();
            cameras.DestroyAll();
        }
        EXPECT_EQ(emu->GetBus().All().front()->FlashBytes() == before, row.flashUnchanged);
        platform::InstallBackend(nullptr);
    }
}

// A reason noted outside the download's scope is not taken for its own, and
// a code alone never invents a reason.
TEST(FailureReason, OnlyWhatTheRunReportedCounts) {
    diag::NoteReason(diag::Reason::WriteProtected);  // no scope: goes nowhere
    {
        diag::ReasonScope outer;
        {
            diag::ReasonScope inner;
            diag::NoteReason(diag::Reason::ReadBackDiffers);
            diag::NoteReason(diag::Reason::WriteProtected);
            EXPECT_EQ(inner.For(E_FAIL), diag::Reason::ReadBackDiffers);  // the first one wins
        }
        {
            // A step that runs after the download already failed (a digest
            // patch finding a difference) does not explain that failure.
            diag::ReasonScope scope;
            (void)diag::NoteReason(diag::Reason::ReadBackDiffers, 1);
            (void)diag::NoteReason(diag::Reason::WriteProtected, E_FAIL);
            EXPECT_EQ(scope.For(0x8007001F), diag::Reason::None);
            EXPECT_EQ(scope.For(E_FAIL), diag::Reason::WriteProtected);
            EXPECT_EQ(scope.For(1), diag::Reason::ReadBackDiffers);
        }
        EXPECT_EQ(outer.For(E_FAIL), diag::Reason::None);
    }
    EXPECT_EQ(app::FailureOfUpdate(app::UpdateOutcome::Failed, E_FAIL, diag::Reason::None), app::Failure::Other);
    EXPECT_EQ(app::FailureOfUpdate(app::UpdateOutcome::Failed, 1, diag::Reason::None), app::Failure::Other);
    EXPECT_EQ(app::FailureOfUpdate(app::UpdateOutcome::Failed, std::nullopt, diag::Reason::None),
              app::Failure::FlashTypeQuery);
    app::FailureFacts facts;
    facts.result = E_FAIL;
    EXPECT_NE(app::FailureLine(app::Failure::Other, app::Language::English, facts).find("0x80004005"), std::string::npos);
}

}  // namespace
