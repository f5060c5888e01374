// klm-updater.exe's dialog on the simulated default bus: dialog 129 from the
// resources, run modally by the program's own dialog procedure, driven from
// a second thread through window messages as a user would.
#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <cstring>
#include <thread>
#include <vector>

#include "app/core/camlib_cameras.h"
#include "camlib/session/camera.h"
#include "app/core/messages.h"
#include "app/firmware/firmware.h"
#include "app/win32/dialog_driver.h"
#include "app/win32/main_dialog.h"
#include "klm_version.h"
#include "platform/emu/emu_backend.h"
#include "platform/test_backend.h"
#include "platform/windows/com_adapters.h"
#include "tests/platform/windows/fake_com.h"
#include "tests/app/fakes.h"

namespace {

using apptest::GatedClock;

using namespace std::chrono_literals;
using app::win::DialogDriver;


std::u16string WindowText(HWND window) {
    wchar_t text[512] = {};
    const int n = GetWindowTextW(window, text, 512);
    return std::u16string(reinterpret_cast<const char16_t*>(text), static_cast<std::size_t>(n > 0 ? n : 0));
}

std::wstring ClassOf(HWND window) {
    wchar_t name[64] = {};
    GetClassNameW(window, name, 64);
    return name;
}

LOGFONTW FontOf(HWND window) {
    LOGFONTW font{};
    GetObjectW(reinterpret_cast<HFONT>(SendMessageW(window, WM_GETFONT, 0, 0)), sizeof(font), &font);
    return font;
}

// Lets a held download go on when a test ends, early or not.
struct ReleaseOnExit {
    GatedClock& clock;
    ~ReleaseOnExit() { clock.held = false; }
};

// A message box that thread shows over the dialog, or null.
HWND MessageBoxOf(DWORD thread, HWND dialog) {
    struct Search {
        HWND dialog;
        HWND found = nullptr;
    } search{dialog};
    EnumThreadWindows(
        thread,
        [](HWND window, LPARAM arg) -> BOOL {
            auto* s = reinterpret_cast<Search*>(arg);
            if (window == s->dialog || ClassOf(window) != L"#32770" || !IsWindowVisible(window)) return TRUE;
            s->found = window;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// Dialog template 129 as the resource holds it (the extended template format:
// a header, the font, then one DWORD-aligned record per control).
struct TemplateItem {
    DWORD style = 0;
    RECT units{};  // x, y, x + width, y + height
    int id = 0;
    std::u16string cls, text;
};
struct DialogTemplate {
    DWORD style = 0;
    RECT units{};
    std::u16string title, face;
    WORD pointSize = 0, weight = 0;
    std::vector<TemplateItem> items;
};

class TemplateReader {
public:
    TemplateReader(const BYTE* data, std::size_t size) : data_(data), size_(size) {}
    bool ok() const { return ok_; }
    template <class T>
    T Read() {
        T value{};
        if (pos_ + sizeof(T) > size_) {
            ok_ = false;
            return value;
        }
        std::memcpy(&value, data_ + pos_, sizeof(T));
        pos_ += sizeof(T);
        return value;
    }
    // A name or an ordinal; ordinals of the predefined classes become their names.
    std::u16string NameOrOrdinal() {
        if (Peek() == 0xFFFF) {
            (void)Read<WORD>();
            switch (const WORD ordinal = Read<WORD>()) {
                case 0x80: return u"Button";
                case 0x82: return u"Static";
                default: return u"#" + std::u16string(1, static_cast<char16_t>(u'0' + ordinal % 10));
            }
        }
        std::u16string text;
        while (ok_) {
            const auto c = Read<char16_t>();
            if (c == 0) break;
            text.push_back(c);
        }
        return text;
    }
    void AlignToDword() { pos_ = (pos_ + 3) & ~std::size_t{3}; }

private:
    WORD Peek() const {
        WORD w = 0;
        if (pos_ + 2 <= size_) std::memcpy(&w, data_ + pos_, 2);
        return w;
    }
    const BYTE* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    bool ok_ = true;
};

std::u16string Lower(std::u16string_view text) {
    std::u16string out(text);
    for (char16_t& c : out)
        if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
    return out;
}

RECT Units(TemplateReader& r) {
    const short x = r.Read<short>(), y = r.Read<short>(), cx = r.Read<short>(), cy = r.Read<short>();
    return RECT{x, y, x + cx, y + cy};
}

bool LoadTemplate(int id, DialogTemplate* out) {
    HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(5));  // RT_DIALOG
    if (!found) return false;
    const auto* data = static_cast<const BYTE*>(LockResource(LoadResource(nullptr, found)));
    TemplateReader r(data, SizeofResource(nullptr, found));
    if (r.Read<WORD>() != 1 || r.Read<WORD>() != 0xFFFF) return false;  // version 1 of the extended format
    (void)r.Read<DWORD>();                                                // help id
    (void)r.Read<DWORD>();                                                // extended style
    out->style = r.Read<DWORD>();
    const WORD count = r.Read<WORD>();
    out->units = Units(r);
    (void)r.NameOrOrdinal();  // menu
    (void)r.NameOrOrdinal();  // window class
    out->title = r.NameOrOrdinal();
    out->pointSize = r.Read<WORD>();
    out->weight = r.Read<WORD>();
    (void)r.Read<BYTE>();  // italic
    (void)r.Read<BYTE>();  // character set
    out->face = r.NameOrOrdinal();
    for (WORD i = 0; i < count && r.ok(); ++i) {
        r.AlignToDword();
        TemplateItem item;
        (void)r.Read<DWORD>();  // help id
        (void)r.Read<DWORD>();  // extended style
        item.style = r.Read<DWORD>();
        item.units = Units(r);
        item.id = static_cast<int>(r.Read<DWORD>());
        item.cls = r.NameOrOrdinal();
        item.text = r.NameOrOrdinal();
        const WORD extra = r.Read<WORD>();
        for (WORD k = 0; k < extra; ++k) (void)r.Read<BYTE>();
        out->items.push_back(item);
    }
    return r.ok();
}

class Win32DialogTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_NE(app::win::LoadDialogControls(), nullptr) << "no Riched20.dll"; }
    void SetUp() override { Use(emu::EmuBackend::Make()); }
    void TearDown() override {
        cameras_.reset();
        platform::InstallBackend(nullptr);
    }
    void Use(std::shared_ptr<emu::EmuBackend> emu) {
        cameras_.reset();
        emu_ = std::move(emu);
        platform::InstallBackend(emu_);
        cameras_ = std::make_unique<app::CamlibCameras>();
    }

    // Runs dialog 129 modally on this thread, as the program does, while
    // `user` acts on it from a thread of its own; returns the dialog's result.
    // Should `user` stop half-way, the dialog is ended for it.
    INT_PTR RunDialog(const std::function<void(DialogDriver&)>& user,
                      app::Language language = app::Language::Japanese) {
        app::win::DialogSetup setup{cameras_.get(),
                                    std::span<const std::uint8_t>(EmbeddedFirmware(), EmbeddedFirmwareSize()), nullptr};
        setup.language = language;
        const DWORD thread = GetCurrentThreadId();
        dialogThread_ = thread;
        std::thread actor([&] {
            // The modal loop shows the dialog once it first has nothing to
            // do; from then on, a hidden dialog is one that has ended.
            HWND dialog = DialogDriver::Find(thread, 10s);
            if (!dialog || !DialogDriver::WaitFor([&] { return IsWindowVisible(dialog) != FALSE; }, 10s)) {
                ADD_FAILURE() << "dialog 129 did not open";
                return;
            }
            DialogDriver d(dialog);
            user(d);
            // Escape until it takes (it does nothing while an update runs),
            // confirming a close question left open. Only messages: the
            // dialog's state may be gone at any moment.
            for (int i = 0; i < 600 && IsWindow(dialog); ++i) {
                if (HWND box = MessageBoxOf(thread, dialog)) PostMessageW(box, WM_COMMAND, IDYES, 0);
                PostMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
                std::this_thread::sleep_for(100ms);
            }
        });
        const INT_PTR result = DialogBoxParamW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(IDD_MAIN), nullptr,
                                               app::win::MainDlgProc, reinterpret_cast<LPARAM>(&setup));
        actor.join();
        return result;
    }

