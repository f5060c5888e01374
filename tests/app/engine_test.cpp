// The engine's structured results: the flash read refuses what a camera
// answers out of bounds, the check of a camera gone away reads nothing, and
// the update's result follows the updater's run on the simulated camera.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "app/core/engine.h"
#include "app/core/updater.h"
#include "camlib/diag/reason.h"
#include "firmware_image/firmware_image.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"
#include "tests/app/fakes.h"

namespace {

// One camera whose flash answers are scripted; its flash holds the low byte
// of each address.
class FlashLibrary final : public app::CameraLibrary {
public:
    // Returned by GetFlashType, which always reports type 17.
    HRESULT typeResult = S_OK;
    HRESULT sizeResult = S_OK;
    // Reported flash size; 0x20000 is the default the ranges below are measured against.
    std::uint32_t size = 0x20000;
    HRESULT readResult = S_OK;
    // How many bytes fewer than asked ReadFlash returns; 0 gives exactly end minus start.
    std::int64_t readShortBy = 0;
    // Counts ReadFlash calls, so a row can tell a refusal before reading from a rejection after
    // it.
    int reads = 0;

    // One camera only, so index 1 is a camera that does not exist.
    HRESULT CountCameras(std::int32_t* count) override {
        *count = 1;
        return S_OK;
    }
    HRESULT CreateAndInitialise(std::int32_t) override { return S_OK; }
    HRESULT GetInformation(std::int32_t, app::CameraRecord* record) override {
        *record = {};
        return S_OK;
    }
    HRESULT GetFlashType(std::int32_t, std::uint8_t* type) override {
        *type = 17;
        return typeResult;
    }
    HRESULT Download(std::int32_t, const app::DownloadArguments&) override { return E_FAIL; }
    HRESULT GetFlashSize(std::int32_t, std::uint8_t, std::uint32_t* out) override {
        *out = size;
        return sizeResult;
    }
    HRESULT ReadFlash(std::int32_t, std::uint8_t, std::uint32_t start, std::uint32_t end,
                      std::vector<std::uint8_t>* data) override {
        ++reads;
        data->clear();
        // Each byte is the low byte of its address, so the first byte shows where the read began.
        for (std::uint64_t a = start; a + readShortBy < end; ++a) data->push_back(static_cast<std::uint8_t>(a));
        // The rows expect the failing code back, so NoteReason is relied on to return the code it
        // is given after noting LengthNotAllowed.
        return readResult == S_OK ? S_OK : diag::NoteReason(diag::Reason::LengthNotAllowed, readResult);
    }
    HRESULT FindAgain(std::int32_t, const std::string&, std::uint8_t, app::CameraRecord*) override { return E_FAIL; }
    void ReleaseAll() override {}
    void DestroyAll() override {}
    std::int32_t HandleCount() const override { return 1; }
    bool DownloadBuilt() const override { return true; }
};

TEST(EngineReadFlash, RefusesWhatTheCameraAnswersOutOfBounds) {
    constexpr HRESULT kReadFailed = 0x8007001F;
    struct Row {
        const char* name;
        // Changes the library before the engine is built around it.
        void (*script)(FlashLibrary&);
        std::int32_t index;
        // An empty range means the whole flash from 0; "a range inside" ends exactly at 0x1FF00 +
        // 0x100 = 0x20000, while one more byte is refused without reading.
        app::FlashRange range;
        HRESULT result;
        // Failed queries and out-of-bounds ranges never reach the library; short and long answers
        // are read and then refused.
        bool reads;
    };
    const Row rows[] = {
        {"whole flash", [](FlashLibrary&) {}, 0, {}, S_OK, true},
        {"a range inside", [](FlashLibrary&) {}, 0, {0x1FF00, 0x100}, S_OK, true},
        {"no such camera", [](FlashLibrary&) {}, 1, {}, E_INVALIDARG, false},
        {"flash type unknown", [](FlashLibrary& l) { l.typeResult = 0x8007001F; }, 0, {}, 0x8007001F, false},
        {"size refused", [](FlashLibrary& l) { l.sizeResult = 87; }, 0, {}, 87, false},
        {"size zero", [](FlashLibrary& l) { l.size = 0; }, 0, {}, E_UNEXPECTED, false},
        {"size beyond any part", [](FlashLibrary& l) { l.size = app::kLargestFlash + 1; }, 0, {}, E_UNEXPECTED,
         false},
        {"range past the end", [](FlashLibrary&) {}, 0, {0x1FF00, 0x101}, E_INVALIDARG, false},
        {"range start past the end", [](FlashLibrary&) {}, 0, {0x20000, 0}, E_INVALIDARG, false},
        {"range wrapping", [](FlashLibrary&) {}, 0, {0x100, 0xFFFFFFFF}, E_INVALIDARG, false},
        {"short read", [](FlashLibrary& l) { l.readShortBy = 1; }, 0, {}, E_UNEXPECTED, true},
        {"long read", [](FlashLibrary& l) { l.readShortBy = -1; }, 0, {}, E_UNEXPECTED, true},
        {"read failed", [](FlashLibrary& l) { l.readResult = kReadFailed; }, 0, {}, kReadFailed, true},
    };
    const std::vector<std::uint8_t> image(16, 0);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        FlashLibrary library;
        row.script(library);
        app::Engine engine(library, image);
        const app::FlashRead read = engine.ReadFlash(row.index, row.range);
        EXPECT_EQ(read.result, row.result);
        EXPECT_EQ(library.reads, row.reads ? 1 : 0);
        if (row.result != S_OK) {
            EXPECT_TRUE(read.data.empty());
            continue;
        }
        // A zero length means up to the end of the flash: the whole-flash row expects 0x20000 - 0
        // = 0x20000 bytes.
        const std::uint32_t length = row.range.length ? row.range.length : library.size - row.range.start;
        ASSERT_EQ(read.data.size(), length);
        EXPECT_EQ(read.start, row.range.start);
        // For 0x1FF00 the first byte must be 0x00, the low byte of the start address.
        EXPECT_EQ(read.data.front(), static_cast<std::uint8_t>(row.range.start));
        EXPECT_EQ(read.flashType, 17);
        EXPECT_EQ(read.flashSize, library.size);
    }
    // The reason the library gave goes with its code.
    FlashLibrary library;
    library.readResult = kReadFailed;
    // The reason the library noted comes back next to its failing code.
    EXPECT_EQ(app::Engine(library, image).ReadFlash(0).reason, diag::Reason::LengthNotAllowed);
}

