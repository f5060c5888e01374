// The envelope check on arbitrary images, in clear and as deciphered.
#include <cstdint>
#include <cstring>
#include <memory>

#include "camlib/image/envelope.h"
#include "fuzz/quiet_backend.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    klmfuzz::InstallQuietBackend();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // An exactly sized copy, so that any read past the input shows.
    std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[size]);
    if (size != 0) std::memcpy(exact.get(), data, size);
    std::unique_ptr<std::uint8_t[]> buffer;
    const HRESULT hr = image::FWDecryption(exact.get(), static_cast<std::uint32_t>(size), &buffer);
    if (hr != S_OK && hr != E_NOTIMPL && hr != E_UNEXPECTED) __builtin_trap();
    // The whole buffer is the caller's to read.
    if (!buffer) __builtin_trap();
    volatile std::uint8_t sink = buffer[size + 4095];
    (void)sink;
    return 0;
}
