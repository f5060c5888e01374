/*
 * Implements the seam's DeviceInstallation on top of a DeviceTreeApi. SystemDeviceTree forwards
 * each call to SetupAPI or the configuration manager. Installation rejects node values wider than
 * a DEVINST, reads each property in two calls (first its size, then its bytes), converts UTF-16
 * text to UTF-8, and maps CONFIGRET results to Win32 errors through Win32FromConfigRet.
 * GetPresentDevices takes a snapshot of the device list into a ListOf, which later calls walk by
 * index.
 */
#include "platform/windows/device_tree.h"

#include <cstring>

namespace platform::win {

std::uint32_t Win32FromConfigRet(CONFIGRET result) {
    // Missing values and missing keys both become invalid data, and any code not listed here
    // becomes ERROR_GEN_FAILURE.
    switch (result) {
        case CR_SUCCESS: return ERROR_SUCCESS_CODE;
        case CR_BUFFER_SMALL: return ERROR_INSUFFICIENT_BUFFER_CODE;
        case CR_NO_SUCH_VALUE:
        case CR_NO_SUCH_REGISTRY_KEY: return ERROR_INVALID_DATA_CODE;
        case CR_NO_SUCH_DEVNODE: return ERROR_FILE_NOT_FOUND;
        case CR_OUT_OF_MEMORY: return ERROR_NOT_ENOUGH_MEMORY;
        case CR_ACCESS_DENIED: return ERROR_ACCESS_DENIED;
        case CR_INVALID_POINTER:
        case CR_INVALID_FLAG:
        case CR_INVALID_DEVNODE:
        case CR_INVALID_PROPERTY: return ERROR_INVALID_PARAMETER;
        default: return ERROR_GEN_FAILURE;
    }
}

namespace {

class SystemDeviceTree final : public DeviceTreeApi {
public:
    DWORD PresentDevices(const GUID& setupClass, std::vector<DEVINST>* devices) override {
        HDEVINFO set = SetupDiGetClassDevsW(&setupClass, nullptr, nullptr, DIGCF_PRESENT);
        if (set == INVALID_HANDLE_VALUE) return GetLastError();
        DWORD error = ERROR_SUCCESS;
        for (DWORD index = 0;; ++index) {
            SP_DEVINFO_DATA data{};
            data.cbSize = sizeof data;
            if (!SetupDiEnumDeviceInfo(set, index, &data)) {
                const DWORD last = GetLastError();
                // ERROR_NO_MORE_ITEMS ends the walk normally. Any other error is returned, though
                // the devices found before it remain in *devices.
                if (last != ERROR_NO_MORE_ITEMS) error = last;
                break;
            }
            devices->push_back(data.DevInst);
        }
        // The list is destroyed on every path once it has been created, including when the
        // enumeration failed.
        SetupDiDestroyDeviceInfoList(set);
        return error;
    }
    CONFIGRET DeviceId(DEVINST device, std::wstring* id) override {
        ULONG length = 0;
        CONFIGRET r = CM_Get_Device_ID_Size(&length, device, 0);
        if (r != CR_SUCCESS) return r;
        // The reported size excludes the terminator, so one more character is allocated.
        std::wstring text(length + 1, L'\0');
        r = CM_Get_Device_IDW(device, text.data(), static_cast<ULONG>(text.size()), 0);
        if (r != CR_SUCCESS) return r;
        // Trims at the first NUL, since the buffer was sized with spare room.
        text.resize(wcslen(text.c_str()));
        *id = std::move(text);
        return CR_SUCCESS;
    }
    CONFIGRET RegistryProperty(DEVINST device, ULONG property, ULONG* type, void* buffer, ULONG* length) override {
        return CM_Get_DevNode_Registry_PropertyW(device, property, type, buffer, length, 0);
    }
    CONFIGRET Parent(DEVINST device, DEVINST* parent) override { return CM_Get_Parent(parent, device, 0); }
};

class ListOf final : public DeviceInfoList {
public:
    explicit ListOf(std::vector<DEVINST> devices) : devices_(std::move(devices)) {}
    std::uint32_t EnumDevice(std::uint32_t index, DevNode* node) override {
        // An index past the end answers no-more-items, the same ending SetupDiEnumDeviceInfo
        // gives.
        if (index >= devices_.size()) return ERROR_NO_MORE_ITEMS_CODE;
        *node = devices_[index];
        return ERROR_SUCCESS_CODE;
    }

private:
    std::vector<DEVINST> devices_;
};

class Installation final : public DeviceInstallation {
public:
    explicit Installation(std::unique_ptr<DeviceTreeApi> api) : api_(std::move(api)) {}

    std::uint32_t GetPresentDevices(const Guid& deviceClass, std::unique_ptr<DeviceInfoList>* out) override {
        std::vector<DEVINST> devices;
        const DWORD error = api_->PresentDevices(ToGuid(deviceClass), &devices);
        if (error != ERROR_SUCCESS) return error;
        *out = std::make_unique<ListOf>(std::move(devices));
        return ERROR_SUCCESS_CODE;
    }

