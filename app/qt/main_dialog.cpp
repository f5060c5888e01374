#include "app/qt/main_dialog.h"

#include <QApplication>
#include <QFontInfo>
#include <QFontMetrics>
#include <QKeyEvent>
#include <QLabel>
#include <QMessageBox>
#include <QMetaObject>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>

#include "app/core/messages.h"
#include "app/qt/qt_catalogue.h"
#include "platform/platform.h"

namespace app {
namespace {

QString ToQString(std::u16string_view text) {
    return QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
}

// The template's font. Its face is not on every system; a Japanese face of
// the same size stands in, so that the metrics stay close.
QFont TemplateFont() {
    QFont font(QStringLiteral("MS UI Gothic"));
    font.setFamilies({QStringLiteral("MS UI Gothic"), QStringLiteral("Noto Sans CJK JP"),
                      QStringLiteral("Noto Sans JP"), QStringLiteral("Sans Serif")});
    font.setPointSize(8);
    font.setWeight(QFont::Normal);
    return font;
}

}  // namespace

QRect MainDialog::DialogUnits(const QFont& font, int x, int y, int width, int height) {
    // Horizontal base unit: average width of the Latin letters, rounded;
    // vertical: the character height. One dialog unit is a quarter and an
    // eighth of them.
    const QFontMetrics metrics(font);
    const int letters = metrics.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    const int baseX = (letters / 26 + 1) / 2;
    const int baseY = metrics.height();
    // Each value is scaled and rounded to the nearest pixel on its own.
    const auto scale = [](int value, int base, int units) { return (2 * value * base + units) / (2 * units); };
    return QRect(scale(x, baseX, 4), scale(y, baseY, 8), scale(width, baseX, 4), scale(height, baseY, 8));
}

MainDialog::MainDialog(CameraLibrary& library, std::span<const std::uint8_t> image, std::shared_ptr<PollTimer> timer,
                       QWidget* parent)
    : QDialog(parent) {
    setObjectName(QStringLiteral("129"));
    setWindowFlags(Qt::Dialog | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint |
                   Qt::MSWindowsFixedSizeDialogHint);
    const QFont font = TemplateFont();
    setFont(font);
    setWindowTitle(QStringLiteral("Dialog"));

    auto place = [&](QWidget* w, int id, int x, int y, int cx, int cy) {
        w->setObjectName(QString::number(id));
        w->setGeometry(DialogUnits(font, x, y, cx, cy));
    };
    progress_ = new QProgressBar(this);
    place(progress_, 1001, 7, 168, 360, 14);
    progress_->setTextVisible(false);

    // The texts come through Qt's translation system: whatever translator
    // the program installed decides the language.
    auto texts = std::make_shared<QtCatalogue>();
    auto button = [&](const std::u16string& text, int id, int y) {
        auto* b = new QPushButton(ToQString(text), this);
        place(b, id, 373, y, 100, 16);
        // Enter ends the dialog (OK); it never presses a button.
        b->setAutoDefault(false);
        b->setDefault(false);
        return b;
    };
    search_ = button(texts->Text(Message::ButtonSearch), 1002, 21);
    update_ = button(texts->Text(Message::ButtonUpdate), 1003, 42);
    distributor_ = button(texts->Text(Message::ButtonDistributor), 1004, 63);
    clear_ = button(texts->Text(Message::ButtonClear), 1007, 84);
    update_->setEnabled(false);

    label_ = new QLabel(ToQString(texts->Text(Message::LabelMessages)), this);
    place(label_, -1, 7, 7, 80, 14);

    pane_ = new QTextEdit(this);
    place(pane_, 1006, 7, 21, 360, 140);
    pane_->setReadOnly(true);
    pane_->setAcceptRichText(true);
    pane_->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    pane_->setLineWrapMode(QTextEdit::WidgetWidth);

    setFixedSize(DialogUnits(font, 0, 0, 480, 200).size());

    updater_ = std::make_unique<Updater>(library, *this, image, std::move(timer));
    updater_->SetTexts(texts, Audience::Dialog);
    // The search runs on a worker thread; what follows it comes back to
    // this thread through the queue, after the search's own view calls.
    connect(search_, &QPushButton::clicked, this, [this] {
        (void)updater_->StartSearch([this](SearchOutcome outcome) {
            Post([this, outcome] {
                if (afterSearch) afterSearch(outcome);
            });
        });
    });
    connect(update_, &QPushButton::clicked, this, [this] { updater_->Update(); });
    connect(distributor_, &QPushButton::clicked, this, [this] { updater_->Distributor(); });
    connect(clear_, &QPushButton::clicked, this, [this] { updater_->Clear(); });

    updater_->Initialise(platform::Current().Now());
}

MainDialog::~MainDialog() {
    // Workers are stopped and joined before the widgets they post to go.
    updater_.reset();
}

void MainDialog::Post(std::function<void()> action) {
    QMetaObject::invokeMethod(this, std::move(action), Qt::QueuedConnection);
}

QPushButton* MainDialog::Button(Control id) {
    switch (id) {
        case Control::Search: return search_;
        case Control::Update: return update_;
        case Control::Distributor: return distributor_;
        case Control::Clear: return clear_;
        default: return nullptr;
    }
}

void MainDialog::SetCaption(std::u16string_view caption) {
    Post([this, text = ToQString(caption)] { setWindowTitle(text); });
}

void MainDialog::SetPaneText(std::u16string_view text) {
    QString plain = ToQString(text);
    plain.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    Post([this, plain = std::move(plain)] { pane_->setPlainText(plain); });
}

void MainDialog::ScrollToEnd() {
    Post([this] { pane_->verticalScrollBar()->setValue(pane_->verticalScrollBar()->maximum()); });
}

void MainDialog::EnableButton(Control id, bool enabled) {
    Post([this, id, enabled] {
        if (QPushButton* b = Button(id)) b->setEnabled(enabled);
    });
}

void MainDialog::SetProgressRange(int low, int high) {
    Post([this, low, high] { progress_->setRange(low, high); });
}

void MainDialog::SetProgress(int position) {
    Post([this, position] { progress_->setValue(position); });
}

void MainDialog::ApplyFonts() {
    Post([this] {
        // 12-point default text in the pane.
        QFont paneFont = pane_->document()->defaultFont();
        paneFont.setPointSize(12);
        pane_->document()->setDefaultFont(paneFont);
        // The system GUI font, 1.25 times as large, on the label and the buttons.
        QFont gui = QApplication::font();
        const int pixels = QFontInfo(gui).pixelSize();
        gui.setPixelSize(static_cast<int>(pixels * 1.25));
        for (QWidget* w : std::initializer_list<QWidget*>{label_, search_, update_, distributor_, clear_}) {
            w->setFont(gui);
            w->update();
        }
    });
}

void MainDialog::keyPressEvent(QKeyEvent* event) {
    const bool enter = event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter;
    const bool escape = event->key() == Qt::Key_Escape;
    // Ending the dialog would stop the flash write half-way: while a download
    // runs, neither key ends it.
    if ((enter || escape) && updater_->UpdateRunning()) {
        event->accept();
        return;
    }
    if (enter) {
        done(kResultOk);
        return;
    }
    QDialog::keyPressEvent(event);  // Escape reaches reject()
}

void MainDialog::closeEvent(QCloseEvent* event) {
    // The close box during a download: only a user who confirms it stops the
    // write, and then through the download's own cancellation (reject).
    if (updater_->UpdateRunning() && !ConfirmCancelUpdate()) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

bool MainDialog::ConfirmCancelUpdate() {
    QMessageBox box(QMessageBox::Warning, windowTitle(), ToQString(QtCatalogue().Text(Message::ConfirmCancelUpdate)),
                    QMessageBox::Yes | QMessageBox::No, this);
    box.setObjectName(QStringLiteral("confirm-cancel"));
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    // The download may end while the question is open; then there is
    // nothing left to stop and the answer only closes the dialog.
    return box.exec() == QMessageBox::Yes;
}

void MainDialog::reject() {
    updater_->Close();
    done(kResultCancel);
}

}  // namespace app
