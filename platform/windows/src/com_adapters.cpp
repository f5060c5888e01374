/*
 * Wraps the system's COM capture objects behind the platform seam. The device enumerator hands out
 * moniker enumerators, monikers bind to capture filters and property bags, and a filter is asked
 * for its kernel-streaming control and topology interfaces, each result wrapped again in the same
 * way. Each adapter holds one reference in a Ref for its own lifetime. Adopted releases the
 * reference an out-parameter delivered once the new adapter has added its own. Result codes go
 * through FromWinHresult, and a success that delivers no object is reported as E_NOINTERFACE or
 * S_FALSE.
 */
#include "platform/windows/com_adapters.h"

#include <atomic>
#include <vector>

namespace platform::win {

namespace {

// Shared by every thread and never reset, so a reader learns only the total so far and must
// compare two readings.
std::atomic<std::uint64_t> accessDenials{0};

// One counted reference for the adapter's lifetime.
template <typename T>
class Ref {
public:
    // The AddRef here pairs with the single Release in the destructor.
    explicit Ref(T* p) : p_(p) {
        if (p_) p_->AddRef();
    }
    ~Ref() {
        if (p_) p_->Release();
    }
    // Copying is deleted because a copy would Release a reference it never added.
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;
    T* operator->() const { return p_; }
    T* get() const { return p_; }

private:
    T* p_;
};

// Takes over the reference an out-parameter handed us.
template <typename T>
struct Adopted {
    // Starts null, so a call that delivers nothing leaves nothing for the destructor to release.
    T* p = nullptr;
    ~Adopted() {
        if (p) p->Release();
    }
};

class KsControlAdapter final : public KsControl {
public:
    explicit KsControlAdapter(IKsControl* c) : control_(c) {}
    HRESULT KsProperty(const KsNodeRequest& request, void* data, std::uint32_t length,
                       std::uint32_t* returned) override {
        KSP_NODE node{};
        node.Property.Set = ToGuid(request.set);
        node.Property.Id = request.id;
        node.Property.Flags = request.flags;
        node.NodeId = request.nodeId;
        node.Reserved = request.reserved;
        ULONG bytes = 0;
        // The request's size is that of the whole KSP_NODE, so the driver also reads NodeId. bytes
        // is reported even when the call fails, where it may carry the size the driver wants.
        const WinHresult hr =
            control_->KsProperty(reinterpret_cast<PKSPROPERTY>(&node), sizeof node, data, length, &bytes);
        if (returned) *returned = bytes;
        return FromWinHresult(hr);
    }

private:
    Ref<IKsControl> control_;
};

class KsTopologyAdapter final : public KsTopologyInfo {
public:
    explicit KsTopologyAdapter(IKsTopologyInfo* t) : topology_(t) {}
    HRESULT get_NumNodes(std::uint32_t* count) override {
        DWORD n = 0;
        const WinHresult hr = topology_->get_NumNodes(&n);
        // The count is written even on failure, and stays 0 if the call never set it.
        if (count) *count = n;
        return FromWinHresult(hr);
    }
    HRESULT get_NodeType(std::uint32_t index, Guid* type) override {
        GUID g{};
        const WinHresult hr = topology_->get_NodeType(index, &g);
        if (type) *type = FromGuid(g);
        return FromWinHresult(hr);
    }
    HRESULT get_NodeName(std::uint32_t index, std::string* name) override {
        // First the size, in bytes, then the text.
        DWORD needed = 0;
        // The first call passes no buffer and only learns the size. Any failure other than the two
        // buffer-too-small answers ends here.
        WinHresult hr = topology_->get_NodeName(index, nullptr, 0, &needed);
        if (FAILED(hr) && hr != WinHresultFromWin32(ERROR_MORE_DATA) && hr != WinHresultFromWin32(ERROR_INSUFFICIENT_BUFFER))
            return FromWinHresult(hr);
        // needed is in bytes. For example, 20 bytes gives 10 WCHARs plus one, so 11 elements, and
        // the extra slot keeps room for a terminator.
        if (needed > 65536) return E_INVALIDARG;  // a name is short; refuse what is not
        std::vector<WCHAR> text(needed / sizeof(WCHAR) + 1, L'\0');
        hr = topology_->get_NodeName(index, text.data(), static_cast<DWORD>(text.size() * sizeof(WCHAR)), &needed);
        if (FAILED(hr)) return FromWinHresult(hr);
        // Forces a terminator in case the driver filled the buffer without one, so wcslen stays
        // inside the vector.
        text.back() = L'\0';
        if (name) *name = Narrow(text.data(), wcslen(text.data()));
        return FromWinHresult(hr);
    }

private:
    Ref<IKsTopologyInfo> topology_;
};

class FilterAdapter final : public CaptureFilter {
public:
    explicit FilterAdapter(IBaseFilter* f) : filter_(f) {}
    HRESULT QueryKsControl(std::shared_ptr<KsControl>* out) override {
        Adopted<IKsControl> control;
        const WinHresult hr = filter_->QueryInterface(IID_IKsControl, reinterpret_cast<void**>(&control.p));
        // QueryInterface can succeed yet hand back null; that case is reported as E_NOINTERFACE
        // rather than as success.
        if (FAILED(hr) || !control.p) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
        *out = WrapKsControl(control.p);
        return FromWinHresult(hr);
    }
    HRESULT QueryKsTopologyInfo(std::shared_ptr<KsTopologyInfo>* out) override {
        Adopted<IKsTopologyInfo> topology;
        const WinHresult hr = filter_->QueryInterface(kIidKsTopologyInfo, reinterpret_cast<void**>(&topology.p));
        if (FAILED(hr) || !topology.p) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
        *out = WrapKsTopologyInfo(topology.p);
        return FromWinHresult(hr);
    }
    HRESULT QueryCustomCameraProp() override {
        // Only the presence counts: the reference the query adds is released here.
        Adopted<IUnknown> custom;
        const WinHresult hr = filter_->QueryInterface(kIidCustomCameraProp, reinterpret_cast<void**>(&custom.p));
        if (FAILED(hr) || !custom.p) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
        return FromWinHresult(hr);
    }

private:
    Ref<IBaseFilter> filter_;
};

class PropertyBagAdapter final : public PropertyBag {
public:
    explicit PropertyBagAdapter(IPropertyBag* b) : bag_(b) {}
    HRESULT Read(const std::string& name, std::string* value) override {
        VARIANT v;
        VariantInit(&v);
        // Presetting VT_BSTR asks the bag for text. The bag may still answer with another type,
        // which is checked below.
        v.vt = VT_BSTR;
        const std::wstring wide = Widen(name);
        const WinHresult hr = bag_->Read(wide.c_str(), &v, nullptr);
        if (SUCCEEDED(hr)) {
            if (v.vt != VT_BSTR) {
                VariantClear(&v);
                return E_INVALIDARG;  // not text: the seam's names are all text
            }
            // A null BSTR yields an empty string. The text is converted by its recorded length,
            // not up to the first NUL.
            if (value) *value = v.bstrVal ? Narrow(v.bstrVal, SysStringLen(v.bstrVal)) : std::string();
        }
        // Frees whatever the bag placed in the VARIANT, on success and on failure alike.
        VariantClear(&v);
        return FromWinHresult(hr);
    }

private:
    Ref<IPropertyBag> bag_;
};

class MonikerAdapter final : public Moniker {
public:
    explicit MonikerAdapter(IMoniker* m) : moniker_(m) {}
    HRESULT BindToFilter(std::shared_ptr<CaptureFilter>* out) override {
        Adopted<IBaseFilter> filter;
        const WinHresult hr =
            moniker_->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&filter.p));
        // Counted before the failure return, so a refused bind still shows in CameraAccessDenials.
        // This HRESULT has the same value as E_ACCESSDENIED.
        if (hr == WinHresultFromWin32(ERROR_ACCESS_DENIED)) ++accessDenials;
        if (FAILED(hr) || !filter.p) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
        *out = WrapCaptureFilter(filter.p);
        return FromWinHresult(hr);
    }
    HRESULT BindToPropertyBag(std::shared_ptr<PropertyBag>* out) override {
        Adopted<IPropertyBag> bag;
        const WinHresult hr =
            moniker_->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag.p));
        if (FAILED(hr) || !bag.p) return SUCCEEDED(hr) ? E_NOINTERFACE : FromWinHresult(hr);
        *out = WrapPropertyBag(bag.p);
        return FromWinHresult(hr);
    }

