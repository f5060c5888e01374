// The camera handle, its per-camera data, the device records and the finder.
//
// A `camera` owns one `camera::kData`. The data owns the camera's state: its
// session with the device (channels, USB identity, names, platform
// interfaces) and what the flash and the downloads keep per camera. The chip
// type letter held by the main channel chooses which core speaks for the
// camera (see recognize.h); that core is made for each call and borrows the
// data's state (see camlib/cores/make_core.h).
#pragma once

#include <cstdint>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "camlib/cores/make_core.h"
#include "camlib/xu/core_base.h"
#include "platform/platform.h"

// ---------------------------------------------------------------------------
// Device records. Both are plain byte layouts shared with the application;
// every text field is NUL-terminated ANSI.

struct Information_OS {
    std::uint16_t VID;
    std::uint16_t PID;
    std::uint16_t REV;
    std::uint8_t Port;  // from the bus address; interface 2 is moved down by 2
    std::uint8_t MI;    // interface number of a composite device, 0 when absent
    char LocationInfo[260];
    char HubName[260];   // instance identifier of the device's grandparent
    char reserved[260];  // never written
    char DeviceID[260];  // instance identifier, lower case
    char FriendlyName[260];
    char DevicePath[260];
};
static_assert(sizeof(Information_OS) == 1568, "Information_OS is a fixed 1,568-byte record");
static_assert(std::is_trivially_copyable_v<Information_OS>);

// Probe mark of a candidate that the finder probed; initialisation tries such
// a candidate twice.
inline constexpr std::uint8_t kCandidateProbed = 200;

struct CamCandidate {
    char devicePath[520];  // lower case
    Information_OS information;
    std::uint8_t probeMark;
    char chipType;
};
static_assert(sizeof(CamCandidate) == 2090, "CamCandidate is a fixed 2,090-byte record");
static_assert(std::is_trivially_copyable_v<CamCandidate>);

// ---------------------------------------------------------------------------
// The base of the camera's data: the camera's state and the choice of its core.

class CoreInterface : public MyCoreExtBaseCustom {
public:
    // Initialises COM for the calling thread.
    CoreInterface();
    // Uninitialises COM once; the base part then frees the session's
    // channels. The process-wide logger stays.
    ~CoreInterface() override;

    // The core family that speaks for the current chip type of pExt
    // (chip::CoreFor: Core_058 for 'z' and every letter without a core of
    // its own, and without pExt).
    [[nodiscard]] chip::CoreId CurrentCoreId() const;

    // Calls f(core) with the current chip type's core, made for this call.
    template <typename F>
    decltype(auto) WithCurrentCore(F&& f) {
        return cores::WithCore(CurrentCoreId(), *this, std::forward<F>(f));
    }
    // The current chip type's core, for a caller that keeps it (never beyond
    // this data's life).
    [[nodiscard]] std::unique_ptr<MyCoreExtBase> CurrentCore() { return cores::MakeCore(CurrentCoreId(), *this); }
};

// ---------------------------------------------------------------------------
// The camera handle.

class camera {
public:
    class kData;

    // Initialises COM for the calling thread and creates the data.
    camera();
    // Destroys the data if still held, uninitialises COM once. The last handle
    // of the process to go also empties the finder's candidate list and
    // releases its storage; while other handles live, the list of the search
    // they came from stays.
    ~camera();
    camera(const camera&) = delete;
    camera& operator=(const camera&) = delete;

    // Destroys the data and leaves the handle empty; harmless when empty. 0.
    HRESULT Release();

    // Register access through the core for the chip type. 0x80004003 for a
    // null handle ("this is NULL"), no data ("hand is NULL\r\n") or no pExt
    // (not logged).
    [[nodiscard]] HRESULT ReadASICRegister(std::uint16_t address, std::uint8_t* value);
    [[nodiscard]] HRESULT WriteASICRegister(std::uint16_t address, std::uint8_t value);
    // The same for a handle pointer that may be null.
    [[nodiscard]] static HRESULT ReadASICRegister(camera* self, std::uint16_t address, std::uint8_t* value);
    [[nodiscard]] static HRESULT WriteASICRegister(camera* self, std::uint16_t address, std::uint8_t value);

