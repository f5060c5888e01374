#include <cstring>
#include <string>
#include <string_view>

#include "camlib/diag/log.h"
#include "camlib/flash/custom_flash.h"
#include "camlib/session/camera.h"
#include "camlib/session/device_info_scope.h"
#include "camlib/session/device_path.h"
#include "camlib/session/low_power.h"
#include "camlib/session/recognize.h"
#include "camlib/session/text_util.h"
#include "camlib/xu/ext_unit.h"
#include "platform/platform.h"

using namespace session_detail;

namespace {

constexpr HRESULT kEnumerationFailed = 648;
constexpr HRESULT kNoSuchVendorProduct = 1248;
constexpr HRESULT kHubPortNotFound = 1627;
constexpr HRESULT kFilterRefused = 160;
constexpr HRESULT kNoCandidate = 1;

// The video input category, as every initialisation opens it.
HRESULT OpenVideoInputDevices(std::shared_ptr<platform::MonikerEnum>* out) {
    std::shared_ptr<platform::DeviceEnumerator> deviceEnum;
    HRESULT hr = platform::Current().CreateSystemDeviceEnumerator(&deviceEnum);
    if (hr != S_OK || !deviceEnum) return kEnumerationFailed;
    hr = deviceEnum->CreateClassEnumerator(platform::CLSID_VideoInputDeviceCategory, out);
    if (hr != S_OK || !*out) {
        out->reset();
        return kEnumerationFailed;
    }
    return S_OK;
}

// Releases every interface the data holds on the device (the channels stay).
void ReleaseInterfaces(CamSession& s) {
    s.pAmp = false;
    s.captureFilter.reset();
    if (s.pExt) s.pExt->control.reset();
    if (s.pUart) s.pUart->control.reset();
    if (s.pI2c) s.pI2c->control.reset();
}

// Creates the UART and I2C channels when missing and points each at the
// filter with a control of its own and its unit's property set.
void SetUpSideChannels(CamSession& s, platform::CaptureFilter& filter) {
    if (!s.pUart) s.pUart = new ExtUnitChannel();
    if (!s.pI2c) s.pI2c = new ExtUnitChannel();
    s.pUart->control.reset();
    s.pI2c->control.reset();
    (void)filter.QueryKsControl(&s.pUart->control);
    (void)filter.QueryKsControl(&s.pI2c->control);
    s.pUart->propertySet = xu::kUartXuGuid;
    s.pI2c->propertySet = xu::kI2cXuGuid;
}

// Looks for the UART and I2C nodes; a camera without them is still usable.
void FindSideNodes(CamSession& s, platform::KsTopologyInfo* topology) {
    if (s.pUart->FindNode(topology) != S_OK) KLOG_DBG("UART node not found\r\n");
    if (s.pI2c->FindNode(topology) != S_OK) KLOG_DBG("I2C node not found\r\n");
}

// LPML1 (low_power.h) is switched off after every successful initialisation
// of the 2085 and 2720 families. The result of the last call made is the result.
HRESULT DisableLowPowerMode(camera& cam) {
    KLOG_DBG("Check LPML1\r\n");
    Information_OS info{};
    HRESULT result = cam.Get_information_OS(&info, nullptr);
    if (BootsInLowPowerMode(info)) {
        KLOG_DBG("Disable LPML1.\r\n");
        result = ClearLowPowerRegister(cam).access;
    }
    return result;
}

// One line of the connection log; no text, no line.
struct Note {
    std::uint32_t level = 0;
    const char* tag = nullptr;
    const char* text = nullptr;
};
constexpr Note Inf(const char* text) { return {diag::LEVEL_INF, diag::TAG_INF, text}; }
constexpr Note Dbg(const char* text) { return {diag::LEVEL_DBG, diag::TAG_DBG, text}; }
constexpr Note Err(const char* text) { return {diag::LEVEL_ERR, diag::TAG_ERR, text}; }

// Logged under `line`, the line of the step that says it (SAY below).
void Say(const Note& note, int line) {
    if (note.text != nullptr) diag::LogLine(line, note.level, note.tag, "%s", note.text);
}

// A failed step logs its note or, with none, its result under [TRACE].
void SayFailure(const Note& note, HRESULT hr, int line) {
    if (note.text != nullptr) {
        Say(note, line);
    } else {
        diag::LogResult(line, diag::LEVEL_TRACE, diag::TAG_TRACE, hr);
    }
}

#define SAY(note) Say((note), __LINE__)
#define SAY_FAILURE(note, hr) SayFailure((note), (hr), __LINE__)

// What the initialisations log around each step of ConnectAndRecognize; {}
// logs nothing, and a failure step without a note traces its result.
struct ConnectNotes {
    Note checkDriver;
    Note queryControl;
    Note controlFail;
    Note controlOk;
    Note topologyFail;
    Note topologyOk;
    Note verify;
    Note verifyFail;
    Note readIc;
    Note readIcFail;
    Note recognize;
    const char* unknownIc = nullptr;  // [ERR], formatted with the chip id
};

// The normal initialisation's walk.
constexpr ConnectNotes kInitNormalNotes{.checkDriver = Inf("  Check for UVC driver\r\n"),
                                        .queryControl = Inf("  Query IKsControl\r\n"),
                                        .controlFail = {},
                                        .controlOk = Inf("  Query IKsTopologyInfo\r\n"),
                                        .topologyFail = {},
                                        .topologyOk = {},
                                        .verify = Inf("  Device verify\r\n"),
                                        .verifyFail = Err("  Verification device fail\r\n"),
                                        .readIc = Inf("  Reading ISP\n"),
                                        .readIcFail = Err("  Read IC fail.\r\n"),
                                        .recognize = Inf("  ISP Recognizing\n"),
                                        .unknownIc = "  Unknown IC (0x%X) \r\n"};

// The two re-finding initialisations differ only in their line ends.
constexpr ConnectNotes ReFindNotes(const char* verifyFail, const char* readIcFail, const char* unknownIc) {
    return {.checkDriver = Dbg("Check for UVC driver"),
            .queryControl = {},
            .controlFail = Err("QueryInterface IID_IKsControl fail"),
            .controlOk = Inf("QueryInterface IID_IKsControl ok"),
            .topologyFail = Err("QueryInterface m_pKsTopologyInfo fail"),
            .topologyOk = Inf("QueryInterface m_pKsTopologyInfo ok"),
            .verify = {},
            .verifyFail = Err(verifyFail),
            .readIc = {},
            .readIcFail = Err(readIcFail),
            .recognize = {},
            .unknownIc = unknownIc};
}

// Connects the session's extension unit to its capture filter (control,
// topology, side channels), checks the device and recognises its chip. The
// first failing step's result; the session keeps what it got so far.
HRESULT ConnectAndRecognize(camera::kData& data, const ConnectNotes& notes) {
    CamSession& s = data.session;
    SAY(notes.checkDriver);
    s.pExt->control.reset();
    SAY(notes.queryControl);
    HRESULT hr = s.captureFilter->QueryKsControl(&s.pExt->control);
    if (hr != S_OK) {
        SAY_FAILURE(notes.controlFail, hr);
        return hr;
    }
    SAY(notes.controlOk);
    std::shared_ptr<platform::KsTopologyInfo> topology;
    hr = s.captureFilter->QueryKsTopologyInfo(&topology);
    if (hr != S_OK || !topology) {
        if (hr == S_OK) hr = E_NOINTERFACE;
        SAY_FAILURE(notes.topologyFail, hr);
        return hr;
    }
    SAY(notes.topologyOk);

    SetUpSideChannels(s, *s.captureFilter);
    SAY(notes.verify);
    hr = s.pExt->VerifyDevice(topology.get());
    FindSideNodes(s, topology.get());
    topology.reset();
    if (hr != S_OK) {
        SAY(notes.verifyFail);
        return hr;
    }

    SAY(notes.readIc);
    std::uint8_t chipId = 0;
    hr = data.ReadASICRegister(chip::kRegChipId, &chipId);
    if (hr != S_OK) {
        SAY(notes.readIcFail);
        return hr;
    }
    SAY(notes.recognize);
    Information_OS info{};
    (void)Get_information_OS_By_DevicePath(&info, s.devicePath, nullptr);
    hr = data.RecognizeChip(chipId, info.VID, info.PID, info.REV);
    if (hr != S_OK || s.pExt->ChipType == chip::kUnknown) {
        KLOG_ERR(notes.unknownIc, chipId);
        return hr != S_OK ? hr : E_FAIL;
    }
    return S_OK;
}

struct BindTexts {
    ConnectNotes connect;
    const char* virtualCamera;
};
constexpr BindTexts kInitIdTexts{
    ReFindNotes("Certifi device fail\r\n", "Read IC fail.\r\n", "Unknown IC (0x%X) \r\n"),
    "it might be virtual camera\r\n"};
constexpr BindTexts kHubPortTexts{ReFindNotes("Certifi device fail\n", "Read IC fail.\n", "Unknown IC (0x%X) \n"),
                                  "it might be virtual camera\n"};

// Binds the data to the matched moniker whose filter is already in the
// session: path, names, channels, device check, recognition; the channels are
// then lent to the camera's core.
HRESULT BindMatchedDevice(camera::kData& data, platform::PropertyBag& bag, const BindTexts& texts) {
    CamSession& s = data.session;
    std::string raw;
    HRESULT hr = bag.Read("DevicePath", &raw);
    if (hr != S_OK) {
        KLOG_HR_TRACE(hr);
        return hr;
    }
    std::string path = NormalisePath(raw);
    KLOG_INF("Read DevicePath : %s\r\n", path.c_str());
    if (!IsUsbPath(path)) {
        KLOG_ERR("%s", texts.virtualCamera);
        return E_NOTIMPL;
    }
    KLOG_INF("it is usb camera, do nothing");
    CopyField(s.devicePath, path);
    std::string friendly;
    hr = bag.Read("FriendlyName", &friendly);
    if (hr != S_OK) {
        KLOG_HR_TRACE(hr);
        return hr;
    }
    CopyField(s.friendlyName, friendly);

    if (!s.pExt) s.pExt = new ExtUnitDevice();
    hr = ConnectAndRecognize(data, texts.connect);
    if (hr != S_OK) return hr;
    data.state.channelsLent = true;
    return S_OK;
}

// The walk shared by the two re-finding initialisations: takes the first
// moniker that `matches`, then binds it. On any failure the handle is left
// without data.
template <typename Match>
HRESULT InitByMatch(camera& cam, const BindTexts& texts, HRESULT notFound, const char* notFoundText,
                    Match&& matches) {
    if (!cam.hand) cam.NewData();
    // The camera's core sees no channel until this binding succeeds.
    cam.hand->state.channelsLent = false;
    cam.hand->session.pAmp = false;
    platform::ComScope com;

    HRESULT result = S_OK;
    std::shared_ptr<platform::PropertyBag> bag;
    std::shared_ptr<platform::MonikerEnum> monikers;
    result = OpenVideoInputDevices(&monikers);
    if (result != S_OK) {
        KLOG_ERR("[0x%X]", result);
    } else {
        monikers->Reset();
        CamSession& s = cam.hand->session;
        bool matched = false;
        std::shared_ptr<platform::Moniker> moniker;
        while (!matched && monikers->Next(&moniker) == S_OK && moniker) {
            s.captureFilter.reset();
            bag.reset();
            std::string raw;
            const HRESULT bound = moniker->BindToFilter(&s.captureFilter);
            if (bound != S_OK || !s.captureFilter) {
                KLOG_ERR("  Binding IBaseFilter fail, next\r\n");
                KLOG_HR_ERR(bound != S_OK ? bound : E_NOINTERFACE);
            } else if (moniker->BindToPropertyBag(&bag) == S_OK && bag && bag->Read("DevicePath", &raw) == S_OK) {
                std::string path = NormalisePath(raw);
                KLOG_INF("Read DevicePath : %s\r\n", path.c_str());
                matched = matches(path);
            }
            moniker.reset();
        }
        if (!matched) {
            if (notFoundText) KLOG_ERR("%s", notFoundText);
            result = notFound;
        } else {
            result = BindMatchedDevice(*cam.hand, *bag, texts);
        }
    }
    bag.reset();
    monikers.reset();
    if (result != S_OK) {
        ReleaseInterfaces(cam.hand->session);
        cam.hand.reset();
    }
    return result;
}

}  // namespace

