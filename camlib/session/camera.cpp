#include "camlib/session/camera.h"

#include <atomic>
#include <cstring>

#include "camlib/diag/log.h"
#include "camlib/session/recognize.h"
#include "camlib/xu/ext_unit.h"

namespace {

// Every core in the order of creation, propagation and destruction.
template <typename F>
void ForEachCore(CoreInterface& data, F&& f) {
    f(data.core058);
    f(data.core056);
    f(data.core057);
    f(data.core061);
    f(data.core033);
    f(data.core039);
    f(data.core032);
    f(data.core032F);
    f(data.core062);
}

// Drops a core's aliases of what the camera's data owns, so that destroying
// the core frees none of it.
void ClearCopies(MyCoreExtBase& core) {
    core.session.pExt = nullptr;
    core.session.pUart = nullptr;
    core.session.pI2c = nullptr;
    core.session.captureFilter.reset();
    core.session.pAmp = false;
    core.ownerExt = nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
// CoreInterface

CoreInterface::CoreInterface() {
    (void)platform::CoInitialize();
    ForEachCore(*this, [this](auto& core) {
        core = std::make_unique<typename std::remove_reference_t<decltype(core)>::element_type>();
        core->ownerExt = &session.pExt;
        core->owner = this;
    });
    // Core_062 hands the flash identification it reads, and its description
    // list, on to the camera's data so that later calls need not read again.
    core062->flashPeer = this;
}

CoreInterface::~CoreInterface() {
    ForEachCore(*this, [](auto& core) {
        if (!core) return;
        ClearCopies(*core);
        core.reset();
    });
    // The logger is the process's: other cameras (and whoever set its sink)
    // go on using it after this one is gone.
    platform::CoUninitialize();
    // The base part then releases the filter and destroys pExt and
    // the two channels, which only this object owns.
}

MyCoreExtBaseCustom* CoreInterface::CoreFor(char chipType) const {
    switch (chip::CoreFor(chipType)) {
        case chip::CoreId::C056: return core056.get();
        case chip::CoreId::C057: return core057.get();
        case chip::CoreId::C061: return core061.get();
        case chip::CoreId::C033: return core033.get();
        case chip::CoreId::C039: return core039.get();
        case chip::CoreId::C032: return core032.get();
        case chip::CoreId::C032F: return core032F.get();
        case chip::CoreId::C062: return core062.get();
        case chip::CoreId::C058: break;
    }
    return core058.get();
}

MyCoreExtBaseCustom* CoreInterface::CurrentCore() const {
    return CoreFor(session.pExt ? session.pExt->ChipType : chip::kUnknown);
}

void CoreInterface::PropagateSession() {
    ForEachCore(*this, [this](auto& core) {
        CamSession& s = core->session;
        s.pExt = session.pExt;
        s.pUart = session.pUart;
        s.pI2c = session.pI2c;
        s.captureFilter = session.captureFilter;
        s.pAmp = session.pAmp;
        std::memcpy(s.friendlyName, session.friendlyName, sizeof s.friendlyName);
        std::memcpy(s.devicePath, session.devicePath, sizeof s.devicePath);
    });
}

void CoreInterface::ClearCoreCopies() {
    ForEachCore(*this, [](auto& core) {
        if (core) ClearCopies(*core);
    });
}

// ---------------------------------------------------------------------------
// camera

namespace {

// Handles alive in the process. The finder's candidate list is the last
// search's, and the handles of that search are bound from it: it is emptied
// only when no handle is left, never under the others.
std::atomic<int> liveHandles{0};

}  // namespace

camera::camera() {
    (void)platform::CoInitialize();
    NewData();
    ++liveHandles;
}

void camera::NewData() {
    hand = std::make_unique<kData>();
    hand->customFlashTable = customFlashTable_;
}

camera::~camera() {
    hand.reset();
    if (--liveHandles == 0) m_cam_finder::ClearCandidates();
    platform::CoUninitialize();
}

HRESULT camera::Release() {
    hand.reset();
    return S_OK;
}

HRESULT camera::ReadASICRegister(std::uint16_t address, std::uint8_t* value) {
    return ReadASICRegister(this, address, value);
}

HRESULT camera::WriteASICRegister(std::uint16_t address, std::uint8_t value) {
    return WriteASICRegister(this, address, value);
}

namespace {

// The core a register request of `self` goes to; null (answered with
// E_POINTER) when the handle, its data or its channel is missing.
MyCoreExtBase* RegisterCore(camera* self) {
    if (!self) {
        KLOG_ERR("this is NULL");
        return nullptr;
    }
    if (!self->hand) {
        KLOG_ERR("hand is NULL\r\n");
        return nullptr;
    }
    if (!self->hand->session.pExt) return nullptr;
    return self->hand->CurrentCore();
}

}  // namespace

HRESULT camera::ReadASICRegister(camera* self, std::uint16_t address, std::uint8_t* value) {
    MyCoreExtBase* core = RegisterCore(self);
    return core ? core->ReadASICRegister(address, value) : E_POINTER;
}

HRESULT camera::WriteASICRegister(camera* self, std::uint16_t address, std::uint8_t value) {
    MyCoreExtBase* core = RegisterCore(self);
    return core ? core->WriteASICRegister(address, value) : E_POINTER;
}