    // Searches and starts the update with the download held at a protocol pause.
    void StartHeldUpdate(DialogDriver& d, GatedClock& clock) {
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s));
        clock.held = true;
        ASSERT_TRUE(d.Click(IDC_UPDATE));
        ASSERT_TRUE(DialogDriver::WaitFor(
            [&] { return clock.waiting.load() && d.PaneText().ends_with(app::kUpdating); }, 30s));
    }

    std::shared_ptr<emu::EmuBackend> emu_;
    std::unique_ptr<app::CamlibCameras> cameras_;
    DWORD dialogThread_ = 0;
};

TEST_F(Win32DialogTest, TemplateGivesTheControlsTheirPlacesAndStartState) {
    struct Row {
        int id;
        std::u16string_view cls;
        std::u16string_view text;
        RECT units;  // x, y, x + width, y + height in dialog units
        DWORD style;
    };
    constexpr DWORD kChild = WS_CHILD | WS_VISIBLE;
    constexpr DWORD kButton = kChild | WS_TABSTOP | BS_PUSHBUTTON;
    const Row rows[] = {
        {IDC_PROGRESS, u"msctls_progress32", u"", {7, 168, 367, 182}, kChild | WS_BORDER},
        {IDC_SEARCH, u"Button", app::kButtonSearch, {373, 21, 473, 37}, kButton},
        {IDC_UPDATE, u"Button", app::kButtonUpdate, {373, 42, 473, 58}, kButton | WS_DISABLED},
        {IDC_DISTRIBUTOR, u"Button", app::kButtonDistributor, {373, 63, 473, 79}, kButton},
        {IDC_LABEL, u"Static", app::kLabelMessages, {7, 7, 87, 21}, kChild | WS_GROUP | SS_LEFT},
        {IDC_PANE, u"RichEdit20W", u"", {7, 21, 367, 161}, kChild | WS_BORDER | WS_VSCROLL | ES_MULTILINE | ES_READONLY},
        {IDC_CLEAR, u"Button", app::kButtonClear, {373, 84, 473, 100}, kButton},
    };

    DialogTemplate t;
    ASSERT_TRUE(LoadTemplate(IDD_MAIN, &t));
    EXPECT_EQ(t.style, static_cast<DWORD>(DS_SETFONT | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU));
    EXPECT_TRUE(EqualRect(&t.units, std::data({RECT{0, 0, 480, 200}})));
    EXPECT_EQ(t.title, u"Dialog");
    EXPECT_EQ(t.face, u"MS UI Gothic");
    EXPECT_EQ(t.pointSize, 8);
    EXPECT_EQ(t.weight, FW_NORMAL);
    ASSERT_EQ(t.items.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        const TemplateItem& item = t.items[i];
        SCOPED_TRACE(row.id);
        EXPECT_EQ(item.id, row.id);
        // Class names are case-blind; the resource compiler stores them in capitals.
        EXPECT_EQ(Lower(item.cls), Lower(row.cls));
        EXPECT_EQ(item.text, row.text);
        EXPECT_TRUE(EqualRect(&item.units, &row.units));
        EXPECT_EQ(item.style, row.style);
    }

    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);

    const INT_PTR result = RunDialog([&](DialogDriver& d) {
        // The controls made from it, in template order, at their places.
        HWND dialog = d.Dialog();
        HWND child = GetWindow(dialog, GW_CHILD);
        for (const Row& row : rows) {
            SCOPED_TRACE(row.id);
            HWND control = d.Item(row.id);
            ASSERT_NE(control, nullptr);
            EXPECT_EQ(control, child);
            child = GetWindow(child, GW_HWNDNEXT);
            EXPECT_EQ(ClassOf(control), std::wstring(row.cls.begin(), row.cls.end()));
            if (row.id != IDC_PANE) {
                EXPECT_EQ(WindowText(control), row.text);
            }
            RECT expected = row.units;
            MapDialogRect(dialog, &expected);
            RECT actual{};
            GetWindowRect(control, &actual);
            MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&actual), 2);
            EXPECT_TRUE(EqualRect(&expected, &actual))
                << "at " << actual.left << "," << actual.top << "-" << actual.right << "," << actual.bottom
                << ", not " << expected.left << "," << expected.top << "-" << expected.right << "," << expected.bottom;
            EXPECT_EQ(d.Enabled(row.id), (row.style & WS_DISABLED) == 0);
        }
        EXPECT_EQ(child, nullptr) << "a control the template does not have";

        // 480 x 200 units of 8-point "MS UI Gothic".
        RECT size{0, 0, 480, 200};
        MapDialogRect(dialog, &size);
        RECT client{};
        GetClientRect(dialog, &client);
        EXPECT_TRUE(EqualRect(&size, &client));
        const LOGFONTW face = FontOf(dialog);
        EXPECT_STREQ(face.lfFaceName, L"MS UI Gothic");
        EXPECT_EQ(face.lfHeight, -MulDiv(8, dpi, 72));

        // The caption carries the program's version; the pane the guide in 12-point text.
        std::u16string version;
        for (const char c : std::string_view(KLM_VERSION)) version.push_back(static_cast<char16_t>(c));
        EXPECT_EQ(d.Caption(), u"KLM-TR4410Cファームウェア更新ツール Ver." + version);
        EXPECT_EQ(d.PaneText(), app::kSearchGuide);
        CHARFORMATW format{};
        format.cbSize = sizeof(format);
        SendMessageW(d.Item(IDC_PANE), EM_GETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));
        EXPECT_EQ(format.yHeight, 240);
        PBRANGE range{};
        SendMessageW(d.Item(IDC_PROGRESS), PBM_GETRANGE, FALSE, reinterpret_cast<LPARAM>(&range));
        EXPECT_EQ(range.iLow, 0);
        EXPECT_EQ(range.iHigh, 100);
        EXPECT_EQ(d.Progress(), 0);

        // The GUI font a quarter larger, shared by the label and the buttons only.
        LOGFONTW gui{};
        GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(gui), &gui);
        const LRESULT enlarged = SendMessageW(d.Item(IDC_SEARCH), WM_GETFONT, 0, 0);
        EXPECT_EQ(FontOf(d.Item(IDC_SEARCH)).lfHeight, static_cast<LONG>(gui.lfHeight * 1.25));
        for (int id : {IDC_LABEL, IDC_UPDATE, IDC_DISTRIBUTOR, IDC_CLEAR})
            EXPECT_EQ(SendMessageW(d.Item(id), WM_GETFONT, 0, 0), enlarged) << id;
        for (int id : {IDC_PANE, IDC_PROGRESS}) EXPECT_NE(SendMessageW(d.Item(id), WM_GETFONT, 0, 0), enlarged) << id;

        // Command 1, as Enter gives it, ends the dialog with result 1.
        SendMessageW(dialog, WM_COMMAND, IDOK, 0);
    });
    EXPECT_EQ(result, app::win::kResultOk);
}