// Vendor and product of a capture device path as the path spells them:
// "\\?\usb#vid_2588&pid_f401&mi_00#..." gives 0x2588 and 0xF401. The two
// "&"-separated tokens after the bus name are taken as they run, so the
// product token of a device without interface number runs into the next part
// of the path and matches nothing; neither does a token longer than nine
// characters, whatever number it spells.
bool session_detail::PathHasVendorProduct(std::string_view path, std::uint16_t vendor, std::uint16_t product) {
    std::string text(path);
    for (char& c : text)
        if (c == '#') c = '\\';
    // Skip the question mark and the bus name (empty parts between
    // backslashes do not count).
    std::size_t pos = 0;
    for (int skipped = 0; skipped < 2;) {
        while (pos < text.size() && text[pos] == '\\') ++pos;
        if (pos >= text.size()) return false;
        std::size_t end = text.find('\\', pos);
        if (end == std::string::npos) return false;
        pos = end;
        ++skipped;
    }
    while (pos < text.size() && text[pos] == '\\') ++pos;
    auto nextToken = [&](std::string_view* token) {
        while (pos < text.size() && text[pos] == '&') ++pos;
        if (pos >= text.size()) return false;
        std::size_t end = text.find('&', pos);
        if (end == std::string::npos) end = text.size();
        *token = std::string_view(text).substr(pos, end - pos);
        pos = end;
        return true;
    };
    auto value = [](std::string_view token) -> std::uint64_t {
        return ParseHex(token.substr(token.size() < 4 ? token.size() : 4));
    };
    std::string_view vendorToken;
    std::string_view productToken;
    if (!nextToken(&vendorToken) || !nextToken(&productToken)) return false;
    if (vendorToken.size() > 9 || productToken.size() > 9) return false;
    return value(vendorToken) == vendor && value(productToken) == product;
}

