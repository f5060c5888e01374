// The Qt dialog speaks the user's language through Qt's translation system:
// with no translation it shows the catalogue's Japanese texts exactly, with
// the embedded English one the English texts, codes unchanged.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QTextEdit>
#include <QTranslator>
#include <chrono>
#include <cstdlib>
#include <memory>

#include "app/core/camlib_cameras.h"
#include "app/core/language.h"
#include "app/core/messages.h"
#include "app/qt/main_dialog.h"
#include "app/qt/qt_catalogue.h"
#include "firmware_image/firmware_image.h"
#include "platform/emu/emu_backend.h"
#include "sim/scenario.h"

namespace {

QApplication& Application() {
    static int argc = 1;
    static char name[] = "dialog_language_test";
    static char* argv[] = {name, nullptr};
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    static QApplication application(argc, argv);
    return application;
}

QString Q(std::u16string_view text) {
    QString s = QString::fromUtf16(text.data(), static_cast<qsizetype>(text.size()));
    s.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    return s;
}

// Every text the dialog shows, through the translator in place, equals the
// built-in text of the language.
TEST(DialogLanguage, TranslationsEqualTheCatalogue) {
    Application();
    const app::QtCatalogue texts;
    for (const app::Language language : {app::Language::Japanese, app::Language::English}) {
        QTranslator translator;
        const bool loaded = app::LoadDialogTranslation(&translator, language);
        EXPECT_EQ(loaded, language == app::Language::English);
        if (loaded) QCoreApplication::installTranslator(&translator);
        for (int i = 0; i < app::kMessageCount; ++i) {
            const auto id = static_cast<app::Message>(i);
            EXPECT_EQ(texts.Text(id), app::BuiltInText(id, language)) << "message " << i;
        }
        if (loaded) QCoreApplication::removeTranslator(&translator);
    }
}

TEST(DialogLanguage, TheDialogShowsItsTextsInTheInstalledLanguage) {
    Application();
    for (const app::Language language : {app::Language::Japanese, app::Language::English}) {
        SCOPED_TRACE(language == app::Language::Japanese ? "Japanese" : "English");
        QTranslator translator;
        if (app::LoadDialogTranslation(&translator, language)) QCoreApplication::installTranslator(&translator);
        auto emu = emu::EmuBackend::Make(sim::MakeBus(sim::DefaultScenario()));
        platform::InstallBackend(emu);
        {
            app::CamlibCameras cameras;
            const auto image = klm::firmware::NewImage();
            app::MainDialog dialog(cameras, image);
            QCoreApplication::processEvents();
            const auto text = [&](app::Message id) { return Q(app::BuiltInText(id, language)); };
            EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("1002"))->text(), text(app::Message::ButtonSearch));
            EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("1003"))->text(), text(app::Message::ButtonUpdate));
            EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("1004"))->text(),
                      text(app::Message::ButtonDistributor));
            EXPECT_EQ(dialog.findChild<QPushButton*>(QStringLiteral("1007"))->text(), text(app::Message::ButtonClear));
            EXPECT_TRUE(dialog.windowTitle().startsWith(text(app::Message::Title))) << dialog.windowTitle().toStdString();
            auto* pane = dialog.findChild<QTextEdit*>(QStringLiteral("1006"));
            EXPECT_EQ(pane->toPlainText(), text(app::Message::SearchGuide));
            // Search finds the default camera; the pane says so in the language,
            // with its button named as the button reads.
            // It runs on a worker thread, whose view calls then wait in the queue.
            dialog.findChild<QPushButton*>(QStringLiteral("1002"))->click();
            ASSERT_TRUE(dialog.GetUpdater().WorkersReturnedWithin(std::chrono::seconds(30)));
            QCoreApplication::processEvents();
            EXPECT_EQ(pane->toPlainText(), text(app::Message::SearchGuide) + text(app::Message::Found));
            EXPECT_TRUE(pane->toPlainText().contains(
                QStringLiteral("[") + dialog.findChild<QPushButton*>(QStringLiteral("1003"))->text() +
                QStringLiteral("]")));
            dialog.GetUpdater().Close();
            cameras.DestroyAll();
        }
        platform::InstallBackend(nullptr);
        QCoreApplication::removeTranslator(&translator);
    }
}

// The rule both programs follow: the first of LC_ALL, LC_MESSAGES and LANG
// that is set; Japanese for "ja…", English for everything else. Windows takes
// the primary language of the user's UI language.
TEST(DialogLanguage, LocaleRule) {
    using app::Language;
    struct Row {
        const char *all, *messages, *lang;
        Language expected;
    } rows[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", Language::Japanese},
        {"ja_JP.eucJP", "en_US.UTF-8", "en_US.UTF-8", Language::Japanese},
        {"", "ja_JP.UTF-8", "en_GB.UTF-8", Language::Japanese},
        {"C", nullptr, "ja_JP.UTF-8", Language::English},
        {"POSIX", nullptr, nullptr, Language::English},
        {nullptr, nullptr, "fr_FR.UTF-8", Language::English},
        {nullptr, nullptr, nullptr, Language::English},
        {"", "", "", Language::English},
    };
    for (const Row& row : rows)
        EXPECT_EQ(app::LanguageOfLocale(row.all, row.messages, row.lang), row.expected)
            << (row.all ? row.all : "-") << " " << (row.messages ? row.messages : "-") << " " << (row.lang ? row.lang : "-");
    EXPECT_EQ(app::LanguageOfUiLanguage(0x0411), Language::Japanese);  // ja-JP
    EXPECT_EQ(app::LanguageOfUiLanguage(0x0409), Language::English);   // en-US
    EXPECT_EQ(app::LanguageOfUiLanguage(0x0407), Language::English);   // de-DE
}

}  // namespace
