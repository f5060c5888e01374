#include "camlib/xu/core_base.h"

#include "camlib/xu/ext_unit.h"

MyCoreExtBase::MyCoreExtBase() = default;

// The session's three channels are raw owning pointers on purpose. In the
// camera's own data they are owned here; every chip core holds plain copies
// (aliases) of the same pointers, and the camera clears a core's copies before
// destroying it, so each channel is deleted exactly once, by the camera's data.
MyCoreExtBase::~MyCoreExtBase() {
    session.captureFilter.reset();
    session.workBuffer.reset();
    delete session.pExt;
    session.pExt = nullptr;
    delete session.pUart;
    session.pUart = nullptr;
    delete session.pI2c;
    session.pI2c = nullptr;
}