// ---------------------------------------------------------------------------

HRESULT QuorranCam_InitNormal(camera* handle, char filter, int index, const CamCandidate* candidate) {
    KLOG_SCOPE("QuorranCam_InitNormal");
    (void)index;
    if (!handle) return KLOG_MISSING_PARAMETER();
    if (!chip::IsValidFilter(filter)) return E_INVALIDARG;

    if (!handle->hand) handle->NewData();
    camera::kData& data = *handle->hand;
    CamSession& s = data.session;
    // The camera's core sees no channel until this binding succeeds.
    data.state.channelsLent = false;
    s.pAmp = false;
    platform::ComScope com;

    KLOG_INF("Create the system device enumerator\r\n");
    KLOG_INF("Obtain a class enumerator for the video compressor category\r\n");
    std::shared_ptr<platform::MonikerEnum> monikers;
    if (OpenVideoInputDevices(&monikers) != S_OK) {
        KLOG_HR_TRACE(kEnumerationFailed);
        return kEnumerationFailed;
    }
    KLOG_INF("Enumerate the monikers\r\n");
    monikers->Reset();
    if (!s.pExt) s.pExt = new ExtUnitDevice();

    // A walk that binds no camera must not answer success.
    HRESULT result = kEnumerationFailed;
    std::shared_ptr<platform::Moniker> moniker;
    while (monikers->Next(&moniker) == S_OK && moniker) {
        KLOG_INF("Enum loop : \r\n");
        s.captureFilter.reset();
        KLOG_INF("  Binding IBaseFilter\r\n");
        HRESULT hr = moniker->BindToFilter(&s.captureFilter);
        if (hr != S_OK || !s.captureFilter) {
            if (hr != S_OK) KLOG_HR_ERR(hr);
            KLOG_ERR("  Binding IBaseFilter fail, next\r\n");
            result = hr != S_OK ? hr : E_NOINTERFACE;
            s.captureFilter.reset();
            moniker.reset();
            continue;
        }

        std::shared_ptr<platform::PropertyBag> bag;
        bool bound = false;
        bool uncertain = false;
        do {
            KLOG_INF("  Binding IPropertyBag\r\n");
            hr = moniker->BindToPropertyBag(&bag);
            std::string raw;
            if (hr == S_OK && bag) {
                KLOG_INF("  Read device path\r\n");
                hr = bag->Read("DevicePath", &raw);
            } else if (hr == S_OK) {
                hr = E_NOINTERFACE;
            }
            if (hr != S_OK) {
                KLOG_HR_TRACE(hr);
                result = hr;
                break;
            }
            std::string path = NormalisePath(raw);
            KLOG_INF("  DevicePath : %s\r\n", path.c_str());
            if (!IsUsbPath(path)) {
                KLOG_DBG("  it might be virtual camera, find the next one\n");
                break;
            }
            KLOG_INF("  It is usb camera\n");

            // A camera that came back under another device path is still
            // found at the same hub, port and interface.
            if (candidate && FieldText(candidate->devicePath) != path) {
                KLOG_DBG("  Finding  port %d @ %s\n", candidate->information.Port,
                         std::string(FieldText(candidate->information.HubName)).c_str());
                Information_OS here{};
                (void)Get_information_OS_By_DevicePath(&here, path.c_str(), nullptr);
                // Without a hub there is no place to compare: two devices
                // that both lack their information are not the same camera.
                if (FieldText(here.HubName).empty() ||
                    FieldText(here.HubName) != FieldText(candidate->information.HubName) ||
                    here.Port != candidate->information.Port || here.MI != candidate->information.MI) {
                    KLOG_DBG("Not match port %d @ %s\n", here.Port, here.HubName);
                    result = kEnumerationFailed;
                    break;
                }
            }

            CopyField(s.devicePath, path);
            KLOG_INF("  Read friendly name\n");
            std::string friendly;
            hr = bag->Read("FriendlyName", &friendly);
            if (hr != S_OK) {
                KLOG_HR_TRACE(hr);
                result = hr;
                break;
            }
            CopyField(s.friendlyName, friendly);
            KLOG_INF("  FriendlyName : %s\r\n", s.friendlyName);

            KLOG_INF("  Checking CustomProp\r\n");
            if (s.pAmp) {
                KLOG_INF("  hand->pAmp is not null\r\n");
            } else if (s.captureFilter->QueryCustomCameraProp() != S_OK) {
                KLOG_WRN("  QueryInterface ICustomCameraProp fail, skip \r\n");
            } else {
                s.pAmp = true;
                s.pExt->dt = 0;
            }

            result = ConnectAndRecognize(data, kInitNormalNotes);
            if (result != S_OK) break;
            // The search told this camera's chip; reading none now is a
            // camera that stalled every attempt at its identification, not
            // a chip without one. Bound as generic, it would be updated by
            // the default core, which writes another family's layout over its
            // flash: nothing is bound, and the walk ends here.
            if (candidate && candidate->chipType != chip::kGeneric && candidate->chipType != chip::kUnknown &&
                s.pExt->ChipType == chip::kGeneric) {
                KLOG_ERR("  The chip was recognised as '%c' by the search but not now: the camera does not answer "
                         "reliably. Nothing is written; search again.\r\n",
                         candidate->chipType);
                s.pExt->ChipType = chip::kUnknown;
                s.pExt->ChipSubType = chip::kUnknown;
                result = chip::kIdentityUncertain;
                uncertain = true;
                break;
            }
            if (filter != chip::kGeneric && filter != s.pExt->ChipType) {
                KLOG_INF("  Not this IC, next\r\n");
                result = E_POINTER;
                break;
            }
            KLOG_INF("  Done, initial functions\r\n");
            data.state.channelsLent = true;
            if (chip::FamilyFor(s.pExt->ChipType).lowPowerModeOff) result = DisableLowPowerMode(*handle);
            bag.reset();
            s.pAmp = false;
            bound = true;
        } while (false);

        if (bound) break;
        KLOG_DBG("  Next\r\n");
        bag.reset();
        moniker.reset();
        ReleaseInterfaces(s);
        if (uncertain) break;
    }
    monikers.reset();
    // A camera bound afresh answers from here on: what the channels of its
    // earlier binding answered (a restart cutting a request short) is past.
    if (result == S_OK) xu::NoteCameraOpened();
    return result;
}

