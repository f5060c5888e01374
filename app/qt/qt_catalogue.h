// The dialog's texts through Qt's translation system. The catalogue's
// Japanese texts are the source texts (context "Messages"), so that without
// a translator the dialog shows them exactly; the English texts come from
// translations/klm-updater_en.ts, compiled by lrelease and embedded as the
// resource :/i18n/klm-updater_en.qm.
#pragma once

#include <QString>
#include <QTranslator>

#include "app/core/messages.h"

namespace app {

class QtCatalogue final : public Catalogue {
public:
    std::u16string Text(Message id) const override;
};

// The embedded translation of the dialog into language; false when there is
// none to load (Japanese needs none: its texts are the source texts).
bool LoadDialogTranslation(QTranslator* translator, Language language);

}  // namespace app
