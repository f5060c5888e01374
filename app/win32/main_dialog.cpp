#include "app/win32/main_dialog.h"

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/messages.h"
#include "platform/platform.h"
#include "platform/windows/com_adapters.h"

namespace app::win {
namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "UTF-16 texts go to the controls as they are");
static_assert(IDC_PROGRESS == static_cast<int>(Control::Progress) && IDC_SEARCH == static_cast<int>(Control::Search) &&
              IDC_UPDATE == static_cast<int>(Control::Update) &&
              IDC_DISTRIBUTOR == static_cast<int>(Control::Distributor) &&
              IDC_PANE == static_cast<int>(Control::Pane) && IDC_CLEAR == static_cast<int>(Control::Clear));

// Said after a search in which a device refused the program: Windows' camera
// privacy setting, not a missing camera (Windows 11's place first, then 10's).
constexpr std::u16string_view kCameraPrivacyBlocked =
    u"■ Windows のカメラのプライバシー設定により、このプログラムはカメラを使用できません。\r\n"
    u"　［設定］→［プライバシーとセキュリティ］→［カメラ］（Windows 10 では［設定］→［プライバシー］→［カメラ］）で、"
    u"「カメラへのアクセス」と「デスクトップ アプリがカメラにアクセスできるようにする」をオンにしてから、"
    u"もう一度［検索］を押してください。\r\n";
constexpr std::u16string_view kCameraPrivacyBlockedEnglish =
    u"■ Windows' camera privacy setting does not let this program use the camera.\r\n"
    u"  In Settings > Privacy & security > Camera (Windows 10: Settings > Privacy > Camera), turn on "
    u"\"Camera access\" and \"Let desktop apps access your camera\", then press [Search camera] again.\r\n";

// Posted to the dialog when view calls wait in its queue.
constexpr UINT kRunQueued = WM_APP + 1;

std::wstring Wide(std::u16string_view text) {
    return std::wstring(reinterpret_cast<const wchar_t*>(text.data()), text.size());
}

class MainDialog final : public UpdateView {
public:
    MainDialog(HWND dialog, const DialogSetup& setup)
        : dialog_(dialog),
          language_(setup.language),
          texts_(std::make_shared<BuiltInCatalogue>(setup.language)),
          updater_(std::make_unique<Updater>(*setup.library, *this, setup.image, setup.timer)) {
        updater_->SetTexts(texts_, Audience::Dialog);
    }

    // The template's texts are the catalogue's Japanese ones; another
    // language replaces them before the dialog first shows.
    void SetControlTexts() {
        if (language_ == Language::Japanese) return;
        const std::pair<int, Message> controls[] = {{IDC_SEARCH, Message::ButtonSearch},
                                                    {IDC_UPDATE, Message::ButtonUpdate},
                                                    {IDC_DISTRIBUTOR, Message::ButtonDistributor},
                                                    {IDC_CLEAR, Message::ButtonClear},
                                                    {IDC_LABEL, Message::LabelMessages}};
        for (const auto& [id, text] : controls) SetDlgItemTextW(dialog_, id, Wide(texts_->Text(text)).c_str());
    }

    ~MainDialog() override {
        // The workers post to this object until they are joined.
        updater_.reset();
        if (font_) DeleteObject(font_);
    }

    Updater& GetUpdater() { return *updater_; }

    // The window is gone while the download thread is still inside a
    // request: the view calls it still makes go nowhere.
    void Detach() {
        std::lock_guard guard(queueLock_);
        detached_ = true;
        queue_.clear();
    }

    void RunQueued() {
        std::deque<std::function<void()>> batch;
        {
            std::lock_guard guard(queueLock_);
            batch.swap(queue_);
        }
        for (auto& action : batch) action();
    }