HRESULT camera::QuorranCam_Init_IC(char filter, int index) {
    KLOG_SCOPE("camera::QuorranCam_Init_IC");
    if (!chip::IsValidFilter(filter)) return kFilterRefused;
    platform::ComScope com;

    std::vector<CamCandidate>& list = m_cam_finder::Candidates();
    if (list.capacity() == 0) {
        std::uint32_t count = 0;
        (void)m_cam_finder().Howmany_Quorran_Camera(&count);
    }
    if (list.empty()) {
        KLOG_WRN("Initial first one\n");
        return QuorranCam_InitNormal(this, filter, index, nullptr);
    }

    HRESULT result = kNoCandidate;
    int seen = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        if (filter != chip::kGeneric && list[i].chipType != filter) continue;
        if (seen++ != index) continue;
        // A copy: the list is process-wide and must not be read through a
        // reference while the initialisation runs.
        const CamCandidate candidate = list[i];
        if (candidate.probeMark == kCandidateProbed) {
            result = QuorranCam_InitNormal(this, filter, index, &candidate);
            if (result == S_OK) break;
        }
        result = QuorranCam_InitNormal(this, filter, index, &candidate);
        if (result != S_OK) KLOG_DBG("InitNormal FAIL.");
        break;
    }
    return result;
}

