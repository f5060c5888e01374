// The Windows capture-device services behind the platform seam: thin
// adapters from the system's COM interfaces (DirectShow enumeration, the
// capture filter's kernel-streaming interfaces) to the seam's. Each adapter
// holds one counted reference, passes every result code through unchanged,
// and converts only what the seam types differently (UTF-16 text, VARIANTs).
// They take interface pointers so that tests can drive them with fakes.
#pragma once

#include "platform/win32.h"

#include <memory>

#include "platform/platform.h"
#include "platform/windows/windows_backend.h"

// IKsTopologyInfo is declared in vidcap.h, which mingw-w64 lacks.
struct KsTopologyConnection {
    ULONG FromNode, FromNodePin, ToNode, ToNodePin;
};
MIDL_INTERFACE("720D4AC0-7533-11D0-A5D6-28DB04C10000")
IKsTopologyInfo : public IUnknown {
    virtual WinHresult STDMETHODCALLTYPE get_NumCategories(DWORD * count) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_Category(DWORD index, GUID * category) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_NumConnections(DWORD * count) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_ConnectionInfo(DWORD index, KsTopologyConnection * info) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR * name, DWORD size, DWORD * needed) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_NumNodes(DWORD * count) = 0;
    virtual WinHresult STDMETHODCALLTYPE get_NodeType(DWORD node, GUID * type) = 0;
    virtual WinHresult STDMETHODCALLTYPE CreateNodeInstance(DWORD node, REFIID iid, void** object) = 0;
};
__CRT_UUID_DECL(IKsTopologyInfo, 0x720d4ac0, 0x7533, 0x11d0, 0xa5, 0xd6, 0x28, 0xdb, 0x04, 0xc1, 0x00, 0x00)

namespace platform::win {

// The camera driver's private interface; only its presence is asked.
inline constexpr GUID kIidCustomCameraProp = {
    0x755742BA, 0xC3AD, 0x450A, {0xBF, 0x7B, 0x8E, 0x4F, 0x9D, 0x20, 0xA8, 0x30}};
inline constexpr GUID kIidKsTopologyInfo = {
    0x720D4AC0, 0x7533, 0x11D0, {0xA5, 0xD6, 0x28, 0xDB, 0x04, 0xC1, 0x00, 0x00}};

// LoadLibraryExW of a system DLL from System32 only; null when it is missing.
HMODULE LoadSystemLibrary(const wchar_t* name);

std::shared_ptr<KsControl> WrapKsControl(IKsControl* control);
std::shared_ptr<KsTopologyInfo> WrapKsTopologyInfo(IKsTopologyInfo* topology);
std::shared_ptr<CaptureFilter> WrapCaptureFilter(IBaseFilter* filter);
std::shared_ptr<PropertyBag> WrapPropertyBag(IPropertyBag* bag);
std::shared_ptr<Moniker> WrapMoniker(IMoniker* moniker);
std::shared_ptr<MonikerEnum> WrapMonikerEnum(IEnumMoniker* monikers);
std::shared_ptr<DeviceEnumerator> WrapDeviceEnumerator(ICreateDevEnum* enumerator);

}  // namespace platform::win