TEST_F(Win32DialogTest, SearchAndUpdateTheDefaultCameraToTheLatestRevision) {
    sim::Camera* camera = emu_->GetBus().At(1, 1);
    ASSERT_NE(camera, nullptr);
    ASSERT_EQ(camera->Identity().rev, 0x0428);
    const INT_PTR result = RunDialog([&](DialogDriver& d) {
        ASSERT_TRUE(d.Click(IDC_CLEAR));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.PaneText().empty(); }, 10s));
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s));
        EXPECT_EQ(d.PaneText(), app::kFound);
        EXPECT_TRUE(d.Enabled(IDC_SEARCH));

        ASSERT_TRUE(d.Click(IDC_UPDATE));
        const std::u16string done = std::u16string(app::kFound) + std::u16string(app::kUpdating) +
                                    std::u16string(app::kSuccess);
        EXPECT_TRUE(DialogDriver::WaitFor(
            [&] { return d.PaneText() == done && d.Progress() == 100 && d.Enabled(IDC_SEARCH); }, 120s))
            << "pane: " << app::ToUtf8(d.PaneText()) << "\nprogress " << d.Progress();
        EXPECT_FALSE(d.Enabled(IDC_UPDATE));

        // The camera restarts with the new firmware; a new search finds it up to date.
        platform::Current().GetClock().SleepMicros(3'000'000);
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        EXPECT_TRUE(DialogDriver::WaitFor(
            [&] { return d.PaneText() == done + std::u16string(app::kUpToDate) && d.Enabled(IDC_SEARCH); }, 30s));
        EXPECT_EQ(d.Progress(), 0);
        EXPECT_FALSE(d.Enabled(IDC_UPDATE));
        ASSERT_TRUE(d.Click(IDC_DISTRIBUTOR));
        EXPECT_TRUE(DialogDriver::WaitFor(
            [&] { return d.PaneText().ends_with(app::DistributorText()); }, 10s));
        // The pane has scrolled so that its last line shows.
        HWND pane = d.Item(IDC_PANE);
        EXPECT_GT(SendMessageW(pane, EM_GETFIRSTVISIBLELINE, 0, 0), 0);

        // The close box with no update running ends the dialog as cancel.
        PostMessageW(d.Dialog(), WM_CLOSE, 0, 0);
    });
    EXPECT_EQ(result, app::win::kResultCancel);
    EXPECT_EQ(camera->Identity().rev, 0x0708);
}

