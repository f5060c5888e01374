#include "platform/platform.h"

namespace platform {

namespace {
thread_local int comInitCount = 0;
}

HRESULT CoInitialize() {
    // The first initialisation of a thread answers S_OK, every further one S_FALSE,
    // as the component model does; callers ignore the answer but must balance.
    return comInitCount++ == 0 ? S_OK : S_FALSE;
}

void CoUninitialize() { --comInitCount; }

int ComInitCount() { return comInitCount; }

}  // namespace platform