// The default camera, placed on port 1, with a generated 058 image of the given release in its
// flash.
sim::CameraConfig Model(std::uint16_t release) {
    sim::CameraConfig c = sim::DefaultCamera();
    c.port = 1;
    klm::firmware::ImageSpec image;
    image.release = release;
    c.flashImage = klm::firmware::Generate058Image(image);
    return c;
}

class EngineOnSimulator : public ::testing::Test {
protected:
    void Install(const sim::CameraConfig& camera) {
        sim::Scenario s;
        s.cameras = {camera};
        emu_ = emu::EmuBackend::Make(sim::MakeBus(s));
        // The backend is kept so a test can reach its bus, for example to unplug the camera.
        platform::InstallBackend(emu_);
    }
    // Uninstalling lets the next test start with no bus installed.
    void TearDown() override { platform::InstallBackend(nullptr); }
    std::shared_ptr<emu::EmuBackend> emu_;
    const std::vector<std::uint8_t> image_ = klm::firmware::NewImage();
};

// A front end's session on the installed bus: the updater with its view and
// a timer that follows the download, and the engine beneath it.
struct Session {
    // The timer must follow the updater's state before Initialise runs, and the engine can only be
    // taken once the updater exists.
    explicit Session(std::span<const std::uint8_t> image) {
        updater.emplace(cameras, view, image, timer);
        timer->Follow(updater->MutableState());
        updater->Initialise({2026, 3, 7});
        engine = &updater->GetEngine();
    }
    // The updater is closed and dropped before the cameras' handles are destroyed, and the engine
    // pointer is cleared because the engine belongs to the updater.
    ~Session() {
        updater->Close();
        engine = nullptr;
        updater.reset();
        cameras.DestroyAll();
    }
    app::CamlibCameras cameras;
    apptest::RecordingView view;
    std::shared_ptr<apptest::FollowingTimer> timer = std::make_shared<apptest::FollowingTimer>();
    // Optional so that it is built after the cameras, view and timer it uses and is destroyed
    // explicitly, before them.
    std::optional<app::Updater> updater;
    app::Engine* engine = nullptr;  // the updater's
};

// Written, the flash holds the image; the camera gone, the check reads
// nothing and reports no verdict.
TEST_F(EngineOnSimulator, VerifyFollowsTheCameraAndItsFlash) {
    Install(Model(0x0428));
    Session session(image_);
    app::Engine& engine = *session.engine;
    const app::SearchResult search = app::SearchNow(*session.updater);
    ASSERT_EQ(search.outcome, app::SearchOutcome::Found);
    ASSERT_EQ(search.chosen, 0);
    ASSERT_EQ(search.cameras.size(), 1u);

    const app::FlashVerify before = engine.Verify(0, image_);
    ASSERT_TRUE(before.read.Ok());
    ASSERT_TRUE(before.report);
    EXPECT_FALSE(before.report->Intact());
    EXPECT_EQ(before.camera.rev, 0x0428);

    ASSERT_EQ(app::UpdateNow(*session.updater).outcome, app::UpdateOutcome::Updated);
    // The handle found the restarted camera again; the record stays the
    // search's.
    const app::FlashVerify after = engine.Verify(0, image_);
    ASSERT_TRUE(after.read.Ok());
    ASSERT_TRUE(after.report);
    EXPECT_TRUE(after.report->Intact());

    // The camera Model placed on port 1 is pulled from the bus the engine still holds a handle to.
    emu_->GetBus().At(1, 1)->Unplug();
    const app::FlashVerify gone = engine.Verify(0, image_);
    EXPECT_NE(gone.read.result, S_OK);
    EXPECT_TRUE(gone.read.data.empty());
    EXPECT_FALSE(gone.report);
    // Only index 0 exists, so index 1 is refused as an argument.
    EXPECT_EQ(engine.Verify(1, image_).read.result, E_INVALIDARG);
}

