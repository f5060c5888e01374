// libFuzzer target: the Linux backend's reading of sysfs. Each input edits the
// tree of the fixture camera (a KLM-TR4410C behind a hub, with its capture and
// metadata nodes) before the backend enumerates it, answers the
// device-installation queries and walks the device tree to its root.
//
// Input: records of [file][op][length][bytes...]. `file` picks one of the
// tree's files (sorted paths, modulo their count); `op` replaces its text,
// removes it, makes it a directory, or makes it a link back into the tree.
// Seeds: one record per kind of attribute.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/quiet_backend.h"
#include "platform/linux/linux_backend.h"
#include "platform/platform.h"
#include "tests/platform/linux/fixtures/sysfs_fixture.h"

namespace {

namespace fs = std::filesystem;

// Nodes are never opened: the target is about the tree, not the requests.
class NoNodes final : public platform::linux_uvc::UvcOpener {
public:
    int Open(const std::string&, dev_t, std::unique_ptr<platform::linux_uvc::UvcNode>*) override { return EACCES; }
};

// A directory of its own, removed when the process ends (a plain array: it
// outlives every destructor that runs at exit).
char gRoot[] = "/tmp/klm-sysfs-fuzz-XXXXXX";

std::string Root() {
    static const bool made = [] {
        if (mkdtemp(gRoot) == nullptr) std::abort();
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(gRoot, ec);
        });
        return true;
    }();
    (void)made;
    return gRoot;
}

klm_test::CameraLayout Layout() {
    klm_test::CameraLayout layout;
    layout.metadataNode = "video1";
    return layout;
}

// The fixture's files, relative to the root and sorted, made once.
const std::vector<std::string>& Files() {
    static const std::vector<std::string> files = [] {
        const std::string dir = Root() + "/list";
        std::vector<std::string> out;
        {
            klm_test::SysfsFixture fixture(dir);
            (void)fixture.AddCamera(Layout());
            for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
                if (it->is_regular_file() || it->is_symlink()) out.push_back(fs::relative(it->path(), dir).string());
        }
        fs::remove_all(dir);
        std::sort(out.begin(), out.end());
        return out;
    }();
    return files;
}

void Edit(const std::string& dir, const std::uint8_t* data, std::size_t size) {
    const auto& files = Files();
    std::size_t at = 0;
    for (int records = 0; records < 64 && at + 3 <= size; ++records) {
        const fs::path path = fs::path(dir) / files[data[at] % files.size()];
        const std::uint8_t op = data[at + 1] % 4;
        const std::size_t length = std::min<std::size_t>(data[at + 2], size - at - 3);
        const char* text = reinterpret_cast<const char*>(data + at + 3);
        at += 3 + length;
        std::error_code ec;
        fs::remove(path, ec);
        switch (op) {
            case 0: std::ofstream(path, std::ios::binary).write(text, static_cast<std::streamsize>(length)); break;
            case 1: break;  // removed
            case 2: fs::create_directories(path, ec); break;
            case 3: {
                // A link to another file of the tree (or to itself: a loop).
                const fs::path target = fs::path(dir) / files[(length > 0 ? data[at - length] : 0) % files.size()];
                fs::create_symlink(target, path, ec);
                break;
            }
        }
    }
}

void Walk(platform::LinuxBackend& backend) {
    std::shared_ptr<platform::DeviceEnumerator> enumerator;
    if (backend.CreateSystemDeviceEnumerator(&enumerator) == S_OK && enumerator) {
        std::shared_ptr<platform::MonikerEnum> monikers;
        if (enumerator->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, &monikers) == S_OK && monikers) {
            std::shared_ptr<platform::Moniker> moniker;
            for (int i = 0; i < 16 && monikers->Next(&moniker) == S_OK && moniker; ++i) {
                std::shared_ptr<platform::PropertyBag> bag;
                std::string text;
                if (moniker->BindToPropertyBag(&bag) == S_OK && bag) {
                    (void)bag->Read("DevicePath", &text);
                    (void)bag->Read("FriendlyName", &text);
                }
                std::shared_ptr<platform::CaptureFilter> filter;
                if (moniker->BindToFilter(&filter) == S_OK && filter) {
                    std::shared_ptr<platform::KsTopologyInfo> topology;
                    std::uint32_t nodes = 0;
                    if (filter->QueryKsTopologyInfo(&topology) == S_OK && topology && topology->get_NumNodes(&nodes) == S_OK) {
                        for (std::uint32_t n = 0; n < nodes && n < 64; ++n) {
                            platform::Guid type;
                            (void)topology->get_NodeType(n, &type);
                        }
                    }
                }
            }
        }
    }
    for (const platform::Guid& cls : {platform::GUID_DEVCLASS_IMAGE, platform::GUID_DEVCLASS_CAMERA}) {
        std::unique_ptr<platform::DeviceInfoList> list;
        if (backend.Devices().GetPresentDevices(cls, &list) != 0 || !list) continue;
        platform::DevNode node = 0;
        for (std::uint32_t i = 0; i < 16 && list->EnumDevice(i, &node) == 0; ++i) {
            // Up the tree to the root; a tree that loops must still end.
            platform::DevNode at = node;
            for (int depth = 0; depth < 64; ++depth) {
                std::string id;
                (void)backend.Devices().GetInstanceId(at, &id);
                for (auto property : {platform::DeviceProperty::Address, platform::DeviceProperty::LocationInformation,
                                      platform::DeviceProperty::HardwareId, platform::DeviceProperty::FriendlyName}) {
                    std::uint32_t required = 0;
                    if (backend.Devices().GetProperty(at, property, nullptr, 0, &required) == 0) continue;
                    if (required > 1u << 20) __builtin_trap();  // sysfs attributes are read with a bound
                    std::vector<std::uint8_t> buffer(required);
                    (void)backend.Devices().GetProperty(at, property, buffer.data(), required, &required);
                }
                platform::DevNode parent = 0;
                if (backend.Devices().GetParent(at, &parent) != 0) break;
                at = parent;
            }
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    klmfuzz::InstallQuietBackend();
    const std::string dir = Root() + "/tree";
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
        klm_test::SysfsFixture fixture(dir);
        (void)fixture.AddCamera(Layout());
    }
    Edit(dir, data, size);
    platform::LinuxBackendOptions options;
    options.sysfsRoot = dir + "/sys";
    options.devRoot = dir + "/dev";
    options.opener = std::make_shared<NoNodes>();
    platform::LinuxBackend backend(options);
    Walk(backend);
    return 0;
}
