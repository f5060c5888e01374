#include "camlib/xu/core_base.h"

#include "camlib/xu/ext_unit.h"

MyCoreExtBase::MyCoreExtBase()
    : own_(std::make_unique<CameraState>()),
      state(*own_),
      session(state.session),
      flashId(state.flash.flashId),
      extensionFiles(state.flash.extensionFiles) {}

MyCoreExtBase::MyCoreExtBase(MyCoreExtBase& camera, chip::CoreId family, bool handsFlashToCamera)
    : state(camera.state),
      session(state.channelsLent ? state.session : state.unbound),
      flashId(state.coreFlash.at(static_cast<std::size_t>(family)).flashId),
      extensionFiles(state.coreFlash.at(static_cast<std::size_t>(family)).extensionFiles),
      handsFlashToCamera(handsFlashToCamera) {}

// The session's three channels are raw owning pointers on purpose: the state
// that holds them is the camera's data's alone, and a core only borrows it,
// so each channel is deleted exactly once, by the camera's data.
MyCoreExtBase::~MyCoreExtBase() {
    if (!own_) return;
    CamSession& s = own_->session;
    s.captureFilter.reset();
    s.workBuffer.reset();
    delete s.pExt;
    s.pExt = nullptr;
    delete s.pUart;
    s.pUart = nullptr;
    delete s.pI2c;
    s.pI2c = nullptr;
}
