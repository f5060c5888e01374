// The component-model apartments of klm-updater.exe's threads. The dialog's
// thread is single-threaded (a window's thread, with its message loop) and
// only releases the cameras when the dialog closes: the search and the
// download run on worker threads without a message loop, which join the
// multithreaded apartment as their first act. The capture objects a search makes therefore live in the
// apartment the download calls them from, whichever thread made them, and no
// second single-threaded apartment is made on a thread that pumps nothing.
// The download still binds the camera it writes afresh before it writes, to
// be sure it is the camera searched.
#pragma once

#include "platform/win32.h"

#include "app/core/camera_library.h"

namespace app::win {

// What the program's main thread holds for the run: its own single-threaded
// apartment, and the multithreaded apartment kept alive between workers (the
// objects a search or a download made there outlive its thread).
class ProgramApartments {
public:
    ProgramApartments();
    ~ProgramApartments();
    ProgramApartments(const ProgramApartments&) = delete;
    ProgramApartments& operator=(const ProgramApartments&) = delete;

private:
    platform::win::ThreadApartment dialogThread_;
    CO_MTA_USAGE_COOKIE mta_ = nullptr;
};

// The camera library as the dialog uses it, with the search and download
// threads placed in the multithreaded apartment (for the rest of each
// thread's life) and the camera re-bound before a download. Every other call
// passes through unchanged, on the caller's thread.
class ApartmentCameras final : public CameraLibrary {
public:
    explicit ApartmentCameras(CameraLibrary& library) : library_(library) {}

    HRESULT CountCameras(std::int32_t* count) override { return library_.CountCameras(count); }
    HRESULT CreateAndInitialise(std::int32_t count) override { return library_.CreateAndInitialise(count); }
    HRESULT GetInformation(std::int32_t index, CameraRecord* record) override {
        return library_.GetInformation(index, record);
    }
    HRESULT GetFlashType(std::int32_t index, std::uint8_t* flashType) override {
        return library_.GetFlashType(index, flashType);
    }
    // The search and download threads work in the multithreaded apartment.
    std::unique_ptr<WorkerThreadScope> EnterWorkerThread() override;
    // On the download thread (in the multithreaded apartment): binds the
    // camera at the searched hub and port again, checks that it is the
    // searched camera with the searched flash, then downloads.
    HRESULT Download(std::int32_t index, const DownloadArguments& args) override;
    // Never for a download refused before the library's own began (its
    // answer would still be that of the download before).
    bool LastDownloadLostTheCamera() const override {
        return libraryDownloaded_ && library_.LastDownloadLostTheCamera();
    }
    HRESULT FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                      CameraRecord* record) override;
    void ReleaseAll() override { library_.ReleaseAll(); }
    void DestroyAll() override { library_.DestroyAll(); }
    std::int32_t HandleCount() const override { return library_.HandleCount(); }
    bool DownloadBuilt() const override { return library_.DownloadBuilt(); }

private:
    CameraLibrary& library_;
    bool libraryDownloaded_ = false;
};

}  // namespace app::win
