/*
 * Windows host backend: it builds its device installation from the system device tree when
 * constructed, and it creates the system device enumerator through COM and wraps it in a shared
 * adapter. A helper limits DLL loading to the system directory.
 */
#include "platform/win32.h"

#include "platform/windows/windows_backend.h"

#include "platform/windows/com_adapters.h"
#include "platform/windows/device_tree.h"

namespace platform {

namespace win {

bool RestrictDllSearch() { return SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32) != 0; }


}  // namespace win

WindowsBackend::WindowsBackend(std::shared_ptr<Clock> clock)
    : HostBackend(std::move(clock)), devices_(win::MakeDeviceInstallation(win::MakeSystemDeviceTree())) {}

WindowsBackend::~WindowsBackend() = default;

HRESULT WindowsBackend::CreateSystemDeviceEnumerator(std::shared_ptr<DeviceEnumerator>* out) {
    ICreateDevEnum* enumerator = nullptr;
    const WinHresult hr = CoCreateInstance(::CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, ::IID_ICreateDevEnum,
                                           reinterpret_cast<void**>(&enumerator));
    // A call that reports success but yields no pointer becomes E_NOINTERFACE, so S_OK always
    // comes with an enumerator in *out.
    if (FAILED(hr) || !enumerator) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
    *out = win::WrapDeviceEnumerator(enumerator);
    enumerator->Release();  // the adapter holds its own reference
    return S_OK;
}

DeviceInstallation& WindowsBackend::Devices() { return *devices_; }

}  // namespace platform
