/*
 * Prints the version fixed at build time and the identity read from the embedded firmware image,
 * either as one indented JSON document or as two plain lines; the return is always exit code 0.
 */
#include "app/cli/version_info.h"

#include <cstdint>
#include <span>
#include <string>

#include <nlohmann/json.hpp>

#include "app/cli/output.h"
#include "app/core/image_identity.h"
#include "app/firmware/firmware.h"
#include "klm_version.h"

namespace cli {

int PrintVersion(std::FILE* out, bool json) {
    const std::span<const std::uint8_t> image(EmbeddedFirmware(), EmbeddedFirmwareSize());
    // Read from the image: a release build may carry another file than the
    // generated one (KLM_FIRMWARE_IMAGE).
    const auto identity = app::ImageCameraIdentity(image);
    if (json) {
        nlohmann::json firmware = {{"bytes", image.size()}};
        // Without an identity the document still gives the byte count, with a null revision and no
        // vendor or product key.
        if (identity) {
            firmware["vendor"] = "0x" + Hex4(identity->vendorId);
            firmware["product"] = "0x" + Hex4(identity->productId);
            firmware["revision"] = "0x" + Hex4(identity->revision);
        } else {
            firmware["revision"] = nullptr;
        }
        const nlohmann::json doc = {{"command", "version"},
                                    {"version", KLM_VERSION},
                                    {"commit", KLM_REVISION},
                                    {"firmware", firmware},
                                    {"exit_code", 0}};
        // The replace handler turns invalid UTF-8 in strings into replacement characters instead
        // of throwing during dump.
        std::fprintf(out, "%s\n", doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace).c_str());
    } else {
        std::fprintf(out, "klm-tool %s\n", KLM_VERSION);
        // The text form prints the Hex4 values without the "0x" prefix that the JSON form adds.
        if (identity)
            std::fprintf(out, "firmware image: revision %s for %s:%s, %zu bytes\n", Hex4(identity->revision).c_str(),
                         Hex4(identity->vendorId).c_str(), Hex4(identity->productId).c_str(), image.size());
        else
            std::fprintf(out, "firmware image: %zu bytes, naming no camera identity\n", image.size());
    }
    std::fflush(out);
    return 0;
}

}  // namespace cli