// A user whose UI language is not Japanese reads the dialog in English: the
// template's texts are replaced before it first shows, and the pane speaks
// English with the same codes.
TEST_F(Win32DialogTest, TheDialogSpeaksTheLanguageItIsGiven) {
    using app::Message;
    const auto english = [](Message id) { return app::BuiltInText(id, app::Language::English); };
    const INT_PTR result = RunDialog(
        [&](DialogDriver& d) {
            const auto text = [&](int id) {
                wchar_t buffer[128] = {};
                GetDlgItemTextW(d.Dialog(), id, buffer, 128);
                return std::u16string(reinterpret_cast<const char16_t*>(buffer));
            };
            EXPECT_EQ(text(IDC_SEARCH), english(Message::ButtonSearch));
            EXPECT_EQ(text(IDC_UPDATE), english(Message::ButtonUpdate));
            EXPECT_EQ(text(IDC_DISTRIBUTOR), english(Message::ButtonDistributor));
            EXPECT_EQ(text(IDC_CLEAR), english(Message::ButtonClear));
            EXPECT_EQ(text(IDC_LABEL), english(Message::LabelMessages));
            EXPECT_TRUE(d.Caption().starts_with(english(Message::Title))) << app::ToUtf8(d.Caption());
            EXPECT_EQ(d.PaneText(), english(Message::SearchGuide));
            ASSERT_TRUE(d.Click(IDC_SEARCH));
            ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s));
            EXPECT_EQ(d.PaneText(), std::u16string(english(Message::SearchGuide)) +
                                        std::u16string(english(Message::Found)));
        },
        app::Language::English);
    EXPECT_EQ(result, app::win::kResultCancel);
}

