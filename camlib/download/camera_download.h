// The download operations of a camera handle: the flash type query, the
// reset to ROM before a download and the download entry. Each reaches the
// core for the camera's current chip type.
#pragma once

#include <cstdint>

#include "camlib/session/camera.h"

namespace download {

// The flash type of the camera's serial flash, read by its core.
// 0x80004003 without data ("hand is NULL\r\n").
[[nodiscard]] HRESULT Get_FlashType(camera& cam, std::uint8_t* flashType);

// Brings the camera's chip into its ROM before a download as its family
// requires (chip::RomEntry) and binds the camera again after the restart.
// 0x80004003 without data.
[[nodiscard]] HRESULT ResetToROMBeforeDL(camera& cam);

// The download entry: checks the arguments and the write protection, makes
// the working copy of the image (envelope removed), runs the preparation of
// the camera's chip family and hands the image to the chip core with the
// download arguments.
[[nodiscard]] HRESULT Download_FW(camera& cam, const std::uint8_t* image, std::int32_t imageSize,
                                  std::uint8_t flashType, void* passThrough1, void* passThrough2,
                                  std::uint8_t* statusByte, std::uint8_t* progressByte, std::int32_t resetAfter,
                                  std::int32_t eraseWholeFlash, void (*progressCallback)(int), void* trailing);

}  // namespace download
