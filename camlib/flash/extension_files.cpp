// The custom flash description files of the "extension" folder: finding,
// deciphering, reading and matching them against the flash identification.

#include <string>

#include "camlib/diag/log.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/xu/core_base.h"
#include "platform/files.h"
#include "platform/platform.h"

namespace {

constexpr const char* kExtensionFolder = "extension";
constexpr const char* kUnmatchedName = "xUnknown Flashx";
constexpr std::uint32_t kDefaultFlashSize = 0x20000;

// The state of a descriptor before any description is read into it. Every
// file starts from it, so a file without the custom-flash switch (which sets
// only its name and identification) never inherits an earlier file's size.
void InitialiseDescriptor(FlashDescriptor* descriptor) {
    descriptor->manufacturerId = kUnknownFlashId[0];
    descriptor->instructionId = kUnknownFlashId[1];
    descriptor->deviceId = kUnknownFlashId[2];
    descriptor->name = kUnmatchedName;
    descriptor->wideName = WidenFlashText(kUnmatchedName);
    descriptor->commands.fill(0);
    descriptor->flashSize = kDefaultFlashSize;
    descriptor->registerStatusCount = 1;
}

// The whole file, or an empty text when it cannot be read: a missing file
// reads as one with every key at its default.
std::string ReadDescriptionText(const std::string& path) {
    std::string text;
    platform::File file = platform::OpenFileNoFollow(path, platform::FileAccess::Read);
    if (!file.ok()) return text;
    platform::FileInfo info;
    if (file.Info(&info) && info.regular && info.size <= kMaxDescriptionFileSize) {
        text.resize(static_cast<std::size_t>(info.size));
        std::size_t done = 0;
        while (done < text.size()) {
            const std::size_t n = file.ReadSome(text.data() + done, text.size() - done);
            if (n == 0) break;
            done += n;
        }
        text.resize(done);
    } else {
        KLOG_WRN("description file refused: %s\r\n", path.c_str());
    }
    return text;
}

}  // namespace

// The entry lines keep the names these functions had as members of the base,
// so that logs read the same as before they moved here.
HRESULT GetListAndDecrypt(std::vector<ExtensionFileEntry>* list) {
    KLOG_IN("MyCoreExtBase::GetListAndDecrypt");
    if (list == nullptr) return KLOG_MISSING_PARAMETER();
    platform::Backend& host = platform::Current();
    std::vector<ExtensionFileEntry> files;
    ListFolderFiles(host.ProgramDirectory() + "/" + kExtensionFolder, &files);
    if (files.empty()) return S_OK;
    const std::string temp = host.TempDirectory();
    if (temp.empty()) {
        KLOG_WRN("no private temporary directory\r\n");
        return S_OK;
    }
    for (const ExtensionFileEntry& file : files) {
        const std::size_t slash = file.path.find_last_of('/');
        const std::string fileName = file.path.substr(slash == std::string::npos ? 0 : slash + 1);
        const std::size_t dot = fileName.find_last_of('.');
        const std::string stem = fileName.substr(0, dot);
        const std::string extension = dot == std::string::npos ? std::string() : fileName.substr(dot);
        if (stem.empty() || extension.find("dat") == std::string::npos) continue;
        const std::string destination = temp + "/" + stem + extension;
        if (DecryptFileTo(file.path, destination) == S_OK) {
            list->push_back({destination, WidenFlashText(destination)});
        }
    }
    return S_OK;
}

HRESULT ReadExtensionFlashIni(const std::string& path, FlashDescriptor* descriptor) {
    KLOG_IN("MyCoreExtBase::ReadExtensionFlashIni");
    if (descriptor == nullptr) return KLOG_MISSING_PARAMETER();
    ParseExtensionFlashIni(ReadDescriptionText(path), descriptor);
    return S_OK;
}

HRESULT ExtensionFlashCommandExplore(std::uint8_t manufacturerId, std::uint8_t instructionId, std::uint8_t deviceId,
                                     FlashDescriptor* descriptor, const std::vector<ExtensionFileEntry>* list) {
    KLOG_IN("MyCoreExtBase::ExtensionFlashCommandExplore");
    if (descriptor == nullptr) return KLOG_MISSING_PARAMETER();
    InitialiseDescriptor(descriptor);
    if (list == nullptr) return kNoDescriptionList;
    if (list->empty()) return E_NOTIMPL;
    const FlashId wanted{manufacturerId, instructionId, deviceId};
    for (const ExtensionFileEntry& entry : *list) {
        InitialiseDescriptor(descriptor);
        (void)ReadExtensionFlashIni(entry.path, descriptor);
        if (descriptor->Id() == wanted) return S_OK;
    }
    return E_NOINTERFACE;
}