TEST_F(Win32DialogTest, EnterEscapeAndTheCloseBoxNeverAbandonAnUpdate) {
    auto clock = std::make_shared<GatedClock>();
    Use(emu::EmuBackend::Make(std::shared_ptr<sim::Bus>(), clock));
    const INT_PTR result = RunDialog([&](DialogDriver& d) {
        ReleaseOnExit release{*clock};
        StartHeldUpdate(d, *clock);
        HWND dialog = d.Dialog();
        // Enter and Escape; Enter on the focused Search button, disabled
        // since it was pressed. The updater's own text shows at once whether
        // any of them appended.
        app::Updater& updater = *app::win::UpdaterOf(dialog);
        const std::u16string pane = updater.PaneText();
        for (int id : {IDOK, IDCANCEL, IDC_SEARCH, IDC_UPDATE}) {
            DWORD_PTR answer = 0;
            if (SendMessageTimeoutW(dialog, WM_COMMAND, id, 0, SMTO_NORMAL, 5000, &answer) == 0) {
                ADD_FAILURE() << "command " << id << " blocks the dialog";
                return;
            }
        }
        EXPECT_TRUE(IsWindowVisible(dialog)) << "the dialog has ended";
        EXPECT_EQ(updater.PaneText(), pane);

        // The close box asks first, with No as the default answer; No keeps the update.
        PostMessageW(dialog, WM_CLOSE, 0, 0);
        HWND box = nullptr;
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return (box = MessageBoxOf(dialogThread_, dialog)) != nullptr; }, 10s));
        EXPECT_TRUE(DialogDriver::WaitFor(
            [&] {
                GUITHREADINFO focus{};
                focus.cbSize = sizeof(focus);
                return GetGUIThreadInfo(dialogThread_, &focus) && focus.hwndFocus == GetDlgItem(box, IDNO);
            },
            10s))
            << "the focus is not on No";
        EXPECT_EQ(GetWindowLongW(GetDlgItem(box, IDNO), GWL_STYLE) & BS_TYPEMASK, BS_DEFPUSHBUTTON);
        SendMessageW(GetDlgItem(box, IDNO), BM_CLICK, 0, 0);
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return !IsWindow(box); }, 10s));
        EXPECT_TRUE(IsWindowVisible(dialog));
        EXPECT_TRUE(updater.UpdateRunning());

        clock->held = false;
        const std::u16string tail = std::u16string(app::kUpdating) + std::u16string(app::kSuccess);
        EXPECT_TRUE(DialogDriver::WaitFor([&] { return d.PaneText().ends_with(tail) && d.Enabled(IDC_SEARCH); }, 60s));
        // Once the update has ended, Escape acts at once again.
        SendMessageW(dialog, WM_COMMAND, IDCANCEL, 0);
    });
    EXPECT_EQ(result, app::win::kResultCancel);
}

