#include "camlib/session/camera.h"

#include <atomic>
#include <cstring>

#include "camlib/diag/log.h"
#include "camlib/session/recognize.h"
#include "camlib/xu/ext_unit.h"

// ---------------------------------------------------------------------------
// CoreInterface

CoreInterface::CoreInterface() { (void)platform::CoInitialize(); }

CoreInterface::~CoreInterface() {
    // The logger is the process's: other cameras (and whoever set its sink)
    // go on using it after this one is gone.
    platform::CoUninitialize();
    // The base part then releases the filter and destroys pExt and
    // the two channels, which only this object owns.
}

chip::CoreId CoreInterface::CurrentCoreId() const {
    return chip::CoreFor(session.pExt ? session.pExt->ChipType : chip::kUnknown);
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
    hand->state.customFlashTable = customFlashTable_;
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

// Whether a register request of `self` can go to its core; answered with
// E_POINTER when the handle, its data or its channel is missing.
bool RegisterCoreReachable(camera* self) {
    if (!self) {
        KLOG_ERR("this is NULL");
        return false;
    }
    if (!self->hand) {
        KLOG_ERR("hand is NULL\r\n");
        return false;
    }
    return self->hand->session.pExt != nullptr;
}

}  // namespace

HRESULT camera::ReadASICRegister(camera* self, std::uint16_t address, std::uint8_t* value) {
    if (!RegisterCoreReachable(self)) return E_POINTER;
    return self->hand->WithCurrentCore([&](MyCoreExtBase& core) { return core.ReadASICRegister(address, value); });
}

HRESULT camera::WriteASICRegister(camera* self, std::uint16_t address, std::uint8_t value) {
    if (!RegisterCoreReachable(self)) return E_POINTER;
    return self->hand->WithCurrentCore([&](MyCoreExtBase& core) { return core.WriteASICRegister(address, value); });
}
