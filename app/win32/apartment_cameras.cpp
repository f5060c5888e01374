#include "app/win32/apartment_cameras.h"

#include <memory>

#include "camlib/diag/log.h"

namespace app::win {

namespace {

// The calling thread's place in the multithreaded apartment, from its first
// camera call to its end: left when the thread ends, so that the thread's
// initialisations are balanced on the thread that made them.
void JoinMultithreadedApartment() {
    thread_local std::unique_ptr<platform::win::ThreadApartment> membership;
    if (membership) return;
    membership = std::make_unique<platform::win::ThreadApartment>(platform::win::Apartment::Multithreaded);
    if (FAILED(membership->Result()))
        KLOG_ERR("download thread: multithreaded apartment refused: 0x%08X\r\n",
                 static_cast<unsigned>(membership->Result()));
}

}  // namespace

ProgramApartments::ProgramApartments() : dialogThread_(platform::win::Apartment::SingleThreaded) {
    if (FAILED(CoIncrementMTAUsage(&mta_))) mta_ = nullptr;
}

ProgramApartments::~ProgramApartments() {
    if (mta_) (void)CoDecrementMTAUsage(mta_);
}

HRESULT ApartmentCameras::Download(std::int32_t index, const DownloadArguments& args) {
    libraryDownloaded_ = false;
    JoinMultithreadedApartment();
    // The search bound the camera on the dialog's thread; its objects belong
    // to that apartment. Bind it again here, where the download calls it.
    CameraRecord searched;
    HRESULT hr = library_.GetInformation(index, &searched);
    if (hr != S_OK) return hr;
    CameraRecord bound;
    hr = library_.FindAgain(index, searched.hubName, searched.port, &bound);
    if (hr != S_OK) {
        KLOG_ERR("download thread: the camera at hub %s port %u cannot be bound again: 0x%08X\r\n",
                 searched.hubName.c_str(), static_cast<unsigned>(searched.port), hr);
        return hr;
    }
    if (bound.devicePath != searched.devicePath || bound.vid != searched.vid || bound.pid != searched.pid ||
        bound.rev != searched.rev) {
        KLOG_ERR("download thread: the camera at hub %s port %u is not the one searched (%s, now %s)\r\n",
                 searched.hubName.c_str(), static_cast<unsigned>(searched.port), searched.devicePath.c_str(),
                 bound.devicePath.c_str());
        return E_FAIL;
    }
    // The flash is identified again on the new binding, as the search did,
    // so that the download finds what the identification leaves behind.
    std::uint8_t flashType = 0;
    hr = library_.GetFlashType(index, &flashType);
    if (hr != S_OK) return hr;
    if (flashType != args.flashType) {
        KLOG_ERR("download thread: flash type %u, the search found %u\r\n", static_cast<unsigned>(flashType),
                 static_cast<unsigned>(args.flashType));
        return E_FAIL;
    }
    libraryDownloaded_ = true;
    return library_.Download(index, args);
}

HRESULT ApartmentCameras::FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                                    CameraRecord* record) {
    JoinMultithreadedApartment();
    return library_.FindAgain(index, hubName, port, record);
}

}  // namespace app::win