TEST_F(Win32DialogTest, CloseBoxConfirmedStopsTheUpdateThroughItsCancellation) {
    auto clock = std::make_shared<GatedClock>();
    Use(emu::EmuBackend::Make(std::shared_ptr<sim::Bus>(), clock));
    sim::Camera* camera = emu_->GetBus().At(1, 1);
    ASSERT_NE(camera, nullptr);
    std::u16string paneAtClose;
    const INT_PTR result = RunDialog([&](DialogDriver& d) {
        ReleaseOnExit release{*clock};
        StartHeldUpdate(d, *clock);
        PostMessageW(d.Dialog(), WM_CLOSE, 0, 0);
        HWND box = nullptr;
        ASSERT_TRUE(
            DialogDriver::WaitFor([&] { return (box = MessageBoxOf(dialogThread_, d.Dialog())) != nullptr; }, 10s));
        paneAtClose = d.PaneText();
        SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0);
        // The pause stays held until the cancellation has ended it: released
        // earlier, the download could finish at full speed before the
        // dialog's thread has acted on the answer.
        EXPECT_TRUE(DialogDriver::WaitFor([&] { return !clock->waiting.load(); }, 30s))
            << "the held download never saw its cancellation";
    });
    EXPECT_EQ(result, app::win::kResultCancel);
    // The dialog ended only once the held download had seen its cancellation and returned.
    EXPECT_FALSE(clock->waiting.load());
    EXPECT_TRUE(paneAtClose.ends_with(app::kUpdating));
    EXPECT_NE(camera->Identity().rev, 0x0708);
}