HRESULT m_cam_finder::QuorranCam_Init_Multiple(camera* handles, int count) {
    KLOG_SCOPE("m_cam_finder::QuorranCam_Init_Multiple");
    if (!handles && count > 0) return KLOG_MISSING_PARAMETER();
    HRESULT result = S_OK;
    // Every camera's walk reads the information of the capture devices before
    // its own: one listing of the device tree serves them all.
    DeviceInfoScope oneListing;
    for (int i = 0; i < count; ++i) {
        result |= handles[i].QuorranCam_Init_IC(chip::kGeneric, i);
        if (result != S_OK) {
            KLOG_ERR("Initial device[%d] fail\n", i);
            KLOG_HR_ERR(result);
        }
    }
    return result;
}

HRESULT camera::QuorranCam_Init_ID(std::uint16_t vendor, std::uint16_t product) {
    KLOG_SCOPE("camera::QuorranCam_Init_ID");
    return InitByMatch(*this, kInitIdTexts, kNoSuchVendorProduct, nullptr, [&](const std::string& path) {
        return PathHasVendorProduct(path, vendor, product);
    });
}

HRESULT camera::QuorranCam_Init_Hub_Port(const char* hubName, int port) {
    KLOG_SCOPE("camera::QuorranCam_Init_Hub_Port");
    if (!hubName || port == 0) return KLOG_MISSING_PARAMETER();
    HRESULT result = InitByMatch(*this, kHubPortTexts, kHubPortNotFound, "Device not found.\r\n",
                                 [&](const std::string& path) {
                                     Information_OS info{};
                                     if (Get_information_OS_By_DevicePath(&info, path.c_str(), nullptr) != S_OK)
                                         return false;
                                     // A device whose hub is unknown matches no hub.
                                     std::string_view hub = FieldText(info.HubName);
                                     return !hub.empty() && std::strstr(hubName, std::string(hub).c_str()) &&
                                            info.Port == port;
                                 });
    return result == S_OK ? S_OK : kHubPortNotFound;
}