// While a search of the dialogs' kind runs, the engine neither reads the
// cameras it is replacing nor takes the refused update for the one before.
TEST_F(EngineOnSimulator, WaitsForNoRunningSearch) {
    Install(Model(0x0428));
    Session session(image_);
    app::Engine& engine = *session.engine;
    ASSERT_EQ(app::SearchNow(*session.updater).outcome, app::SearchOutcome::Found);
    ASSERT_EQ(app::UpdateNow(*session.updater).outcome, app::UpdateOutcome::Updated);

    apptest::HeldRequest held;
    // The search's callback blocks in Pass until Open, which holds the search running.
    ASSERT_TRUE(session.updater->StartSearch([&](app::SearchOutcome) { held.Pass(); }));
    // Waiting until the callback has arrived means the search is surely still running for the
    // calls below.
    held.WaitArrived();
    EXPECT_EQ(engine.ReadFlash(0).result, E_INVALID_STATE);
    EXPECT_FALSE(engine.Verify(0, image_).report);
    const app::SearchResult notSearched = app::SearchNow(*session.updater);
    EXPECT_FALSE(notSearched.searched);
    EXPECT_TRUE(notSearched.cameras.empty());
    EXPECT_FALSE(notSearched.chosen);
    const app::UpdateResult refused = app::UpdateNow(*session.updater);
    // Still inside shows the refusal came while the search was held, not after it.
    EXPECT_TRUE(held.inside);  // answered without waiting for the search
    EXPECT_EQ(refused.outcome, app::UpdateOutcome::Failed);
    EXPECT_FALSE(refused.download);
    EXPECT_FALSE(refused.restartChecked);
    EXPECT_FALSE(refused.after);
    // Releasing the search and joining the workers makes flash reads allowed again.
    held.Open();
    session.updater->JoinWorkers();
    EXPECT_TRUE(engine.ReadFlash(0).Ok());
}

// The update's result through the updater's own run: the camera before and
// after, the download's code, and whether the connection was cut.
TEST_F(EngineOnSimulator, UpdateResultTellsACutConnectionFromAnUpdate) {
    sim::CameraConfig unplugged = Model(0x0428);
    sim::Fault unplug;
    unplug.kind = sim::Fault::Kind::UnplugAtRequest;
    // The unplug comes at request 150, which the row's name places during the write.
    unplug.request = 150;
    unplugged.faults.push_back(unplug);
    struct Row {
        const char* name;
        sim::CameraConfig camera;
        app::UpdateOutcome outcome;
        bool written;  // the download returned success
        bool cutOff;
        std::optional<std::uint16_t> revisionAfter;
    };
    const Row rows[] = {
        {"updated", Model(0x0428), app::UpdateOutcome::Updated, true, false, 0x0708},
        {"unplugged during the write", unplugged, app::UpdateOutcome::CutOff, false, true, std::nullopt},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Install(row.camera);
        Session session(image_);
        ASSERT_EQ(app::SearchNow(*session.updater).outcome, app::SearchOutcome::Found);
        const app::UpdateResult result = app::UpdateNow(*session.updater);
        EXPECT_EQ(result.outcome, row.outcome);
        ASSERT_TRUE(result.download);
        // The download code alone tells whether the camera went away, and the result's cutOff
        // agrees with it.
        EXPECT_EQ(*result.download == S_OK, row.written);
        EXPECT_EQ(app::CameraWentAway(*result.download), row.cutOff);
        EXPECT_EQ(result.cutOff, row.cutOff);
        ASSERT_TRUE(result.before);
        EXPECT_EQ(result.before->rev, 0x0428);
        // The restart is checked only after a download that returned success.
        EXPECT_EQ(result.restartChecked, row.written);
        ASSERT_EQ(result.after.has_value(), row.revisionAfter.has_value());
        if (result.after) {
            EXPECT_EQ(result.after->rev, *row.revisionAfter);
        }
        // The pane said the same.
        std::lock_guard g(session.view.m);
        EXPECT_NE(session.view.pane.find(row.cutOff ? app::kCutOff3011 : app::kSuccess), std::u16string::npos);
    }
}

}  // namespace
