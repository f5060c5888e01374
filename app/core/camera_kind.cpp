/*
 * Sorts a record into a kind: the model's vendor and product first, split by revision; only other
 * identities are checked against the boot-ROM table.
 */
#include "app/core/camera_kind.h"

#include "app/core/updater.h"

namespace app {

CameraKind Classify(const CameraRecord& record) {
    if (record.vid == kVendorId && record.pid == kProductId) {
        if (record.rev == kLatestRevision) return CameraKind::Latest;
        if (record.rev == kTargetRevision) return CameraKind::Target;
        return CameraKind::OtherRevision;
    }
    if (IsBootRomIdentity(record.vid, record.pid, record.rev)) return CameraKind::BootRom;
    return CameraKind::NotModel;
}

}  // namespace app
