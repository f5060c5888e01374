/*
 * Forwards each named protocol pause to platform::Sleep; which pause it is does not change the
 * wait.
 */
#include "camlib/xu/pause.h"

HRESULT xu::Pause(ProtocolPause /*which*/, std::uint32_t ms) { return platform::Sleep(ms); }
