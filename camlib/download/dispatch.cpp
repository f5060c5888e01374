#include "camlib/download/dispatch.h"
#include "camlib/xu/ext_unit.h"

#include <array>

namespace download {

namespace {

using cores::DownloadArgs;

template <typename Core>
HRESULT DownloadWith(Core&& core, const DownloadArgs& a) {
    return core.Download_FW(a.image, a.imageSize, a.flashType, a.passThrough1, a.passThrough2, a.statusByte,
                            a.progressByte, a.resetAfter, a.eraseWholeFlash, a.progressCallback, a.trailing);
}

// The core's own restart, or the base register sequence for cores without one.
template <typename Core>
HRESULT SoftResetOf(Core&& core) {
    if constexpr (requires { core.SoftReset(); }) {
        return core.SoftReset();
    } else {
        return core.ChipReset();
    }
}

// The row of family Id's core, made for each call and borrowing the camera's
// state. A core without a write-protect check of its own uses the base check.
template <chip::CoreId Id>
constexpr CoreOperations Row(const char* name) {
    using Core = cores::CoreOfT<Id>;
    return {Id, name,
            [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(Core(d), a); },
            [](CoreInterface& d, std::uint8_t* t) { return Core(d).Get_FlashType(t); },
            [](CoreInterface& d) { return Core(d).ResetToROMBeforeDL(); },
            [](CoreInterface& d) { return Core(d).CheckWriteProtected(); },
            [](CoreInterface& d) { return SoftResetOf(Core(d)); }};
}

// One row per core, in chip::CoreId order.
constexpr std::array<CoreOperations, chip::kCoreCount> kOperations{{
    Row<chip::CoreId::C058>("Core_058"),
    Row<chip::CoreId::C056>("Core_056"),
    Row<chip::CoreId::C057>("Core_057"),
    Row<chip::CoreId::C061>("Core_061"),
    Row<chip::CoreId::C033>("Core_033"),
    Row<chip::CoreId::C039>("Core_039"),
    Row<chip::CoreId::C032>("Core_032"),
    Row<chip::CoreId::C032F>("Core_032F"),
    Row<chip::CoreId::C062>("Core_062"),
}};

static_assert([] {
    for (std::size_t i = 0; i < kOperations.size(); ++i) {
        if (static_cast<std::size_t>(kOperations[i].core) != i) return false;
    }
    return true;
}(), "rows follow chip::CoreId order");

}  // namespace

const CoreOperations& OperationsFor(char chipType) {
    return kOperations[static_cast<std::size_t>(chip::CoreFor(chipType))];
}

const CoreOperations* GuardedOperations(const CoreInterface& data) {
    if (data.session.pExt == nullptr) return nullptr;
    return &OperationsFor(data.session.pExt->ChipType);
}

}  // namespace download
