/*
 * Checks the adapters that put Windows COM camera interfaces behind the platform's own KsControl,
 * KsTopologyInfo, CaptureFilter, PropertyBag, device enumerator and moniker types. Each test
 * drives a hand-written fake that records what the adapter passes in and returns a scripted
 * result. The tests then check the bytes of the request built, the translation of wide text to
 * UTF-8 and of GUIDs between the two forms, which failures come back as named platform codes and
 * which as the raw HRESULT, and that every reference count is back where it started once the
 * adapter is gone.
 */
#include <gtest/gtest.h>

#include "platform/windows/com_adapters.h"
#include "tests/platform/windows/fake_com.h"

#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using platform::win::WrapCaptureFilter;
using platform::win::WrapDeviceEnumerator;
using platform::win::WrapKsControl;
using platform::win::WrapKsTopologyInfo;

using fakecom::FakeCom;
using fakecom::FakeDevEnum;
using fakecom::FakeMoniker;

// Records the raw property block and the buffer pointer and length the adapter hands on, copies
// answer into the buffer, then reports bytesReturned and result as scripted; only KsProperty is
// scripted.
class FakeKsControl final : public FakeCom<IKsControl> {
public:
    WinHresult STDMETHODCALLTYPE KsProperty(PKSPROPERTY property, ULONG propertyLength, LPVOID data, ULONG dataLength,
                                            ULONG* returned) override {
        request.assign(reinterpret_cast<const std::uint8_t*>(property),
                       reinterpret_cast<const std::uint8_t*>(property) + propertyLength);
        seenData = data;
        seenLength = dataLength;
        // A null buffer or one smaller than answer is left untouched, so a size query sees nothing
        // written.
        if (data && dataLength >= answer.size()) std::memcpy(data, answer.data(), answer.size());
        *returned = bytesReturned;
        return result;
    }
    WinHresult STDMETHODCALLTYPE KsMethod(PKSMETHOD, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE KsEvent(PKSEVENT, ULONG, LPVOID, ULONG, ULONG*) override { return E_NOTIMPL; }

    std::vector<std::uint8_t> request;
    void* seenData = nullptr;
    ULONG seenLength = 0;
    std::vector<std::uint8_t> answer;
    ULONG bytesReturned = 0;
    WinHresult result = 0;
};

TEST(KsControlAdapter, NodeRequestLaidOutByteForByte) {
    FakeKsControl fake;
    fake.answer = {0xAA, 0xBB};
    fake.bytesReturned = 2;
    auto control = WrapKsControl(&fake);
    // The wrapper holds one reference on top of the fake's own, which it gives back when control
    // is reset below.
    EXPECT_EQ(fake.refs, 2);

    platform::KsNodeRequest request;
    request.set = platform::Guid::Parse("{01234567-89AB-CDEF-0011-223344556677}");
    request.id = 0x0A;
    request.flags = platform::KSPROPERTY_TYPE_GET | platform::KSPROPERTY_TYPE_TOPOLOGY;
    request.nodeId = 3;
    std::uint8_t data[2] = {};
    std::uint32_t returned = 0;
    ASSERT_EQ(control->KsProperty(request, data, sizeof data, &returned), S_OK);

    // KSP_NODE: the set GUID in its memory order (first three fields little-endian),
    // the id, the flags, the node and a zero reserved word.
    const std::vector<std::uint8_t> expected = {
        0x67, 0x45, 0x23, 0x01, 0xAB, 0x89, 0xEF, 0xCD, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77,
        0x0A, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x10, 0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    // After the 16 GUID bytes come the id 0x0A, the flags 0x10000001 (GET as 0x1, TOPOLOGY as
    // 0x10000000) and node 3, each four bytes little-endian.
    EXPECT_EQ(fake.request, expected);
    EXPECT_EQ(fake.seenLength, 2u);
    EXPECT_EQ(returned, 2u);
    EXPECT_EQ(data[0], 0xAA);
    EXPECT_EQ(data[1], 0xBB);

    // A set carries its flag; a size query passes no buffer and gets the size back
    // with the driver's "more data" answer unchanged.
    request.flags = platform::KSPROPERTY_TYPE_SET | platform::KSPROPERTY_TYPE_TOPOLOGY;
    ASSERT_EQ(control->KsProperty(request, data, sizeof data, nullptr), S_OK);
    // SET shows as 0x02 in the low flag byte while TOPOLOGY's 0x10 stays in the top byte.
    EXPECT_EQ(fake.request[20], 0x02);
    EXPECT_EQ(fake.request[23], 0x10);
    request.flags = platform::KSPROPERTY_TYPE_GET | platform::KSPROPERTY_TYPE_TOPOLOGY;
    // 0x800700EA is the code the adapter must report as E_MORE_DATA, with 64 as the size the
    // driver gives back.
    fake.result = static_cast<WinHresult>(0x800700EAL);
    fake.bytesReturned = 64;
    // With no buffer the adapter passes null and zero through unchanged and still reports the 64
    // bytes.
    ASSERT_EQ(control->KsProperty(request, nullptr, 0, &returned), E_MORE_DATA);
    EXPECT_EQ(fake.seenData, nullptr);
    EXPECT_EQ(fake.seenLength, 0u);
    EXPECT_EQ(returned, 64u);

    control.reset();
    EXPECT_EQ(fake.refs, 1);
}

// Each scripted failure must come back as the same bit pattern, so the control adapter remaps none
// of these codes.
TEST(KsControlAdapter, EveryFailurePassesThrough) {
    FakeKsControl fake;
    auto control = WrapKsControl(&fake);
    platform::KsNodeRequest request;
    for (WinHresult failure : {static_cast<WinHresult>(0x80070015L), static_cast<WinHresult>(0x8007001FL),
                               static_cast<WinHresult>(0x80070490L), static_cast<WinHresult>(0x80004005L),
                               static_cast<WinHresult>(0x800705B4L), static_cast<WinHresult>(0x8007048FL)}) {
        fake.result = failure;
        // Left uninitialised because answer is empty, so the fake copies nothing into it.
        std::uint8_t data[4];
        EXPECT_EQ(control->KsProperty(request, data, sizeof data, nullptr), static_cast<HRESULT>(failure));
    }
}

// Scripts four nodes, node 2 device-specific and node 1 with a name holding non-ASCII text;
// setting failure makes count, type and name all return that code.
class FakeTopology final : public FakeCom<IKsTopologyInfo> {
public:
    WinHresult STDMETHODCALLTYPE get_NumCategories(DWORD*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE get_Category(DWORD, GUID*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE get_NumConnections(DWORD*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE get_ConnectionInfo(DWORD, KsTopologyConnection*) override { return E_NOTIMPL; }
    // needed is in bytes with the terminating null: node 1 has 14 characters, so 15 ×
    // sizeof(WCHAR); a null or smaller buffer gets the more-data code.
    WinHresult STDMETHODCALLTYPE get_NodeName(DWORD node, WCHAR* name, DWORD size, DWORD* needed) override {
        if (failure) return failure;
        const std::wstring text = node == 1 ? L"Extension \u30e6\u30cb\u30c3\u30c8" : L"";
        *needed = static_cast<DWORD>((text.size() + 1) * sizeof(WCHAR));
        if (!name || size < *needed) return static_cast<WinHresult>(0x800700EAL);
        std::memcpy(name, text.c_str(), *needed);
        return 0;
    }
    WinHresult STDMETHODCALLTYPE get_NumNodes(DWORD* count) override {
        *count = 4;
        return failure;
    }
    WinHresult STDMETHODCALLTYPE get_NodeType(DWORD node, GUID* type) override {
        *type = node == 2 ? platform::win::ToGuid(platform::KSNODETYPE_DEV_SPECIFIC) : GUID{};
        return failure;
    }
    WinHresult STDMETHODCALLTYPE CreateNodeInstance(DWORD, REFIID, void**) override { return E_NOTIMPL; }
    WinHresult failure = 0;
};

TEST(KsTopologyAdapter, CountTypeAndNameAndFailures) {
    FakeTopology fake;
    auto topology = WrapKsTopologyInfo(&fake);
    std::uint32_t count = 0;
    ASSERT_EQ(topology->get_NumNodes(&count), S_OK);
    EXPECT_EQ(count, 4u);
    platform::Guid type;
    ASSERT_EQ(topology->get_NodeType(2, &type), S_OK);
    EXPECT_EQ(type.ToString(), platform::KSNODETYPE_DEV_SPECIFIC.ToString());
    std::string name;
    ASSERT_EQ(topology->get_NodeName(1, &name), S_OK);
    // The wide name arrives as UTF-8, where each of the four non-ASCII characters takes three
    // bytes.
    EXPECT_EQ(name, "Extension \xE3\x83\xA6\xE3\x83\x8B\xE3\x83\x83\xE3\x83\x88");

    fake.failure = static_cast<WinHresult>(0x8007001FL);
    // 0x8007001F equals E_DEVICE_NOT_FUNCTIONING, so all three calls report that constant.
    EXPECT_EQ(topology->get_NumNodes(&count), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_EQ(topology->get_NodeType(2, &type), E_DEVICE_NOT_FUNCTIONING);
    EXPECT_EQ(topology->get_NodeName(1, &name), E_DEVICE_NOT_FUNCTIONING);
}

// Every filter method is unimplemented; only the interfaces map, queryFailure and refs it carries
// take part in these tests.
class FakeFilter final : public FakeCom<IBaseFilter> {
public:
    WinHresult STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Stop() override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Pause() override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Run(REFERENCE_TIME) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE GetState(DWORD, FILTER_STATE*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE SetSyncSource(IReferenceClock*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE GetSyncSource(IReferenceClock**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE EnumPins(IEnumPins**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE FindPin(LPCWSTR, IPin**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE QueryFilterInfo(FILTER_INFO*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE JoinFilterGraph(IFilterGraph*, LPCWSTR) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE QueryVendorInfo(LPWSTR*) override { return E_NOTIMPL; }
};

TEST(CaptureFilterAdapter, InterfacesFoundOrTheQueryFailurePassedThrough) {
    FakeFilter filter;
    FakeKsControl control;
    FakeTopology topology;
    // Registering the two fakes under their interface IDs is what lets the adapter's first two
    // queries succeed.
    filter.interfaces[FakeFilter::Key(IID_IKsControl)] = static_cast<IKsControl*>(&control);
    filter.interfaces[FakeFilter::Key(platform::win::kIidKsTopologyInfo)] = static_cast<IKsTopologyInfo*>(&topology);
    {
        auto adapter = WrapCaptureFilter(&filter);
        std::shared_ptr<platform::KsControl> ks;
        std::shared_ptr<platform::KsTopologyInfo> topo;
        ASSERT_EQ(adapter->QueryKsControl(&ks), S_OK);
        ASSERT_EQ(adapter->QueryKsTopologyInfo(&topo), S_OK);
        EXPECT_TRUE(ks && topo);
        // The driver's private interface is not registered yet, so its query reports
        // E_NOINTERFACE.
        EXPECT_EQ(adapter->QueryCustomCameraProp(), E_NOINTERFACE);

        // The driver's private interface: present when the filter has it.
        FakeKsControl privateInterface;
        filter.interfaces[FakeFilter::Key(platform::win::kIidCustomCameraProp)] =
            static_cast<IKsControl*>(&privateInterface);
        ASSERT_EQ(adapter->QueryCustomCameraProp(), S_OK);
        // QueryCustomCameraProp hands back no object, so any reference it took must already be
        // released.
        EXPECT_EQ(privateInterface.refs, 1) << "the query keeps no reference";
        filter.interfaces.erase(FakeFilter::Key(platform::win::kIidCustomCameraProp));

        filter.interfaces.clear();
        // With the map cleared the query result comes from queryFailure, and 0x8007000E arrives as
        // E_OUTOFMEMORY.
        filter.queryFailure = static_cast<WinHresult>(0x8007000EL);
        EXPECT_EQ(adapter->QueryKsControl(&ks), E_OUTOFMEMORY);
    }
    // Once the adapter's scope closes each fake is back at its single reference, so neither the
    // adapter nor the objects it handed out keep one.
    EXPECT_EQ(filter.refs, 1);
    EXPECT_EQ(control.refs, 1);
    EXPECT_EQ(topology.refs, 1);
}

// Logs each name before checking failure, so failed reads are logged too; FriendlyName gets
// non-ASCII text and any other name a device-path string.
class FakeBag final : public FakeCom<IPropertyBag> {
public:
    WinHresult STDMETHODCALLTYPE Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
        names.emplace_back(name);
        if (failure) return failure;
        value->vt = VT_BSTR;
        value->bstrVal = SysAllocString(std::wstring(name) == L"FriendlyName" ? L"KLM \u30ab\u30e1\u30e9"
                                                                             : L"\\\\?\\usb#vid_0000&pid_0000#1");
        return 0;
    }
    WinHresult STDMETHODCALLTYPE Write(LPCOLESTR, VARIANT*) override { return E_NOTIMPL; }
    std::vector<std::wstring> names;
    WinHresult failure = 0;
};

TEST(PropertyBagAdapter, TextBecomesUtf8AndFailuresPassThrough) {
    FakeBag fake;
    auto bag = platform::win::WrapPropertyBag(&fake);
    std::string value;
    ASSERT_EQ(bag->Read("FriendlyName", &value), S_OK);
    EXPECT_EQ(value, "KLM \xE3\x82\xAB\xE3\x83\xA1\xE3\x83\xA9");
    ASSERT_EQ(bag->Read("DevicePath", &value), S_OK);
    EXPECT_EQ(value, "\\\\?\\usb#vid_0000&pid_0000#1");
    EXPECT_EQ(fake.names, (std::vector<std::wstring>{L"FriendlyName", L"DevicePath"}));
    fake.failure = static_cast<WinHresult>(0x80070002L);
    // A failed read returns the raw code, not a platform constant.
    EXPECT_EQ(bag->Read("DevicePath", &value), 0x80070002u);
}

// A list that is always empty: Next gives no moniker and S_FALSE, or the scripted failure, and
// Reset is counted to show the adapter forwards it.
class FakeEnumMoniker final : public FakeCom<IEnumMoniker> {
public:
    WinHresult STDMETHODCALLTYPE Next(ULONG, IMoniker** out, ULONG* fetched) override {
        *out = nullptr;
        *fetched = 0;
        return failure ? failure : 1;  // S_FALSE: nothing left
    }
    WinHresult STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Reset() override {
        ++resets;
        return 0;
    }
    WinHresult STDMETHODCALLTYPE Clone(IEnumMoniker**) override { return E_NOTIMPL; }
    int resets = 0;
    WinHresult failure = 0;
};

TEST(DeviceEnumeratorAdapter, EmptyCategoryEndAndFailure) {
    FakeDevEnum fake;
    auto enumerator = WrapDeviceEnumerator(&fake);
    std::shared_ptr<platform::MonikerEnum> monikers;

    // An empty category: S_FALSE and no enumerator.
    fake.result = 1;
    // Result 1 is S_FALSE, which the adapter must pass on without creating a MonikerEnum.
    EXPECT_EQ(enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_FALSE);
    EXPECT_FALSE(monikers);
    EXPECT_EQ(platform::win::FromGuid(fake.seenCategory).ToString(),
              platform::CLSID_VideoInputDeviceCategory.ToString());
    // The adapter passes no enumeration flags.
    EXPECT_EQ(fake.seenFlags, 0u);

    FakeEnumMoniker list;
    fake.monikers = &list;
    fake.result = 0;
    ASSERT_EQ(enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), S_OK);
    ASSERT_TRUE(monikers);
    std::shared_ptr<platform::Moniker> moniker;
    EXPECT_EQ(monikers->Next(&moniker), S_FALSE);
    list.failure = static_cast<WinHresult>(0x80004005L);
    // A failure from the underlying Next is passed through, here 0x80004005 as E_FAIL.
    EXPECT_EQ(monikers->Next(&moniker), E_FAIL);
    monikers->Reset();
    EXPECT_EQ(list.resets, 1);
    monikers.reset();
    // Dropping the MonikerEnum gives back the reference it held on list.
    EXPECT_EQ(list.refs, 1);

    fake.monikers = nullptr;
    fake.result = static_cast<WinHresult>(0x80070005L);
    // 0x80070005 from the enumerator comes back as E_ACCESSDENIED.
    EXPECT_EQ(enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers), E_ACCESSDENIED);
}

// A refused bind passes its code through and is counted when it is the
// access refusal of Windows' camera privacy setting; other failures are not.
TEST(MonikerAdapter, BindRefusalsPassThroughAndAccessDenialsAreCounted) {
    // The fake moniker's default bind refuses with E_ACCESSDENIED, as the first bind shows.
    FakeMoniker fake;
    {
        auto moniker = platform::win::WrapMoniker(&fake);
        std::shared_ptr<platform::CaptureFilter> filter;
        // The denial counter is a running total shared by the whole process, so it is checked
        // against the value read here.
        const std::uint64_t before = platform::win::CameraAccessDenials();
        EXPECT_EQ(moniker->BindToFilter(&filter), E_ACCESSDENIED);
        EXPECT_FALSE(filter);
        EXPECT_EQ(platform::win::CameraAccessDenials(), before + 1);
        EXPECT_TRUE(IsEqualGUID(fake.boundIid, IID_IBaseFilter));

        fake.bindResult = static_cast<WinHresult>(0x8007048FL);  // the device is not connected
        // A bind failure that is not an access refusal passes through unchanged and does not raise
        // the count.
        EXPECT_EQ(moniker->BindToFilter(&filter), 0x8007048Fu);
        std::shared_ptr<platform::PropertyBag> bag;
        EXPECT_EQ(moniker->BindToPropertyBag(&bag), E_ACCESSDENIED);
        EXPECT_EQ(platform::win::CameraAccessDenials(), before + 1) << "only the filter's refusal counts";
    }
    // Leaving the scope gives back the wrapper's reference on the moniker.
    EXPECT_EQ(fake.refs, 1);
}

}  // namespace