// A protocol pause that, like a request stuck in a driver, ignores the
// download's cancellation until the test lets it go.
class StuckClock final : public platform::Clock {
public:
    std::uint64_t NowMicros() override { return time_.NowMicros(); }
    void SleepMicros(std::uint64_t micros) override {
        while (held) {
            waiting = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        waiting = false;
        time_.SleepMicros(micros);
    }
    std::atomic<bool> held{false};
    std::atomic<bool> waiting{false};

private:
    platform::InstantClock time_;
};

TEST_F(Win32DialogTest, ClosingWithARequestStuckEndsTheDialogAndReleasesNothingUnderIt) {
    auto clock = std::make_shared<StuckClock>();
    Use(emu::EmuBackend::Make(std::shared_ptr<sim::Bus>(), clock));
    std::chrono::steady_clock::time_point confirmed;
    bool handlesWhileStuck = false;
    const INT_PTR result = RunDialog([&](DialogDriver& d) {
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s));
        clock->held = true;
        ASSERT_TRUE(d.Click(IDC_UPDATE));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return clock->waiting.load(); }, 30s));
        PostMessageW(d.Dialog(), WM_CLOSE, 0, 0);
        HWND box = nullptr;
        ASSERT_TRUE(
            DialogDriver::WaitFor([&] { return (box = MessageBoxOf(dialogThread_, d.Dialog())) != nullptr; }, 10s));
        confirmed = std::chrono::steady_clock::now();
        SendMessageW(GetDlgItem(box, IDYES), BM_CLICK, 0, 0);
    });
    const auto took = std::chrono::steady_clock::now() - confirmed;
    camera* handle = cameras_->Handle(0);
    handlesWhileStuck = handle != nullptr && handle->hand != nullptr;
    // What the program asks before it ends: a bounded no.
    const auto asked = std::chrono::steady_clock::now();
    const bool parked = !app::win::ParkedReturnedWithin(std::chrono::milliseconds(50));
    const auto answered = std::chrono::steady_clock::now() - asked;
    const bool stillStuck = clock->waiting.load();
    clock->held = false;  // the driver answers at last

    EXPECT_EQ(result, app::win::kResultCancel);
    EXPECT_LT(took, std::chrono::milliseconds(app::kUnwindWaitMs) + 3s) << "the dialog waited for the stuck request";
    EXPECT_TRUE(stillStuck);
    EXPECT_TRUE(parked);
    EXPECT_LT(answered, 3s);
    EXPECT_TRUE(handlesWhileStuck) << "the cameras were released under the request";
    // Once the request returns, the parked state goes and the cameras with it.
    EXPECT_TRUE(app::win::ParkedReturnedWithin(30s));
    EXPECT_TRUE(DialogDriver::WaitFor([&] { return handle == nullptr || handle->hand == nullptr; }, 30s));
}

// The capture category as Windows shows it with its camera privacy setting
// off: every device refuses the bind with E_ACCESSDENIED. The system's
// monikers reach the finder through the backend's own adapters.
class PrivacyBlockedBackend final : public platform::TestBackend {
public:
    PrivacyBlockedBackend() : TestBackend(".", "") {
        list.monikers = {&camera, &other};
        devEnum.monikers = &list;
    }
    HRESULT CreateSystemDeviceEnumerator(std::shared_ptr<platform::DeviceEnumerator>* out) override {
        *out = platform::win::WrapDeviceEnumerator(&devEnum);
        return S_OK;
    }
    fakecom::FakeMoniker camera, other;
    fakecom::FakeMonikerList list;
    fakecom::FakeDevEnum devEnum;
};

TEST_F(Win32DialogTest, CameraPrivacyRefusalIsLoggedAndNamedWithWhereToChangeIt) {
    auto backend = std::make_shared<PrivacyBlockedBackend>();
    cameras_.reset();
    platform::InstallBackend(backend);
    cameras_ = std::make_unique<app::CamlibCameras>();
    std::u16string pane;
    RunDialog([&](DialogDriver& d) {
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        // The search runs on its own thread: its report is whole once Search
        // is offered again.
        ASSERT_TRUE(DialogDriver::WaitFor(
            [&] { return d.PaneText().find(u"1012") != std::u16string::npos && d.Enabled(IDC_SEARCH); }, 10s));
        pane = d.PaneText();
    });
    EXPECT_NE(pane.find(u"カメラのプライバシー設定"), std::u16string::npos) << "not only \"no camera\"";
    EXPECT_NE(pane.find(u"［設定］→［プライバシーとセキュリティ］→［カメラ］"), std::u16string::npos);
    EXPECT_GE(backend->camera.binds, 1);
    EXPECT_GE(backend->other.binds, 1);
    // Each refused bind is in the log with its code.
    int refusals = 0;
    for (const std::string& line : backend->DebugLines())
        if (line.find("0x80070005") != std::string::npos) ++refusals;
    EXPECT_GE(refusals, backend->camera.binds + backend->other.binds);

    // A search where nothing refused says nothing of the setting.
    Use(emu::EmuBackend::Make());
    RunDialog([&](DialogDriver& d) {
        ASSERT_TRUE(d.Click(IDC_SEARCH));
        ASSERT_TRUE(DialogDriver::WaitFor([&] { return d.Enabled(IDC_UPDATE); }, 30s));
        pane = d.PaneText();
    });
    EXPECT_EQ(pane.find(u"プライバシー"), std::u16string::npos);
}

}  // namespace
