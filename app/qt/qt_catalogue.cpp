#include "app/qt/qt_catalogue.h"

#include <QCoreApplication>

namespace app {

std::u16string QtCatalogue::Text(Message id) const {
    // The source texts end their lines with "\n" alone, as a translator's
    // tools keep them; the pane's texts get their "\r\n" back.
    const std::u16string_view japanese = BuiltInText(id, Language::Japanese);
    QString source = QString::fromUtf16(japanese.data(), static_cast<qsizetype>(japanese.size()));
    const bool crlf = source.contains(QStringLiteral("\r\n"));
    source.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    QString text = QCoreApplication::translate("Messages", source.toUtf8().constData());
    if (crlf) text.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));
    return text.toStdU16String();
}

bool LoadDialogTranslation(QTranslator* translator, Language language) {
    if (language == Language::Japanese) return false;
    return translator->load(QStringLiteral(":/i18n/klm-updater_en.qm"));
}

}  // namespace app