private:
    Ref<IMoniker> moniker_;
};

class MonikerEnumAdapter final : public MonikerEnum {
public:
    explicit MonikerEnumAdapter(IEnumMoniker* e) : monikers_(e) {}
    HRESULT Next(std::shared_ptr<Moniker>* out) override {
        Adopted<IMoniker> moniker;
        ULONG fetched = 0;
        const WinHresult hr = monikers_->Next(1, &moniker.p, &fetched);
        // The output is cleared first, so a caller never keeps a moniker from an earlier call when
        // this one fails or ends.
        out->reset();
        if (FAILED(hr)) return FromWinHresult(hr);
        // Next answers S_FALSE, which is nonzero, when it fetched fewer than asked. Any such
        // answer, or a null moniker, is the end of the enumeration.
        if (hr != 0 || fetched != 1 || !moniker.p) return S_FALSE;  // the end
        *out = WrapMoniker(moniker.p);
        return S_OK;
    }
    // The reset's result is discarded; the seam's Reset returns nothing.
    void Reset() override { (void)monikers_->Reset(); }

private:
    Ref<IEnumMoniker> monikers_;
};

class DeviceEnumeratorAdapter final : public DeviceEnumerator {
public:
    explicit DeviceEnumeratorAdapter(ICreateDevEnum* e) : enumerator_(e) {}
    HRESULT CreateClassEnumerator(const Guid& category, std::shared_ptr<MonikerEnum>* out) override {
        Adopted<IEnumMoniker> monikers;
        const WinHresult hr = enumerator_->CreateClassEnumerator(ToGuid(category), &monikers.p, 0);
        out->reset();
        // An empty category answers S_FALSE and no enumerator.
        if (FAILED(hr)) return FromWinHresult(hr);
        // hr != 0 catches S_FALSE, which this enumerator returns for a category with no devices.
        if (hr != 0 || !monikers.p) return S_FALSE;
        *out = WrapMonikerEnum(monikers.p);
        return S_OK;
    }

private:
    Ref<ICreateDevEnum> enumerator_;
};

}  // namespace

