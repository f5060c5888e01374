/*
 * Picks one run's backend in a fixed order: the emulated backend when set, then the front end's
 * own system factory, then this build's plain Linux or Windows backend, and null in a build with
 * neither.
 */
#include "app/core/backend_choice.h"

#ifdef KLM_HAVE_LINUX_BACKEND
#include "platform/linux/linux_backend.h"
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
#include "platform/windows/windows_backend.h"
#endif

namespace app {

std::shared_ptr<platform::HostBackend> MakeBackend(const BackendChoice& choice) {
    if (choice.emulated) return choice.emulated;
#if defined(KLM_HAVE_LINUX_BACKEND) || defined(KLM_HAVE_WINDOWS_BACKEND)
    if (choice.system) return choice.system();
#endif
#ifdef KLM_HAVE_LINUX_BACKEND
    return std::make_shared<platform::LinuxBackend>(platform::LinuxBackendOptions::FromEnvironment());
#elif defined(KLM_HAVE_WINDOWS_BACKEND)
    return std::make_shared<platform::WindowsBackend>();
#else
    return nullptr;
#endif
}

}  // namespace app
