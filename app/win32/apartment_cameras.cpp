#include "app/win32/apartment_cameras.h"

#include <memory>

#include "camlib/diag/log.h"

namespace app::win {

namespace {

// A worker thread's place in the multithreaded apartment, from its start to
// its end: left on that thread when the updater's thread function returns,
// so that its initialisations are balanced on the thread that made them.
class MultithreadedMembership final : public WorkerThreadScope {
public:
    MultithreadedMembership() : membership_(platform::win::Apartment::Multithreaded) {
        if (FAILED(membership_.Result()))
            KLOG_ERR("worker thread: multithreaded apartment refused: 0x%08X\r\n",
                     static_cast<unsigned>(membership_.Result()));
    }

private:
    platform::win::ThreadApartment membership_;
};

}  // namespace

std::unique_ptr<WorkerThreadScope> ApartmentCameras::EnterWorkerThread() {
    return std::make_unique<MultithreadedMembership>();
}

ProgramApartments::ProgramApartments() : dialogThread_(platform::win::Apartment::SingleThreaded) {
    if (FAILED(CoIncrementMTAUsage(&mta_))) mta_ = nullptr;
}

ProgramApartments::~ProgramApartments() {
    if (mta_) (void)CoDecrementMTAUsage(mta_);
}

HRESULT ApartmentCameras::Download(std::int32_t index, const DownloadArguments& args) {
    libraryDownloaded_ = false;
    // Bind the camera at the searched hub and port again, here where the
    // download calls it: a camera replaced at that port since the search is
    // never written.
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
    return library_.FindAgain(index, hubName, port, record);
}

}  // namespace app::win