    std::uint32_t GetInstanceId(DevNode node, std::string* id) override {
        // A DEVINST is 32 bits, so a larger node value is refused rather than truncated to another
        // device.
        if (node > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
        std::wstring text;
        const CONFIGRET r = api_->DeviceId(static_cast<DEVINST>(node), &text);
        if (r != CR_SUCCESS) return Win32FromConfigRet(r);
        *id = Narrow(text);
        return ERROR_SUCCESS_CODE;
    }

    std::uint32_t GetProperty(DevNode node, DeviceProperty property, void* buffer, std::uint32_t size,
                              std::uint32_t* required) override {
        if (node > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
        const auto device = static_cast<DEVINST>(node);
        // Starts as the address, so the variable holds a valid property even for a kind the switch
        // does not list.
        ULONG which = CM_DRP_ADDRESS;
        switch (property) {
            case DeviceProperty::Address: which = CM_DRP_ADDRESS; break;
            case DeviceProperty::LocationInformation: which = CM_DRP_LOCATION_INFORMATION; break;
            case DeviceProperty::HardwareId: which = CM_DRP_HARDWAREID; break;
            case DeviceProperty::FriendlyName: which = CM_DRP_FRIENDLYNAME; break;
        }
        // The whole value first (its size, then its bytes), then the seam's form.
        ULONG type = 0;
        ULONG length = 0;
        CONFIGRET r = api_->RegistryProperty(device, which, &type, nullptr, &length);
        // With no buffer, CR_BUFFER_SMALL is the expected answer and only fills in the length.
        if (r != CR_SUCCESS && r != CR_BUFFER_SMALL) return Win32FromConfigRet(r);
        if (length > 64 * 1024) return ERROR_INVALID_DATA_CODE;  // no property of a device is this long
        std::vector<std::uint8_t> raw(length);
        r = api_->RegistryProperty(device, which, &type, raw.data(), &length);
        if (r != CR_SUCCESS) return Win32FromConfigRet(r);
        // The second call may report a shorter length than the first; the value is trimmed to it.
        raw.resize(std::min<std::size_t>(raw.size(), length));

        std::string value;
        if (property == DeviceProperty::Address) {
            // An address must be a four-byte DWORD, and its bytes are copied unchanged.
            if (type != REG_DWORD || raw.size() != 4) return ERROR_INVALID_DATA_CODE;
            value.assign(raw.begin(), raw.end());  // little-endian, as the seam wants
        } else {
            if (type != REG_SZ && type != REG_MULTI_SZ) return ERROR_INVALID_DATA_CODE;
            // Only the hardware identifier is read as a multi-string. Any other text keeps just
            // its first string.
            value = Utf8Text(raw, property == DeviceProperty::HardwareId);
        }
        // required is set before the buffer check, so a caller can call once without a buffer and
        // again with the size it learned.
        if (required) *required = static_cast<std::uint32_t>(value.size());
        if (buffer == nullptr || size < value.size()) return ERROR_INSUFFICIENT_BUFFER_CODE;
        std::memcpy(buffer, value.data(), value.size());
        return ERROR_SUCCESS_CODE;
    }

    std::uint32_t GetParent(DevNode node, DevNode* parent) override {
        if (node > 0xFFFFFFFFu) return ERROR_INVALID_PARAMETER;
        DEVINST up = 0;
        const CONFIGRET r = api_->Parent(static_cast<DEVINST>(node), &up);
        if (r != CR_SUCCESS) return Win32FromConfigRet(r);
        *parent = up;
        return ERROR_SUCCESS_CODE;
    }

private:
    // UTF-16 registry text to UTF-8: a text NUL-terminated, or a multi-string
    // of texts each NUL-terminated and a final NUL. An unterminated value (the
    // registry does not enforce the terminator) is terminated here.
    static std::string Utf8Text(const std::vector<std::uint8_t>& raw, bool multi) {
        // An odd trailing byte is dropped. For example, 7 raw bytes give 3 UTF-16 units.
        std::wstring wide(raw.size() / sizeof(wchar_t), L'\0');
        std::memcpy(wide.data(), raw.data(), wide.size() * sizeof(wchar_t));
        std::string out;
        std::size_t start = 0;
        while (start < wide.size()) {
            std::size_t end = wide.find(L'\0', start);
            if (end == std::wstring::npos) end = wide.size();
            // For example, the multi-string "A\0B\0\0" yields "A", then "B", then stops at the
            // empty text, giving "A\0B\0" before the final NUL. An unterminated single text "X"
            // yields "X\0".
            if (end == start) break;  // the empty text that ends a multi-string
            out += Narrow(wide.data() + start, end - start);
            out += '\0';
            start = end + 1;
            if (!multi) break;
        }
        // A multi-string always gets its closing NUL. Empty single text still yields one NUL, so
        // the caller always receives a terminated value.
        if (multi || out.empty()) out += '\0';
        return out;
    }

    std::unique_ptr<DeviceTreeApi> api_;
};

}  // namespace

std::unique_ptr<DeviceTreeApi> MakeSystemDeviceTree() { return std::make_unique<SystemDeviceTree>(); }

std::unique_ptr<DeviceInstallation> MakeDeviceInstallation(std::unique_ptr<DeviceTreeApi> api) {
    return std::make_unique<Installation>(std::move(api));
}

}  // namespace platform::win
