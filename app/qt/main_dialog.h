// The updater's main dialog: the template's controls and geometry, with the
// update workflow of app/core behind the buttons.
#pragma once

#include <QDialog>
#include <functional>
#include <memory>
#include <span>

#include "app/core/camera_library.h"
#include "app/core/update_view.h"
#include "app/core/updater.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QTextEdit;

namespace app {

class MainDialog final : public QDialog, public UpdateView {
public:
    // Dialog result of Enter (OK) and of Escape or the close box (cancel).
    static constexpr int kResultOk = 1;
    static constexpr int kResultCancel = 2;

    MainDialog(CameraLibrary& library, std::span<const std::uint8_t> image,
               std::shared_ptr<PollTimer> timer = nullptr, QWidget* parent = nullptr);
    ~MainDialog() override;

    Updater& GetUpdater() { return *updater_; }

    // Called on the GUI thread after every search has ended, with its
    // outcome (the program adds platform advice, such as missing device
    // permissions).
    std::function<void(SearchOutcome)> afterSearch;

    // UpdateView: callable from any thread; every call is queued to the GUI
    // thread in the order it was made, so that a worker's older pane text can
    // never overwrite a newer one set on the GUI thread.
    void SetCaption(std::u16string_view caption) override;
    void SetPaneText(std::u16string_view text) override;
    void ScrollToEnd() override;
    void EnableButton(Control button, bool enabled) override;
    void SetProgressRange(int low, int high) override;
    void SetProgress(int position) override;
    void ApplyFonts() override;

    // Converts dialog units of the template font to pixels.
    static QRect DialogUnits(const QFont& font, int x, int y, int width, int height);

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

private:
    // Asks whether to stop the running update; true when the user confirms.
    bool ConfirmCancelUpdate();
    void Post(std::function<void()> action);
    QPushButton* Button(Control id);

    QProgressBar* progress_ = nullptr;
    QPushButton* search_ = nullptr;
    QPushButton* update_ = nullptr;
    QPushButton* distributor_ = nullptr;
    QPushButton* clear_ = nullptr;
    QLabel* label_ = nullptr;
    QTextEdit* pane_ = nullptr;
    std::unique_ptr<Updater> updater_;
};

}  // namespace app
