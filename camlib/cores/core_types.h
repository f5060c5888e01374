// Vocabulary shared by the nine chip cores: the arguments every core's
// Download_FW takes, the status values it reports and the transfer-size bounds
// the downloads rely on.
#pragma once

#include <cstdint>

#include "camlib/xu/core_base.h"
#include "camlib/xu/progress_byte.h"
#include "platform/hresult.h"

namespace cores {

using ProgressCallback = MyCoreExtBase::ProgressCallback;

// Values written to the caller's status byte.
inline constexpr std::uint8_t kStatusStarted = 22;
inline constexpr std::uint8_t kStatusWriting = 23;
inline constexpr std::uint8_t kStatusEnded = 25;
inline constexpr std::uint8_t kStatusBootLoaderStarted = 26;
inline constexpr std::uint8_t kStatusRefused = 27;

// The chunk sizes the devices report for the flash-data control: 1,024 or
// 4,096 bytes (xu::CheckFlashChunkSize). The image and read-back buffers carry
// one chunk of margin past the image (4,096 bytes).
inline constexpr std::uint32_t kMinChunkSize = 1024;
inline constexpr std::uint32_t kMaxChunkSize = 4096;
// HRESULT_FROM_WIN32(ERROR_INVALID_DATA): the device reported an unusable
// chunk size.
inline constexpr HRESULT E_BAD_CHUNK_SIZE = 0x8007000D;

// Result of a download whose read-back did not match.
inline constexpr HRESULT kCompareFailed = 1;
// Result of a whole-flash erase asked for an unknown flash.
inline constexpr HRESULT kUnknownFlashForWholeErase = 1;
// A core's soft reset is skipped after this result as after a dead device.
inline constexpr HRESULT kResultSkipSoftReset = 0x3E3;

// The eleven values every core's Download_FW takes, in its order.
struct DownloadArgs {
    std::uint8_t* image = nullptr;  // readable imageSize + 4,096 bytes; stamped in place
    std::uint32_t imageSize = 0;
    std::uint32_t flashType = 0;    // low byte is the flash type code
    void* passThrough1 = nullptr;   // not read by any core
    void* passThrough2 = nullptr;
    std::uint8_t* statusByte = nullptr;
    std::uint8_t* progressByte = nullptr;
    int resetAfter = 0;
    int eraseWholeFlash = 0;
    ProgressCallback progressCallback = nullptr;
    void* trailing = nullptr;
};

// Writes the status byte when the caller gave one.
inline void SetStatus(const DownloadArgs& args, std::uint8_t value) {
    if (args.statusByte != nullptr) *args.statusByte = value;
}
// Writes the progress byte and tells the callback, when given.
inline void SetProgress(const DownloadArgs& args, std::uint32_t percent) {
    xu::StoreProgress(args.progressByte, static_cast<std::uint8_t>(percent));
    if (args.progressCallback != nullptr) args.progressCallback(static_cast<int>(percent));
}

}  // namespace cores