    // Device information of this camera's own device path (searched in the
    // given device class, or the still-image class then the camera class when
    // null); also stores the device-installation friendly name in the session.
    // 0, 1 (device list failure) or 0x80070057 (null record).
    [[nodiscard]] HRESULT Get_information_OS(Information_OS* info, const platform::Guid* deviceClass = nullptr);

    // Binds the handle to the index-th finder candidate whose chip type passes
    // the filter ('e' any chip, else 'f'..'p'). 0, 160 (refused filter), 1 (no
    // such candidate) or the failure of the initialisation.
    [[nodiscard]] HRESULT QuorranCam_Init_IC(char filter, int index);
    // Binds the handle to the first capture device with this USB vendor and
    // product. 0, 648, 1248, 0x80004001 or a platform failure; on failure the
    // data is destroyed.
    [[nodiscard]] HRESULT QuorranCam_Init_ID(std::uint16_t vendor, std::uint16_t product);
    // Binds the handle to the camera whose hub name occurs in `hubName` and
    // whose port is `port`. 0, 1627 or 0x80070057; on failure the data is
    // destroyed.
    [[nodiscard]] HRESULT QuorranCam_Init_Hub_Port(const char* hubName, int port);

    // Makes the handle's data afresh (replacing any), holding the handle's
    // custom flash commands.
    void NewData();

    // The camera's data; null after Release or a failed re-initialisation.
    std::unique_ptr<kData> hand;

private:
    // Outlives each data: the custom flash commands sent to this camera.
    std::shared_ptr<FlashCommandTable> customFlashTable_ = std::make_shared<FlashCommandTable>(kClassZeroDefaultTable);
};

class camera::kData : public CoreInterface {
public:
    kData() = default;
    ~kData() override = default;

    // Decides the chip from the identification byte (register 0x20FF, read
    // by the caller), the identification registers and the USB identity; sets
    // pExt's ChipType and ChipSubType ('e' when nothing could be read) and
    // its chip-select level, and stores the identity in the session. 0 or a register
    // read failure; 0x80004003 without pExt.
    [[nodiscard]] HRESULT RecognizeChip(std::uint8_t chipId, std::uint16_t vendor, std::uint16_t product,
                                        std::uint16_t revision);
};

// ---------------------------------------------------------------------------
// The finder. Stateless; the candidate list is process-wide and is used by
// one thread at a time.

class m_cam_finder {
public:
    // Empties the candidate list, counts and probes the cameras this library
    // can drive. The count is always written (0 on failure). 0 or 648.
    [[nodiscard]] HRESULT Howmany_Quorran_Camera(std::uint32_t* count);
    // Initialises handle i as the i-th candidate of any chip, for every i.
    // The bitwise OR of all results.
    [[nodiscard]] HRESULT QuorranCam_Init_Multiple(camera* handles, int count);

    // The process-wide candidate list.
    static std::vector<CamCandidate>& Candidates();
    // Empties the list and releases its storage.
    static void ClearCandidates();
};

// Counts and probes the capture devices into `list` (appended). The count is
// written only on success. 0 or 648.
[[nodiscard]] HRESULT Howmany_Quorran_NormalCamera(std::uint32_t* count, std::vector<CamCandidate>& list);

// Fills `info` for the device whose instance identifier occurs in `devicePath`
// (lower case). Class null: the still-image class, then the camera class.
// 0 (also when nothing matched: the record is left as it was) or 1.
[[nodiscard]] HRESULT Get_information_OS_By_DevicePath(Information_OS* info, const char* devicePath,
                                                       const platform::Guid* deviceClass);

// Four hexadecimal characters of a hardware identifier; ':' to '?' count as
// 10 to 15, NUL and blank as 0; any other character gives 0xFFFF.
[[nodiscard]] std::uint16_t ParseHex4(const char* text);

// Binds `handle` to a capture device: the candidate's, or the first one of a
// chip passing the filter when `candidate` is null. 0 or the last failure;
// the data is kept (with its interfaces released) on failure.
[[nodiscard]] HRESULT QuorranCam_InitNormal(camera* handle, char filter, int index, const CamCandidate* candidate);
