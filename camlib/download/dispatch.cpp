#include "camlib/download/dispatch.h"
#include "camlib/xu/ext_unit.h"

#include <array>

namespace download {

namespace {

using cores::DownloadArgs;

template <typename Core>
HRESULT DownloadWith(Core& core, const DownloadArgs& a) {
    return core.Download_FW(a.image, a.imageSize, a.flashType, a.passThrough1, a.passThrough2, a.statusByte,
                            a.progressByte, a.resetAfter, a.eraseWholeFlash, a.progressCallback, a.trailing);
}

// The core's own restart, or the base register sequence for cores without one.
template <typename Core>
HRESULT SoftResetOf(Core& core) {
    if constexpr (requires { core.SoftReset(); }) {
        return core.SoftReset();
    } else {
        return core.ChipReset();
    }
}

// The row of the core held in CoreInterface::*Member. A core without a
// write-protect check of its own uses the base check.
template <auto Member>
constexpr CoreOperations Row(chip::CoreId id, const char* name) {
    return {id, name,
            [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*(d.*Member), a); },
            [](CoreInterface& d, std::uint8_t* t) { return (d.*Member)->Get_FlashType(t); },
            [](CoreInterface& d) { return (d.*Member)->ResetToROMBeforeDL(); },
            [](CoreInterface& d) { return (d.*Member)->CheckWriteProtected(); },
            [](CoreInterface& d) { return SoftResetOf(*(d.*Member)); }};
}

// One row per core, in chip::CoreId order.
constexpr std::array<CoreOperations, 9> kOperations{{
    Row<&CoreInterface::core058>(chip::CoreId::C058, "Core_058"),
    Row<&CoreInterface::core056>(chip::CoreId::C056, "Core_056"),
    Row<&CoreInterface::core057>(chip::CoreId::C057, "Core_057"),
    Row<&CoreInterface::core061>(chip::CoreId::C061, "Core_061"),
    Row<&CoreInterface::core033>(chip::CoreId::C033, "Core_033"),
    Row<&CoreInterface::core039>(chip::CoreId::C039, "Core_039"),
    Row<&CoreInterface::core032>(chip::CoreId::C032, "Core_032"),
    Row<&CoreInterface::core032F>(chip::CoreId::C032F, "Core_032F"),
    Row<&CoreInterface::core062>(chip::CoreId::C062, "Core_062"),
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