    // True for the two commands that end the dialog, as the dialog manager expects.
    INT_PTR OnCommand(int id) {
        switch (id) {
            case IDOK:
            case IDCANCEL:
                // Ending the dialog would abandon the flash half-written:
                // while a download runs, Enter and Escape do nothing.
                if (!updater_->UpdateRunning()) EndDialog(dialog_, id == IDOK ? kResultOk : kResultCancel);
                return TRUE;
            case IDC_SEARCH:
            case IDC_UPDATE:
                // Enter on a focused button that was disabled meanwhile still
                // sends its command; a Search during an update would wait on
                // the download and discard its camera, an Update during a
                // search would write a camera the search is still choosing.
                if (!IsWindowEnabled(GetDlgItem(dialog_, id))) break;
                if (id == IDC_SEARCH) {
                    // The search runs on a worker thread; whether a device
                    // refused it is added to its report there, before the
                    // buttons come back.
                    const std::uint64_t denials = platform::win::CameraAccessDenials();
                    (void)updater_->StartSearch([this, denials](SearchOutcome) {
                        if (platform::win::CameraAccessDenials() != denials)
                            updater_->Append(language_ == Language::Japanese ? kCameraPrivacyBlocked
                                                                             : kCameraPrivacyBlockedEnglish);
                    });
                } else {
                    updater_->Update();
                }
                break;
            case IDC_DISTRIBUTOR: updater_->Distributor(); break;
            case IDC_CLEAR: updater_->Clear(); break;
            default: break;
        }
        return FALSE;
    }

    // False lets the dialog manager turn the close box into the cancel command.
    INT_PTR OnClose() {
        if (!updater_->UpdateRunning()) {
            updater_->Close();
            return FALSE;
        }
        // Only a user who confirms it stops the write, and then through the
        // download's own cancellation; No is the default answer.
        const std::wstring caption = WindowText(dialog_);
        const int answer = MessageBoxW(dialog_, Wide(texts_->Text(Message::ConfirmCancelUpdate)).c_str(), caption.c_str(),
                                       MB_YESNO | MB_ICONWARNING | MB_DEFBUTTON2);
        if (answer != IDYES) return TRUE;
        updater_->Close();
        EndDialog(dialog_, kResultCancel);
        return TRUE;
    }

