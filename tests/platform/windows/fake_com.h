// In-process fakes of the system's COM interfaces that the Windows backend's
// adapters take, for tests of the adapters and of the programs above them.
#pragma once

#include "platform/win32.h"

#include <map>
#include <string>
#include <vector>

namespace fakecom {

// Reference counting shared by the fakes; the tests check that every adapter
// gives back what it took.
template <typename Interface>
class FakeCom : public Interface {
public:
    // Only counts: nothing is ever deleted. A fake lives as long as the test object holding it,
    // and refs shows whether every AddRef was matched by a Release.
    ULONG STDMETHODCALLTYPE AddRef() override { return static_cast<ULONG>(++refs); }
    ULONG STDMETHODCALLTYPE Release() override { return static_cast<ULONG>(--refs); }
    // Looks the IID up by its raw bytes. A registered pointer is handed out with one AddRef on the
    // target object, which may be a different fake. An unknown IID leaves out null and returns
    // queryFailure.
    WinHresult STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
        *out = nullptr;
        auto it = interfaces.find(Key(iid));
        if (it == interfaces.end()) return queryFailure;
        *out = it->second;
        static_cast<IUnknown*>(it->second)->AddRef();
        return 0;
    }
    // The GUID's 16 bytes as a string, so IIDs compare byte for byte as map keys.
    static std::string Key(REFIID iid) { return std::string(reinterpret_cast<const char*>(&iid), sizeof(GUID)); }
    // Starts at 1 for the creating test's own reference; an adapter that gives back all it took
    // leaves it at 1.
    int refs = 1;
    // Maps an IID key to an interface pointer. Each pointer must point to an IUnknown-derived
    // object, since QueryInterface calls AddRef through it.
    std::map<std::string, void*> interfaces;
    WinHresult queryFailure = static_cast<WinHresult>(0x80004002L);  // E_NOINTERFACE
};

// A device's moniker whose binds answer what the test says (a device that
// Windows' camera privacy setting blocks answers E_ACCESSDENIED).
class FakeMoniker final : public FakeCom<IMoniker> {
public:
    // Never produces an object: out stays null whatever bindResult says. Each call records the
    // requested IID and bumps binds for the test to check.
    WinHresult STDMETHODCALLTYPE BindToObject(IBindCtx*, IMoniker*, REFIID iid, void** out) override {
        *out = nullptr;
        boundIid = iid;
        ++binds;
        return bindResult;
    }
    // Storage binds likewise give no object, answering storageResult without recording anything.
    WinHresult STDMETHODCALLTYPE BindToStorage(IBindCtx*, IMoniker*, REFIID, void** out) override {
        *out = nullptr;
        return storageResult;
    }
    // The remaining IMoniker methods are not used through the fakes and answer E_NOTIMPL.
    WinHresult STDMETHODCALLTYPE GetClassID(CLSID*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE IsDirty() override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Load(IStream*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Save(IStream*, WINBOOL) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE GetSizeMax(ULARGE_INTEGER*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Reduce(IBindCtx*, DWORD, IMoniker**, IMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE ComposeWith(IMoniker*, WINBOOL, IMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Enum(WINBOOL, IEnumMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE IsEqual(IMoniker*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Hash(DWORD*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE IsRunning(IBindCtx*, IMoniker*, IMoniker*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE GetTimeOfLastChange(IBindCtx*, IMoniker*, FILETIME*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE Inverse(IMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE CommonPrefixWith(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE RelativePathTo(IMoniker*, IMoniker**) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE GetDisplayName(IBindCtx*, IMoniker*, LPOLESTR*) override { return E_NOTIMPL; }
    WinHresult STDMETHODCALLTYPE ParseDisplayName(IBindCtx*, IMoniker*, LPOLESTR, ULONG*, IMoniker**) override {
        return E_NOTIMPL;
    }
    WinHresult STDMETHODCALLTYPE IsSystemMoniker(DWORD*) override { return E_NOTIMPL; }

    // By default a bind fails as a device blocked by the privacy setting would, so a test must set
    // 0 to make a bind succeed.
    WinHresult bindResult = static_cast<WinHresult>(0x80070005L);  // E_ACCESSDENIED
    WinHresult storageResult = static_cast<WinHresult>(0x80070005L);
    GUID boundIid{};
    int binds = 0;
};

// The capture category's monikers, in order, then its end.
class FakeMonikerList final : public FakeCom<IEnumMoniker> {
public:
    // Hands out at most one moniker per call, whatever count is asked. A set failure wins over
    // everything, and the end gives S_FALSE. Each moniker handed out gets an AddRef that the
    // caller must Release.
    WinHresult STDMETHODCALLTYPE Next(ULONG, IMoniker** out, ULONG* fetched) override {
        *out = nullptr;
        if (fetched) *fetched = 0;
        if (failure) return failure;
        if (next >= monikers.size()) return 1;  // S_FALSE: nothing left
        *out = monikers[next++];
        (*out)->AddRef();
        if (fetched) *fetched = 1;
        return 0;
    }
    WinHresult STDMETHODCALLTYPE Skip(ULONG) override { return E_NOTIMPL; }
    // Rewinds to the first moniker and counts the rewinds, so a test can see whether the caller
    // started the list again.
    WinHresult STDMETHODCALLTYPE Reset() override {
        ++resets;
        next = 0;
        return 0;
    }
    WinHresult STDMETHODCALLTYPE Clone(IEnumMoniker**) override { return E_NOTIMPL; }
    // Borrowed pointers: the list takes no reference when they are added, only when Next hands one
    // out.
    std::vector<IMoniker*> monikers;
    std::size_t next = 0;
    int resets = 0;
    WinHresult failure = 0;
};

class FakeDevEnum final : public FakeCom<ICreateDevEnum> {
public:
    // Records the category and flags. It hands out monikers with an AddRef even when result is a
    // failure or S_FALSE, so a caller must release out whenever it is not null.
    WinHresult STDMETHODCALLTYPE CreateClassEnumerator(REFCLSID category, IEnumMoniker** out, DWORD flags) override {
        seenCategory = category;
        seenFlags = flags;
        *out = monikers;
        if (monikers) monikers->AddRef();
        return result;
    }
    GUID seenCategory{};
    DWORD seenFlags = 99;
    // Null by default, which makes out null.
    IEnumMoniker* monikers = nullptr;
    WinHresult result = 0;
};

}  // namespace fakecom
