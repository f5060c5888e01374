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

// The base register sequence for cores without a restart of their own.
HRESULT BaseSoftReset(MyCoreExtBase& core) { return core.ChipReset(); }

// One row per core, in chip::CoreId order.
constexpr std::array<CoreOperations, 9> kOperations{{
    {chip::CoreId::C058, "Core_058",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core058, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core058->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core058->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core058->CheckWriteProtected(); },
     [](CoreInterface& d) { return BaseSoftReset(*d.core058); }},
    {chip::CoreId::C056, "Core_056",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core056, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core056->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core056->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core056->CheckWriteProtected(); },
     [](CoreInterface& d) { return d.core056->SoftReset(); }},
    {chip::CoreId::C057, "Core_057",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core057, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core057->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core057->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core057->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return BaseSoftReset(*d.core057); }},
    {chip::CoreId::C061, "Core_061",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core061, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core061->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core061->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core061->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return BaseSoftReset(*d.core061); }},
    {chip::CoreId::C033, "Core_033",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core033, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core033->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core033->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core033->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return d.core033->SoftReset(); }},
    {chip::CoreId::C039, "Core_039",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core039, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core039->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core039->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core039->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return BaseSoftReset(*d.core039); }},
    {chip::CoreId::C032, "Core_032",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core032, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core032->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core032->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core032->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return BaseSoftReset(*d.core032); }},
    {chip::CoreId::C032F, "Core_032F",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core032F, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core032F->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core032F->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core032F->MyCoreExtBase::CheckWriteProtected(); },
     [](CoreInterface& d) { return d.core032F->SoftReset(); }},
    {chip::CoreId::C062, "Core_062",
     [](CoreInterface& d, const DownloadArgs& a) { return DownloadWith(*d.core062, a); },
     [](CoreInterface& d, std::uint8_t* t) { return d.core062->Get_FlashType(t); },
     [](CoreInterface& d) { return d.core062->ResetToROMBeforeDL(); },
     [](CoreInterface& d) { return d.core062->CheckWriteProtected(); },
     [](CoreInterface& d) { return d.core062->SoftReset(); }},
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