    // UpdateView: any thread.
    void SetCaption(std::u16string_view caption) override {
        Post([this, text = Wide(caption)] { SetWindowTextW(dialog_, text.c_str()); });
    }
    void SetPaneText(std::u16string_view text) override {
        Post([this, text = Wide(text)] { SetDlgItemTextW(dialog_, IDC_PANE, text.c_str()); });
    }
    void ScrollToEnd() override {
        Post([this] {
            // One line down per line of text: the last line ends in view.
            const LRESULT lines = SendDlgItemMessageW(dialog_, IDC_PANE, EM_GETLINECOUNT, 0, 0);
            for (LRESULT i = 0; i < lines; ++i) SendDlgItemMessageW(dialog_, IDC_PANE, EM_SCROLL, SB_LINEDOWN, 0);
        });
    }
    void EnableButton(Control button, bool enabled) override {
        Post([this, button, enabled] { EnableWindow(GetDlgItem(dialog_, static_cast<int>(button)), enabled); });
    }
    void SetProgressRange(int low, int high) override {
        Post([this, low, high] { SendDlgItemMessageW(dialog_, IDC_PROGRESS, PBM_SETRANGE32, low, high); });
    }
    void SetProgress(int position) override {
        Post([this, position] { SendDlgItemMessageW(dialog_, IDC_PROGRESS, PBM_SETPOS, position, 0); });
    }
    void ApplyFonts() override {
        Post([this] {
            // Only the size of the pane's default text: 240 twips, 12 points.
            CHARFORMATW format{};
            format.cbSize = sizeof(format);
            format.dwMask = CFM_SIZE;
            format.yHeight = 240;
            SendDlgItemMessageW(dialog_, IDC_PANE, EM_SETCHARFORMAT, SCF_DEFAULT, reinterpret_cast<LPARAM>(&format));

            // The system's GUI font, a quarter larger, on the label and the
            // buttons; the pane and the bar keep theirs.
            LOGFONTW gui{};
            if (GetObjectW(GetStockObject(DEFAULT_GUI_FONT), sizeof(gui), &gui) != sizeof(gui)) return;
            gui.lfHeight = static_cast<LONG>(gui.lfHeight * 1.25);
            gui.lfWidth = static_cast<LONG>(gui.lfWidth * 1.25);
            HFONT font = CreateFontIndirectW(&gui);
            if (!font) return;
            for (int id : {IDC_LABEL, IDC_SEARCH, IDC_UPDATE, IDC_DISTRIBUTOR, IDC_CLEAR})
                SendDlgItemMessageW(dialog_, id, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
            if (font_) DeleteObject(font_);
            font_ = font;
        });
    }

private:
    static std::wstring WindowText(HWND window) {
        std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
        text.resize(static_cast<std::size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
        return text;
    }

    // Queues an action for the dialog thread, keeping the order of the calls
    // (a worker's older pane text must never overwrite a newer one). One
    // message is posted per batch, so that a busy download cannot fill the
    // thread's message queue.
    void Post(std::function<void()> action) {
        bool first = false;
        {
            std::lock_guard guard(queueLock_);
            if (detached_) return;
            first = queue_.empty();
            queue_.push_back(std::move(action));
        }
        if (first) PostMessageW(dialog_, kRunQueued, 0, 0);
    }

    HWND dialog_;
    Language language_;
    std::shared_ptr<const Catalogue> texts_;
    bool detached_ = false;  // guarded by queueLock_ once set
    HFONT font_ = nullptr;
    std::mutex queueLock_;
    std::deque<std::function<void()>> queue_;
    std::unique_ptr<Updater> updater_;
};

// Dialogs whose window ended while their download or search thread was
// stuck in a request. Their state (the workflow, and through it the cameras)
// stays alive: deleting it would wait for that thread without a bound. They
// are freed here once their threads have returned, or never if the process
// ends first.
std::mutex parkedLock;
std::vector<MainDialog*> parked;

bool SweepParked() {
    std::vector<MainDialog*> done;
    bool left = false;
    {
        std::lock_guard guard(parkedLock);
        for (auto it = parked.begin(); it != parked.end();) {
            if ((*it)->GetUpdater().WorkerInFlight()) {
                left = true;
                ++it;
            } else {
                done.push_back(*it);
                it = parked.erase(it);
            }
        }
    }
    for (MainDialog* state : done) delete state;  // its threads have returned: joining cannot block
    return left;
}

// The state of a dialog that runs MainDlgProc; null before its initialisation and after its end.
MainDialog* DialogOf(HWND dialog) { return reinterpret_cast<MainDialog*>(GetWindowLongPtrW(dialog, DWLP_USER)); }

}  // namespace

HMODULE LoadDialogControls() {
    INITCOMMONCONTROLSEX controls{};
    controls.dwSize = sizeof(controls);
    controls.dwICC = ICC_PROGRESS_CLASS | ICC_STANDARD_CLASSES;
    InitCommonControlsEx(&controls);
    return platform::win::LoadSystemLibrary(L"Riched20.dll");
}

INT_PTR CALLBACK MainDlgProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            const auto* setup = reinterpret_cast<const DialogSetup*>(lParam);
            if (!setup || !setup->library) {
                EndDialog(dialog, -1);
                return FALSE;
            }
            auto* state = new MainDialog(dialog, *setup);
            state->SetControlTexts();
            state->GetUpdater().Initialise(platform::Current().Now());
            // Caption, fonts and texts are in place before the dialog first
            // shows, and before UpdaterOf finds it.
            state->RunQueued();
            SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(state));
            // No control takes the focus, so Enter is the OK command.
            return FALSE;
        }
        case WM_COMMAND:
            if (MainDialog* state = DialogOf(dialog)) return state->OnCommand(LOWORD(wParam));
            return FALSE;
        case WM_CLOSE:
            if (MainDialog* state = DialogOf(dialog)) return state->OnClose();
            return FALSE;
        case kRunQueued:
            if (MainDialog* state = DialogOf(dialog)) state->RunQueued();
            return TRUE;
        case WM_DESTROY: {
            MainDialog* state = DialogOf(dialog);
            SetWindowLongPtrW(dialog, DWLP_USER, 0);
            if (state && state->GetUpdater().WorkerInFlight()) {
                state->Detach();
                std::lock_guard guard(parkedLock);
                parked.push_back(state);
            } else {
                delete state;
            }
            (void)SweepParked();
            return FALSE;
        }
        default:
            return FALSE;
    }
}

bool ParkedReturnedWithin(std::chrono::milliseconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (SweepParked()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

Updater* UpdaterOf(HWND dialog) {
    if (!dialog || reinterpret_cast<DLGPROC>(GetWindowLongPtrW(dialog, DWLP_DLGPROC)) != MainDlgProc) return nullptr;
    MainDialog* state = DialogOf(dialog);
    return state ? &state->GetUpdater() : nullptr;
}

}  // namespace app::win
