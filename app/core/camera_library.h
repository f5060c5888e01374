// The calls that the dialog and the tool make into the camera library, in the
// shape they use them: one array of camera handles made by a search, addressed
// by index. CamlibCameras (camlib_cameras.h) is the implementation on the real
// library; the logic in updater.h is written only against this interface so
// that it runs without a toolkit and without a device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/hresult.h"

namespace app {

// What the application reads of a camera's device information record, plus
// the chip letters of its channel for the tool's listing.
struct CameraRecord {
    std::uint16_t vid = 0;
    std::uint16_t pid = 0;
    std::uint16_t rev = 0;
    std::uint8_t port = 0;
    std::uint8_t mi = 0;
    std::string locationInfo;
    std::string hubName;
    std::string deviceId;
    std::string friendlyName;
    std::string devicePath;
    char chipType = 0;      // 0 when the camera has no channel
    char chipSubType = 0;
};

// The eleven values handed to the download, in the library's order.
struct DownloadArguments {
    const std::uint8_t* image = nullptr;
    std::int32_t imageSize = 0;
    std::uint8_t flashType = 0;
    std::uint8_t* arg4 = nullptr;
    std::uint8_t* arg5 = nullptr;
    std::uint8_t* statusByte = nullptr;
    std::uint8_t* progressByte = nullptr;
    std::uint32_t resetAfter = 1;
    std::uint32_t eraseWholeFlash = 0;
    void (*progressCallback)(int) = nullptr;
    void* last = nullptr;
};

// Answer of Download and GetFlashType when this program was built without the
// download orchestration. Distinct from every code the library produces so
// that a front end can say plainly what is missing.
inline constexpr HRESULT kDownloadNotBuilt = 0xA0010001;

// What a library sets up on a worker thread for its calls there, held from
// the thread's start to its end and undone by its destructor on that thread.
class WorkerThreadScope {
public:
    virtual ~WorkerThreadScope() = default;
};

class CameraLibrary {
public:
    virtual ~CameraLibrary() = default;

    // Called first on the download thread; the scope returned (none by
    // default) is destroyed last on it, before the thread ends.
    [[nodiscard]] virtual std::unique_ptr<WorkerThreadScope> EnterWorkerThread() { return nullptr; }

    // Counts the cameras the library can drive; *count is always written.
    [[nodiscard]] virtual HRESULT CountCameras(std::int32_t* count) = 0;
    // Creates count handles and initialises them all (one search).
    [[nodiscard]] virtual HRESULT CreateAndInitialise(std::int32_t count) = 0;
    // Device information of handle index; the record is zeroed first.
    [[nodiscard]] virtual HRESULT GetInformation(std::int32_t index, CameraRecord* record) = 0;
    [[nodiscard]] virtual HRESULT GetFlashType(std::int32_t index, std::uint8_t* flashType) = 0;
    [[nodiscard]] virtual HRESULT Download(std::int32_t index, const DownloadArguments& args) = 0;
    // The size in bytes of the flash of handle index, read as a part of
    // flashType (what the camera says: bounded by the caller). A library
    // that cannot read flash answers E_NOTIMPL.
    [[nodiscard]] virtual HRESULT GetFlashSize(std::int32_t /*index*/, std::uint8_t /*flashType*/,
                                               std::uint32_t* size) {
        *size = 0;
        return E_NOTIMPL;
    }
    // Reads the flash of handle index over [start, end) into *data, which
    // then holds end - start bytes, the byte at start first.
    [[nodiscard]] virtual HRESULT ReadFlash(std::int32_t /*index*/, std::uint8_t /*flashType*/, std::uint32_t /*start*/,
                                            std::uint32_t /*end*/, std::vector<std::uint8_t>* data) {
        data->clear();
        return E_NOTIMPL;
    }
    // Whether a request of the last Download found its camera gone, and the
    // camera was not bound afresh after it (as after a restart the download
    // asked for), whatever code the download then ended with.
    [[nodiscard]] virtual bool LastDownloadLostTheCamera() const { return false; }
    // One look for the camera of handle index after it restarted: binds the
    // handle again to the camera now at this hub and port and reads its device
    // information into *record. A non-zero code when no camera is there.
    [[nodiscard]] virtual HRESULT FindAgain(std::int32_t index, const std::string& hubName, std::uint8_t port,
                                            CameraRecord* record) = 0;
    // Release operation on every handle (closes every channel; handles stay).
    virtual void ReleaseAll() = 0;
    // Destroys the handle array; every handle's destructor runs.
    virtual void DestroyAll() = 0;
    // Number of handles currently held.
    virtual std::int32_t HandleCount() const = 0;
    // False when the download orchestration is not part of this build.
    virtual bool DownloadBuilt() const = 0;
};

}  // namespace app