std::uint64_t CameraAccessDenials() { return accessDenials.load(); }

// Only System32 is searched, so the program's folder and the current directory are never consulted
// for this name.
HMODULE LoadSystemLibrary(const wchar_t* name) { return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32); }

// Each Wrap function builds a new adapter that takes its own reference; the caller's reference
// stays the caller's to release.
std::shared_ptr<KsControl> WrapKsControl(IKsControl* control) { return std::make_shared<KsControlAdapter>(control); }
std::shared_ptr<KsTopologyInfo> WrapKsTopologyInfo(IKsTopologyInfo* topology) {
    return std::make_shared<KsTopologyAdapter>(topology);
}
std::shared_ptr<CaptureFilter> WrapCaptureFilter(IBaseFilter* filter) { return std::make_shared<FilterAdapter>(filter); }
std::shared_ptr<PropertyBag> WrapPropertyBag(IPropertyBag* bag) { return std::make_shared<PropertyBagAdapter>(bag); }
std::shared_ptr<Moniker> WrapMoniker(IMoniker* moniker) { return std::make_shared<MonikerAdapter>(moniker); }
std::shared_ptr<MonikerEnum> WrapMonikerEnum(IEnumMoniker* monikers) {
    return std::make_shared<MonikerEnumAdapter>(monikers);
}
std::shared_ptr<DeviceEnumerator> WrapDeviceEnumerator(ICreateDevEnum* enumerator) {
    return std::make_shared<DeviceEnumeratorAdapter>(enumerator);
}

}  // namespace platform::win
