/*
 * Turns scenario JSON into a Scenario of CameraConfig entries, builds a Bus from it, and writes a
 * running bus back out as a scenario. ParseScenario calls ParseCamera for each camera. ParseCamera
 * builds the camera's flash from an image file, a named generator or a 056 layout, and reads its
 * faults through ParseFault. Every check throws ScenarioError, and nlohmann::json throws its own
 * exceptions; ParseScenario and SaveScenarioFile catch both and return the message through
 * `error`. SaveScenarioFile puts flash and complete images in files beside the scenario under
 * relative names, so LoadScenarioFile resolves them against that directory.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "firmware_image/firmware_image.h"
#include "sim/layout_056.h"
#include "firmware_image/firmware_image_062.h"
#include "firmware_image/sha256.h"

namespace sim {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// File names are UTF-8 in scenarios and inside the program. A path object
// made from a plain string would read them in the system's narrow encoding on
// Windows, so every conversion goes through these two.
fs::path FromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }
// Copies the UTF-8 bytes out unchanged; used for every path placed in a message or a saved file
// name.
std::string ToUtf8(const fs::path& path) {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
}

// The one exception type the parsers throw for bad scenario content; LoadScenarioFile catches only
// this type around its read.
struct ScenarioError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// A number as a JSON number or a "0x..." / decimal string, range-checked.
std::uint64_t Number(const json& v, const char* what, std::uint64_t max);
// Returns a JSON string as it stands; any other JSON type throws, naming `what`.
std::string Text(const json& v, const char* what);

// A 062-family camera's flash in one of its layouts, running code of
// "version" (default 2) and USB "release" (default 0x0428), with the ext
// area at "ext_version" (default 1).
std::vector<std::uint8_t> Flash062(const std::string& generator, const json& fl) {
    using klm::firmware::Layout062;
    // Any generator name other than the first three maps to ExtSecure; ParseCamera only calls this
    // with q_normal, q_secure, q_ext or q_ext_secure.
    const Layout062 layout = generator == "q_normal"   ? Layout062::Normal
                             : generator == "q_secure" ? Layout062::Secure
                             : generator == "q_ext"    ? Layout062::Ext
                                                       : Layout062::ExtSecure;
    klm::firmware::Code062Spec spec;
    spec.version = static_cast<std::uint32_t>(fl.contains("version") ? Number(fl["version"], "version", 0xFFFFFFFF) : 2);
    spec.release = static_cast<std::uint16_t>(fl.contains("release") ? Number(fl["release"], "release", 0xFFFF) : 0x0428);
    // Only the q_secure layout builds secure code; q_ext_secure gets its security from the layout
    // passed to Flash062.
    spec.secure = layout == Layout062::Secure;
    const auto ext =
        static_cast<std::uint32_t>(fl.contains("ext_version") ? Number(fl["ext_version"], "ext_version", 0xFFFFFFFF) : 1);
    std::vector<std::uint8_t> code = klm::firmware::Code062(spec);
    // A normal-layout code as the host leaves it once it has added the prefix
    // attribute: "PREFIX", the attribute and the SHA-256 of the hashed length
    // behind the code, its address in the word 0x124.
    const std::string attribute = fl.contains("prefix_attribute") ? Text(fl["prefix_attribute"], "prefix_attribute") : "none";
    if (attribute != "none") {
        // The attribute applies only to the normal layout, and only the names valid and
        // wrong_digest are accepted.
        if (layout != Layout062::Normal || (attribute != "valid" && attribute != "wrong_digest"))
            throw ScenarioError("prefix_attribute is none, valid or wrong_digest, and only for q_normal");
        const auto size = static_cast<std::uint32_t>(code.size());
        // Points the word at the byte just past the 6-byte "PREFIX" tag: for code of 0x10000 bytes
        // the tag fills 0x10000..0x10005, and the word is 0x00810006, stored big-endian at
        // 0x124..0x127.
        const std::uint32_t word = (size + 6) | 0x800000u;
        for (int k = 0; k < 4; ++k) code[0x124 + k] = static_cast<std::uint8_t>(word >> (24 - 8 * k));
        // The hashed length is read big-endian from 0x12C..0x12F after the word above is written,
        // and it must not exceed the code size.
        const std::uint32_t hashed = (std::uint32_t{code[0x12C]} << 24) | (std::uint32_t{code[0x12D]} << 16) |
                                     (std::uint32_t{code[0x12E]} << 8) | code[0x12F];
        klm::firmware::Sha256Digest digest{};
        if (hashed > size || !klm::firmware::Sha256(code.data(), hashed, &digest))
            throw ScenarioError("prefix_attribute: the code's hashed length cannot be hashed");
        // Flips one bit of the first digest byte, so the attribute is well formed but fails
        // verification.
        if (attribute == "wrong_digest") digest[0] ^= 0x01;
        for (const char c : std::string("PREFIX")) code.push_back(static_cast<std::uint8_t>(c));
        // The 12 attribute bytes are followed by the 32-byte digest, so the code grows by 50 bytes
        // in all.
        for (const std::uint8_t b : {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1}) code.push_back(b);
        code.insert(code.end(), digest.begin(), digest.end());
    }
    return klm::firmware::Flash062(layout, code, ext);
}

// Accepts a JSON integer or a string read by std::stoull with base 0, so "0x1C", "28" and a
// leading-zero octal such as "034" all give 28. The whole string must be used: "0x10z" stops after
// four characters and is rejected. Negative integers, JSON numbers with a fraction, and other
// types throw, as does any value above `max`.
std::uint64_t Number(const json& v, const char* what, std::uint64_t max) {
    std::uint64_t n = 0;
    if (v.is_number_unsigned()) {
        n = v.get<std::uint64_t>();
    } else if (v.is_number_integer()) {
        const std::int64_t s = v.get<std::int64_t>();
        if (s < 0) throw ScenarioError(std::string(what) + ": negative value");
        n = static_cast<std::uint64_t>(s);
    } else if (v.is_string()) {
        const std::string s = v.get<std::string>();
        std::size_t used = 0;
        try {
            // stoull throws on no digits or on overflow; both are turned into the same
            // not-a-number message.
            n = std::stoull(s, &used, 0);
        } catch (const std::exception&) {
            throw ScenarioError(std::string(what) + ": not a number: " + s);
        }
        if (used != s.size()) throw ScenarioError(std::string(what) + ": not a number: " + s);
    } else {
        throw ScenarioError(std::string(what) + ": expected a number");
    }
    if (n > max) throw ScenarioError(std::string(what) + ": out of range");
    return n;
}

std::string Text(const json& v, const char* what) {
    if (!v.is_string()) throw ScenarioError(std::string(what) + ": expected a string");
    return v.get<std::string>();
}

// Maps the three area names to Area056; any other string throws, naming the field.
Area056 ParseArea056(const json& v, const char* what) {
    const std::string name = Text(v, what);
    if (name == "old") return Area056::Old;
    if (name == "new") return Area056::New;
    if (name == "erased") return Area056::Erased;
    throw ScenarioError(std::string(what) + " must be old, new or erased");
}

// The flash of an 'n' camera by its areas (sim/layout_056.h).
Layout056 ParseLayout056(const json& j) {
    // Starts from the Layout056 defaults (old first area marked "CY", no prefix data, erased
    // second area, valid digest) and overrides only the keys present.
    if (!j.is_object()) throw ScenarioError("layout_056 must be an object");
    Layout056 layout;
    if (j.contains("first")) layout.first = ParseArea056(j["first"], "first");
    if (j.contains("first_mark")) {
        const std::string mark = Text(j["first_mark"], "first_mark");
        if (mark != "CY" && mark != "DZ") throw ScenarioError("first_mark must be CY or DZ");
        layout.firstMark = {static_cast<std::uint8_t>(mark[0]), static_cast<std::uint8_t>(mark[1])};
    }
    if (j.contains("first_size")) {
        // Capped at 0x7000 so the first area ends at or below the prefix sector; the 0x200 floor
        // leaves room for the mark at 0x100.
        layout.firstSize = static_cast<std::uint32_t>(Number(j["first_size"], "first_size", 0x7000));
        if (layout.firstSize < 0x200) throw ScenarioError("first_size must be at least 0x200");
    }
    // Stored as given: any byte 0..0xFF, including 0 and 0xFF, which the boot code reads as entry
    // 1.
    if (j.contains("active_entry"))
        layout.activeEntry = static_cast<std::uint8_t>(Number(j["active_entry"], "active_entry", 0xFF));
    if (j.contains("code_address"))
        layout.codeAddress = static_cast<std::uint16_t>(Number(j["code_address"], "code_address", 0xFFFF));
    if (j.contains("entry_flag"))
        layout.entryFlag = static_cast<std::uint8_t>(Number(j["entry_flag"], "entry_flag", 0xFF));
    if (j.contains("second")) layout.second = ParseArea056(j["second"], "second");
    if (j.contains("second_size"))
        layout.secondSize = static_cast<std::uint32_t>(Number(j["second_size"], "second_size", 0x80000));
    // Checked even when second_size is absent, which the default 0x18000 always passes.
    if (layout.secondSize < 0x200) throw ScenarioError("second_size must be at least 0x200");
    if (j.contains("digest")) {
        const std::string digest = Text(j["digest"], "digest");
        if (digest == "valid") layout.digest = Digest056::Valid;
        else if (digest == "wrong") layout.digest = Digest056::Wrong;
        else if (digest == "erased") layout.digest = Digest056::Erased;
        else throw ScenarioError("digest must be valid, wrong or erased");
    }
    return layout;
}

// Images a scenario names as complete firmware: at most this many, each no
// larger than the largest flash part a scenario can describe.
constexpr std::size_t kMaxCompleteImages = 64;
// 64 MiB; the same cap applies to flash image files read by ReadFile.
constexpr std::uintmax_t kMaxCompleteImageBytes = 1u << 26;
// A scenario or state file: a few kilobytes of JSON (flash contents are in
// files of their own).
constexpr std::uintmax_t kMaxScenarioBytes = 1u << 20;

// A file a scenario is or names, read whole: a regular file of at most
// `limit` bytes (a device or a pipe could be endless). `name` is the path as
// the messages give it.
std::string ReadBounded(const fs::path& path, const std::string& name, std::uintmax_t limit) {
    // The error_code overloads turn filesystem failures into ScenarioError instead of
    // filesystem_error.
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::exists(status)) throw ScenarioError("cannot read " + name);
    // Checked before the size is read, since a device or a pipe has no size to bound the read.
    if (!fs::is_regular_file(status)) throw ScenarioError(name + " is not a regular file");
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw ScenarioError("cannot read " + name);
    // The limit is shown in whole MiB: 1 << 20 reads as 1 MiB and 1 << 26 as 64 MiB.
    if (size > limit) throw ScenarioError(name + " is larger than " + std::to_string(limit >> 20) + " MiB");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    std::ifstream in(path, std::ios::binary);
    // A short read, such as one from a file that shrank after the size was taken, fails rather
    // than returning a buffer padded with NULs.
    if (!in || !in.read(bytes.data(), static_cast<std::streamsize>(size)) ||
        in.gcount() != static_cast<std::streamsize>(size))
        throw ScenarioError("cannot read " + name);
    return bytes;
}

// Like ReadBounded, but also rejects an empty file. The bytes are held in a shared, const buffer
// that every camera of the scenario can point at.
std::shared_ptr<const std::vector<std::uint8_t>> ReadCompleteImage(const fs::path& path) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (ec || !fs::is_regular_file(status)) throw ScenarioError("complete_images: not a readable file: " + ToUtf8(path));
    const std::uintmax_t size = fs::file_size(path, ec);
    if (ec) throw ScenarioError("complete_images: cannot read " + ToUtf8(path));
    if (size == 0) throw ScenarioError("complete_images: empty file " + ToUtf8(path));
    if (size > kMaxCompleteImageBytes)
        throw ScenarioError("complete_images: " + ToUtf8(path) + " is larger than 64 MiB");
    std::ifstream in(path, std::ios::binary);
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(static_cast<std::size_t>(size));
    if (!in || !in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(size)) ||
        in.gcount() != static_cast<std::streamsize>(size))
        throw ScenarioError("complete_images: cannot read " + ToUtf8(path));
    return bytes;
}

// Relative names are resolved against the scenario's directory. The list stays in file order, and
// a name listed twice is read twice into separate buffers.
std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> ParseCompleteImages(const json& j, const fs::path& baseDir) {
    if (!j.is_array()) throw ScenarioError("complete_images must be an array of file names");
    if (j.size() > kMaxCompleteImages) throw ScenarioError("complete_images: more than 64 files");
    std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> images;
    for (const json& name : j) {
        fs::path p = FromUtf8(Text(name, "complete_images entry"));
        if (p.empty()) throw ScenarioError("complete_images: empty file name");
        // An absolute name is used as given; with an empty base directory a relative name stays
        // relative to the current directory.
        if (p.is_relative()) p = baseDir / p;
        images.push_back(ReadCompleteImage(p));
    }
    return images;
}

// Reads a flash image file whole, up to 64 MiB; unlike a complete image, an empty file is allowed
// and gives empty flash.
std::vector<std::uint8_t> ReadFile(const fs::path& path) {
    const std::string bytes = ReadBounded(path, ToUtf8(path), kMaxCompleteImageBytes);
    return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

// vid and pid must be present (json::at throws otherwise); rev defaults to 0. All three report
// errors under the same `what`.
UsbIdentity Identity(const json& j, const char* what) {
    UsbIdentity id;
    id.vid = static_cast<std::uint16_t>(Number(j.at("vid"), what, 0xFFFF));
    id.pid = static_cast<std::uint16_t>(Number(j.at("pid"), what, 0xFFFF));
    id.rev = static_cast<std::uint16_t>(Number(j.value("rev", json(0)), what, 0xFFFF));
    return id;
}

// One table serves both directions: ParseCamera looks up a family by its name, and
// SaveScenarioFile looks up the name by the family.
const std::pair<const char*, FlashFamily> kFamilyNames[] = {
    {"standard", FlashFamily::Standard}, {"byte_aai", FlashFamily::ByteAai},   {"sector_d7", FlashFamily::SectorD7},
    {"no_chip_erase", FlashFamily::NoChipErase}, {"page32", FlashFamily::Page32},
};

// Maps each timing_us key to its optional field in FlashTimingOverride, so parsing and saving walk
// the same list of names.
const std::pair<const char*, std::optional<std::uint32_t> FlashTimingOverride::*> kTimingNames[] = {
    {"page_program", &FlashTimingOverride::pageProgram},   {"byte_program", &FlashTimingOverride::byteProgram},
    {"sector_erase", &FlashTimingOverride::sectorErase},   {"block_erase", &FlashTimingOverride::blockErase},
    {"chip_erase_per_64k", &FlashTimingOverride::chipErasePer64K}, {"status_write", &FlashTimingOverride::statusWrite},
};

// Scenario names for node kinds; SaveScenarioFile writes each node back under the name this table
// gives its kind.
const std::pair<const char*, NodeKind> kNodeNames[] = {
    {"camera_terminal", NodeKind::CameraTerminal}, {"processing_unit", NodeKind::ProcessingUnit},
    {"main", NodeKind::MainUnit},                  {"main2", NodeKind::MainUnitSecond},
    {"uart", NodeKind::Uart},                      {"i2c", NodeKind::I2c},
    {"other", NodeKind::OtherVendor},
};

// The flash of a boot-loader family camera: its boot loader (or none: the
// chip starts its ROM) and its firmware (or none: the boot loader waits in
// its update mode).
std::vector<std::uint8_t> BootLoaderFamilyFlash(const json& j) {
    if (!j.is_object()) throw ScenarioError("boot_loader_family must be an object");
    klm::firmware::BootLoaderFamilySpec spec;
    // Defaults used when the object leaves them out: the old release and a fixed seed, so an
    // unconfigured image is the same on every run.
    spec.release = klm::firmware::kOldRelease;
    spec.seed = 0x4B4C4D0428ull;
    if (j.contains("size")) spec.size = static_cast<std::uint32_t>(Number(j["size"], "size", 0x1000000));
    if (j.contains("release")) spec.release = static_cast<std::uint16_t>(Number(j["release"], "release", 0xFFFF));
    bool bootLoader = true;
    if (j.contains("boot_loader")) {
        const json& b = j["boot_loader"];
        // true or false only says whether a boot loader is present; an object also means one is
        // present and may set its two version words and its release.
        if (b.is_boolean()) {
            bootLoader = b.get<bool>();
        } else if (b.is_object()) {
            if (b.contains("version")) {
                const json& v = b["version"];
                if (!v.is_array() || v.size() != 2) throw ScenarioError("boot_loader version needs two words");
                spec.bootLoader.version1 = static_cast<std::uint16_t>(Number(v[0], "version", 0xFFFF));
                spec.bootLoader.version2 = static_cast<std::uint16_t>(Number(v[1], "version", 0xFFFF));
            }
            if (b.contains("release"))
                spec.bootLoader.release = static_cast<std::uint16_t>(Number(b["release"], "release", 0xFFFF));
        } else {
            throw ScenarioError("boot_loader must be an object or a boolean");
        }
    }
    // get<bool> throws a json type error for a non-boolean value; ParseScenario reports it like
    // any other error.
    const bool firmware = j.contains("firmware") ? j["firmware"].get<bool>() : true;
    std::vector<std::uint8_t> flash = klm::firmware::GenerateBootLoaderFamilyImage(spec);
    // Without firmware the flash is cut back to the boot loader's own region.
    if (!firmware) flash.resize(klm::firmware::kBootLoaderSize);
    // Runs after the truncation, so with neither boot loader nor firmware the flash is
    // kBootLoaderSize bytes of 0xFF.
    if (!bootLoader) std::fill(flash.begin(), flash.begin() + klm::firmware::kBootLoaderSize, 0xFF);
    return flash;
}

Fault ParseFault(const json& j) {
    Fault f;
    const std::string type = Text(j.at("type"), "fault type");
    // Accepted for every fault type and converted from milliseconds to microseconds; the 2^40 ms
    // cap keeps the product well within 64 bits.
    if (j.contains("replug_after_ms")) f.replugAfterUs = Number(j["replug_after_ms"], "replug_after_ms", 1ull << 40) * 1000;
    if (type == "fail_request") {
        f.kind = Fault::Kind::FailRequest;
        f.request = Number(j.at("request"), "request", 1ull << 48);
        if (j.contains("answer")) {
            const std::string name = Text(j["answer"], "answer");
            const std::optional<Answer> answer = AnswerFromName(name);
            // The answer must be a known name other than Ok, since a fault that answers Ok would
            // not fail anything.
            if (!answer || *answer == Answer::Ok) throw ScenarioError("unknown answer " + name);
            f.answer = *answer;
        }
        f.count = static_cast<int>(Number(j.value("count", json(1)), "count", 1'000'000));
    } else if (type == "unplug_at_request") {
        f.kind = Fault::Kind::UnplugAtRequest;
        f.request = Number(j.at("request"), "request", 1ull << 48);
    } else if (type == "lose_answer_at_request") {
        f.kind = Fault::Kind::LoseAnswerAtRequest;
        f.request = Number(j.at("request"), "request", 1ull << 48);
    } else if (type == "unplug_at_time") {
        f.kind = Fault::Kind::UnplugAtTime;
        f.timeUs = Number(j.at("time_ms"), "time_ms", 1ull << 40) * 1000;
    } else if (type == "not_ready_probes") {
        f.kind = Fault::Kind::NotReadyProbes;
        f.count = static_cast<int>(Number(j.at("count"), "count", 1'000'000));
    } else if (type == "stuck_busy") {
        f.kind = Fault::Kind::StuckBusy;
        f.target = j.contains("target") ? Text(j["target"], "target") : "flash";
        if (f.target != "flash" && f.target != "spi" && f.target != "spi2" && f.target != "handshake")
            throw ScenarioError("stuck_busy target must be flash, spi, spi2 or handshake");
    } else if (type == "bit_flip") {
        f.kind = Fault::Kind::BitFlip;
        f.address = static_cast<std::uint32_t>(Number(j.at("address"), "address", 0xFFFFFFFF));
        f.mask = static_cast<std::uint8_t>(Number(j.value("mask", json(1)), "mask", 0xFF));
        const std::string on = j.contains("on") ? Text(j["on"], "on") : "program";
        if (on != "program" && on != "read") throw ScenarioError("bit_flip on must be program or read");
        f.onRead = on == "read";
        // -1 is the default when count is absent, and any negative integer also gives -1; any
        // other value must lie in 0..1,000,000.
        f.count = -1;
        if (j.contains("count")) {
            const json& c = j["count"];
            f.count = c.is_number_integer() && c.get<std::int64_t>() < 0 ? -1
                                                                          : static_cast<int>(Number(c, "count", 1'000'000));
        }
    } else if (type == "write_protect_pin") {
        f.kind = Fault::Kind::WriteProtectPin;
    } else if (type == "corrupt_block") {
        f.kind = Fault::Kind::CorruptBlock;
        f.count = static_cast<int>(Number(j.value("count", json(1)), "count", 1'000'000));
        f.mask = static_cast<std::uint8_t>(Number(j.value("mask", json(1)), "mask", 0xFF));
        if (f.mask == 0) throw ScenarioError("corrupt_block mask must not be 0");
    } else if (type == "device_checksum") {
        f.kind = Fault::Kind::DeviceChecksum;
        f.mask = static_cast<std::uint8_t>(Number(j.value("mask", json(1)), "mask", 0xFF));
        if (f.mask == 0) throw ScenarioError("device_checksum mask must flip a bit");
    } else if (type == "carried_out_at_request") {
        f.kind = Fault::Kind::CarriedOutAtRequest;
        f.request = Number(j.at("request"), "request", 1ull << 48);
        f.answer = Answer::Timeout;
        if (j.contains("answer")) {
            const std::string name = Text(j["answer"], "answer");
            const std::optional<Answer> answer = AnswerFromName(name);
            if (!answer || *answer == Answer::Ok) throw ScenarioError("unknown answer " + name);
            f.answer = *answer;
        }
    } else if (type == "garbled_answer") {
        f.kind = Fault::Kind::GarbledAnswer;
        f.request = Number(j.at("request"), "request", 1ull << 48);
        // The data choice, stale or garbage, is stored in the target field and the seed in mask;
        // both are reused members of Fault.
        f.target = j.contains("data") ? Text(j["data"], "data") : "garbage";
        if (f.target != "stale" && f.target != "garbage") throw ScenarioError("garbled_answer data must be stale or garbage");
        f.mask = static_cast<std::uint8_t>(Number(j.value("seed", json(1)), "seed", 0xFF));
    } else if (type == "cut_in_data_stage") {
        f.kind = Fault::Kind::CutInDataStage;
        f.request = Number(j.at("request"), "request", 1ull << 48);
    } else if (type == "bind_delay" || type == "double_enumeration" || type == "descriptor_read_fails") {
        f.kind = type == "bind_delay"           ? Fault::Kind::BindDelay
                 : type == "double_enumeration" ? Fault::Kind::DoubleEnumeration
                                                : Fault::Kind::DescriptorReadFails;
        // Each of the three delay faults has its own kind but reads the same keys; the default
        // delay is 50 ms for double_enumeration and 100 ms for the other two.
        f.timeUs = Number(j.value("delay_ms", json(type == "double_enumeration" ? 50 : 100)), "delay_ms", 1ull << 40) * 1000;
        f.count = static_cast<int>(Number(j.value("count", json(1)), "count", 1'000'000));
    } else if (type == "control_size") {
        f.kind = Fault::Kind::ControlSize;
        // Sets the size reported for one selector; both keys are required.
        f.selector = static_cast<std::uint8_t>(Number(j.at("selector"), "selector", 255));
        f.size = static_cast<std::uint32_t>(Number(j.at("size"), "size", 0xFFFFFFFF));
    } else {
        throw ScenarioError("unknown fault type " + type);
    }
    return f;
}

CameraConfig ParseCamera(const json& j, const fs::path& baseDir) {
    if (!j.is_object()) throw ScenarioError("a camera must be an object");
    // Begins from the default camera so that unset fields keep their defaults, but clears the
    // flash: only a Quorran camera gets an image, set further down.
    CameraConfig c = DefaultCamera();
    c.flashImage.clear();
    const std::string kind = j.contains("kind") ? Text(j["kind"], "kind") : "quorran";
    // Webcam and virtual kinds replace the default name and identity; a later friendly_name or
    // identity key still overrides them, because those keys are read afterwards.
    if (kind == "quorran")
        c.kind = CameraKind::Quorran;
    else if (kind == "webcam")
        c.kind = CameraKind::Webcam, c.friendlyName = "USB Webcam", c.fixedIdentity = {0x2468, 0x0101, 0x0100};
    else if (kind == "virtual")
        c.kind = CameraKind::Virtual, c.friendlyName = "Virtual Camera", c.fixedIdentity = {0, 0, 0};
    else
        throw ScenarioError("unknown camera kind " + kind);
    if (j.contains("hub")) c.hub = static_cast<int>(Number(j["hub"], "hub", 127));
    if (j.contains("port")) c.port = static_cast<int>(Number(j["port"], "port", 255));
    if (j.contains("interface")) c.interfaceNumber = static_cast<int>(Number(j["interface"], "interface", 255));
    // Applies to the values after the overrides above; a virtual camera may keep hub or port 0.
    if (c.kind != CameraKind::Virtual && (c.hub < 1 || c.port < 1)) throw ScenarioError("hub and port start at 1");
    if (j.contains("friendly_name")) c.friendlyName = Text(j["friendly_name"], "friendly_name");
    if (j.contains("device_class")) {
        c.deviceClass = Text(j["device_class"], "device_class");
        if (c.deviceClass != "image" && c.deviceClass != "camera")
            throw ScenarioError("device_class must be image or camera");
    }
    if (j.contains("custom_camera_prop")) c.customCameraProp = j["custom_camera_prop"].get<bool>();
    if (j.contains("serial")) c.serial = Text(j["serial"], "serial");
    if (j.contains("identity")) c.fixedIdentity = Identity(j["identity"], "identity");
    if (j.contains("rom_identity")) c.romIdentity = Identity(j["rom_identity"], "rom_identity");
    if (j.contains("reenumerate_delay_ms"))
        c.reenumerateDelayUs = Number(j["reenumerate_delay_ms"], "reenumerate_delay_ms", 1ull << 32) * 1000;

    if (j.contains("chip")) {
        const json& ch = j["chip"];
        if (ch.contains("letter")) {
            const std::string l = Text(ch["letter"], "letter");
            // A single lowercase letter from e to q, inclusive.
            if (l.size() != 1 || l[0] < 'e' || l[0] > 'q') throw ScenarioError("chip letter must be one of e..q");
            c.chip.letter = l[0];
        }
        if (ch.contains("id")) c.chip.idByte = static_cast<std::uint8_t>(Number(ch["id"], "chip id", 0xFF));
        if (ch.contains("registers")) {
            // Register addresses arrive as JSON object keys, which are always strings; wrapping
            // each key in json lets Number read "0x2B" or "43" alike. A repeated address
            // overwrites the earlier value.
            for (const auto& [k, v] : ch["registers"].items())
                c.chip.registers[static_cast<std::uint16_t>(Number(json(k), "register address", 0xFFFF))] =
                    static_cast<std::uint8_t>(Number(v, "register value", 0xFF));
        }
        if (ch.contains("cs_active")) c.chip.csActive = static_cast<std::uint8_t>(Number(ch["cs_active"], "cs_active", 2));
        if (ch.contains("wp_bit")) c.chip.writeProtectBit = static_cast<std::uint8_t>(Number(ch["wp_bit"], "wp_bit", 0xFF));
        if (ch.contains("isp_required")) c.chip.ispRequired = ch["isp_required"].get<bool>();
        if (ch.contains("signature_offset"))
            c.chip.signatureOffset = static_cast<std::uint32_t>(Number(ch["signature_offset"], "signature_offset", 0xFFFFFF));
        if (ch.contains("signature")) {
            const json& s = ch["signature"];
            if (!s.is_array() || s.size() != 2) throw ScenarioError("signature must be two bytes");
            c.chip.signature = std::array<std::uint8_t, 2>{static_cast<std::uint8_t>(Number(s[0], "signature", 0xFF)),
                                                           static_cast<std::uint8_t>(Number(s[1], "signature", 0xFF))};
        }
        if (ch.contains("wp_markers")) c.chip.firmwareWpMarkers = ch["wp_markers"].get<bool>();
        if (ch.contains("dfu")) c.chip.dfu = ch["dfu"].get<bool>();
        if (ch.contains("secure_hash_bytes_per_ms")) {
            const auto rate = Number(ch["secure_hash_bytes_per_ms"], "secure_hash_bytes_per_ms", 0xFFFFFFFF);
            if (rate == 0) throw ScenarioError("secure_hash_bytes_per_ms must be at least 1");
            c.chip.secureHashBytesPerMs = static_cast<std::uint32_t>(rate);
        }
    }

    // Flash settings are read only for a Quorran camera; for other kinds the whole flash object is
    // skipped and the flash stays empty.
    if (c.kind == CameraKind::Quorran) {
        c.flashImage = klm::firmware::OldImage();
        if (j.contains("flash")) {
            const json& fl = j["flash"];
            if (fl.contains("custom")) {
                const json& cu = fl["custom"];
                CustomFlashPart part;
                if (cu.contains("name")) part.name = Text(cu["name"], "custom name");
                if (cu.contains("size")) part.size = static_cast<std::uint32_t>(Number(cu["size"], "custom size", 1u << 26));
                // Powers of two from 4 KiB to 64 MiB; x & (x - 1) is 0 only when a single bit is
                // set, as with 0x1000.
                if (part.size < 0x1000 || (part.size & (part.size - 1)) != 0)
                    throw ScenarioError("custom flash size must be a power of two of at least 4096");
                // Reads an optional three-byte ID answer; an absent key leaves it nullopt and a
                // present key must hold exactly three bytes.
                auto id = [&](const char* key) -> std::optional<std::array<std::uint8_t, 3>> {
                    if (!cu.contains(key)) return std::nullopt;
                    const json& a = cu[key];
                    if (!a.is_array() || a.size() != 3) throw ScenarioError(std::string(key) + " must be three bytes");
                    return std::array<std::uint8_t, 3>{static_cast<std::uint8_t>(Number(a[0], key, 0xFF)),
                                                       static_cast<std::uint8_t>(Number(a[1], key, 0xFF)),
                                                       static_cast<std::uint8_t>(Number(a[2], key, 0xFF))};
                };
                part.id9F = id("id9F");
                part.id90 = id("id90");
                part.idAB = id("idAB");
                if (cu.contains("family")) {
                    const std::string name = Text(cu["family"], "custom family");
                    bool found = false;
                    for (const auto& [text, family] : kFamilyNames)
                        if (name == text) part.family = family, found = true;
                    if (!found) throw ScenarioError("unknown flash family " + name);
                }
                c.customFlash = part;
            }
            if (fl.contains("part")) {
                c.flashPart = Text(fl["part"], "flash part");
                // The name must be one FindFlashPart knows; a custom part may be given alongside
                // it.
                if (!FindFlashPart(c.flashPart)) throw ScenarioError("unknown flash part " + c.flashPart);
            }
            if (fl.contains("status")) {
                const std::uint64_t bits = Number(fl["status"], "flash status", 0xFF);
                // Only bits inside kStatusBpMask | kStatusSrwd are accepted: a status of 0x9C
                // passes, while 0x02 is rejected.
                if (bits & ~static_cast<std::uint64_t>(kStatusBpMask | kStatusSrwd))
                    throw ScenarioError("flash status: only the protection bits 0x1C and the lock bit 0x80");
                c.flashStatus = static_cast<std::uint8_t>(bits);
            }
            if (fl.contains("cut_seed")) c.flashCutSeed = Number(fl["cut_seed"], "cut_seed", ~0ull);
            if (fl.contains("timing_us")) {
                const json& t = fl["timing_us"];
                if (!t.is_object()) throw ScenarioError("timing_us must be an object");
                for (const auto& [key, value] : t.items()) {
                    // Each value is in microseconds and may be at most 600,000,000 (ten minutes);
                    // an unknown key fails the whole scenario.
                    const auto us = static_cast<std::uint32_t>(Number(value, "timing_us", 600'000'000));
                    bool known = false;
                    for (const auto& [name, field] : kTimingNames)
                        if (key == name) c.flashTiming.*field = us, known = true;
                    if (!known) throw ScenarioError("unknown time " + key);
                }
            }
            // At most one flash source may be given; with none, the camera keeps the default old
            // image set above.
            if ((fl.contains("image") ? 1 : 0) + (fl.contains("generator") ? 1 : 0) + (fl.contains("layout_056") ? 1 : 0) > 1)
                throw ScenarioError("flash: give one of image, generator and layout_056");
            if (fl.contains("image")) {
                fs::path p = FromUtf8(Text(fl["image"], "flash image"));
                if (p.is_relative()) p = baseDir / p;
                c.flashImage = ReadFile(p);
            } else if (fl.contains("generator")) {
                const std::string g = Text(fl["generator"], "generator");
                std::uint32_t size = klm::firmware::kImageSize;
                // Only the old and new generators read size; for the other generators a size key
                // is ignored and their own sizes apply.
                if ((g == "old" || g == "new") && fl.contains("size")) {
                    size = static_cast<std::uint32_t>(Number(fl["size"], "size", 0x1000000));
                    if (size < 0x200) throw ScenarioError("size must be at least 0x200");
                }
                klm::firmware::ImageSpec spec;
                spec.size = size;
                if (g == "old")
                    c.flashImage = klm::firmware::OldImageOfSize(size);
                else if (g == "new")
                    c.flashImage = klm::firmware::Generate058Image(spec);
                else if (g == "erased")
                    c.flashImage.clear();
                else if (g == "q_normal" || g == "q_secure" || g == "q_ext" || g == "q_ext_secure")
                    c.flashImage = Flash062(g, fl);
                else if (g == "boot_loader_family")
                    c.flashImage = BootLoaderFamilyFlash(fl.value("boot_loader_family", json::object()));
                else
                    throw ScenarioError("generator must be old, new, erased, q_normal, q_secure, q_ext, q_ext_secure "
                                        "or boot_loader_family");
            } else if (fl.contains("layout_056")) {
                // Unlike the generators, the 056 layout fixes its sizes through its own keys
                // (first_size, second_size).
                c.flashImage = BuildFlash056(ParseLayout056(fl["layout_056"]));
            }
        }
    }
    // Nodes are kept in the order given, and a name listed twice adds two nodes of the same kind.
    if (j.contains("nodes")) {
        for (const json& n : j["nodes"]) {
            const std::string name = Text(n, "node");
            bool found = false;
            for (const auto& [text, kindOf] : kNodeNames)
                if (name == text) c.nodes.push_back({kindOf}), found = true;
            if (!found) throw ScenarioError("unknown node kind " + name);
        }
    }
    // Keys are selector numbers as strings, read with Number, so "10" and "0xA" name the same
    // selector and the later key wins.
    if (j.contains("selector_sizes")) {
        for (const auto& [k, v] : j["selector_sizes"].items())
            c.selectorSizes[static_cast<std::uint8_t>(Number(json(k), "selector", 255))] =
                static_cast<std::uint32_t>(Number(v, "selector size", 0xFFFFFFFF));
    }
    if (j.contains("faults"))
        for (const json& f : j["faults"]) c.faults.push_back(ParseFault(f));
    return c;
}

// Formats v as uppercase hex with a 0x prefix, zero-padded to `digits`: Hex(0x28, 4) gives
// "0x0028". Wider values are printed in full, not cut.
std::string Hex(std::uint64_t v, int digits) {
    char buf[24];
    std::snprintf(buf, sizeof buf, "0x%0*llX", digits, static_cast<unsigned long long>(v));
    return buf;
}

}  // namespace

// The camera that ParseCamera starts from, and the one camera of DefaultScenario: a Quorran camera
// on hub 1, port 1, with chip letter 'k' and the old firmware image.
CameraConfig DefaultCamera() {
    CameraConfig c;
    c.kind = CameraKind::Quorran;
    c.hub = 1;
    c.port = 1;
    c.friendlyName = "KLM-TR4410C";
    c.chip.letter = 'k';
    c.flashPart = "W25X10CL";
    c.flashImage = klm::firmware::OldImage();
    return c;
}

Scenario DefaultScenario() {
    Scenario s;
    s.cameras.push_back(DefaultCamera());
    return s;
}

// Fills *out only when the whole scenario parses, so a failure leaves the caller's scenario
// untouched. Any std::exception, including json parse and type errors, becomes a false return with
// its message in *error when `error` is not null.
bool ParseScenario(const std::string& text, const std::string& baseDir, Scenario* out, std::string* error) {
    try {
        const json j = json::parse(text);
        if (!j.is_object()) throw ScenarioError("a scenario must be an object");
        Scenario s;
        std::vector<std::shared_ptr<const std::vector<std::uint8_t>>> complete;
        // Complete images are read before the cameras, and every camera gets the same list of
        // shared buffers.
        if (j.contains("complete_images")) complete = ParseCompleteImages(j["complete_images"], FromUtf8(baseDir));
        if (j.contains("cameras")) {
            // Without a cameras key the scenario has no cameras at all, not the default camera.
            if (!j["cameras"].is_array()) throw ScenarioError("cameras must be an array");
            for (const json& c : j["cameras"]) {
                s.cameras.push_back(ParseCamera(c, FromUtf8(baseDir)));
                s.cameras.back().completeImages = complete;
            }
        }
        *out = std::move(s);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error) {
    std::string text;
    try {
        text = ReadBounded(FromUtf8(path), path, kMaxScenarioBytes);
    } catch (const ScenarioError& e) {
        if (error) *error = e.what();
        return false;
    }
    // Paths inside the scenario are resolved against the scenario file's own directory, converted
    // through UTF-8 so that non-ASCII names survive on Windows.
    return ParseScenario(text, ToUtf8(FromUtf8(path).parent_path()), out, error);
}

// Adds the cameras in scenario order.
std::unique_ptr<Bus> MakeBus(const Scenario& scenario) {
    auto bus = std::make_unique<Bus>();
    for (const CameraConfig& c : scenario.cameras) bus->Add(c);
    return bus;
}

// Saves the bus as it is now. Complete images and the flash of each Quorran camera go to binary
// files beside `path`, and the scenario itself is written last. Fault lists are not written.
bool SaveScenarioFile(Bus& bus, const std::string& path, std::string* error) {
    try {
        // Holds the bus mutex for the whole save, so no camera's configuration or flash changes
        // between the files.
        std::lock_guard lock(bus.Mutex());
        const fs::path target = FromUtf8(path);
        // The images named as complete, once each, in files beside the scenario.
        json complete = json::array();
        // Compared by buffer address: cameras that share one complete image write it only once.
        std::vector<const std::vector<std::uint8_t>*> saved;
        for (Camera* cam : bus.All()) {
            for (const auto& image : cam->Config().completeImages) {
                if (!image || std::find(saved.begin(), saved.end(), image.get()) != saved.end()) continue;
                // Numbered by how many images are already saved: scene.json gives
                // scene.complete0.bin, scene.complete1.bin and so on, named relative to the
                // scenario directory.
                const std::string name = ToUtf8(target.stem()) + ".complete" + std::to_string(saved.size()) + ".bin";
                std::ofstream out(target.parent_path() / FromUtf8(name), std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(image->data()), static_cast<std::streamsize>(image->size()));
                out.close();
                if (!out) throw ScenarioError("cannot write " + ToUtf8(target.parent_path() / FromUtf8(name)));
                saved.push_back(image.get());
                complete.push_back(name);
            }
        }
        json cams = json::array();
        for (Camera* cam : bus.All()) {
            const CameraConfig& c = cam->Config();
            json j;
            // Any kind other than Quorran and Webcam is written as virtual.
            j["kind"] = c.kind == CameraKind::Quorran ? "quorran" : c.kind == CameraKind::Webcam ? "webcam" : "virtual";
            j["hub"] = c.hub;
            j["port"] = c.port;
            j["interface"] = c.interfaceNumber;
            j["friendly_name"] = c.friendlyName;
            j["device_class"] = c.deviceClass;
            j["custom_camera_prop"] = c.customCameraProp;
            if (c.serial) j["serial"] = *c.serial;
            j["identity"] = {{"vid", Hex(c.fixedIdentity.vid, 4)}, {"pid", Hex(c.fixedIdentity.pid, 4)},
                             {"rev", Hex(c.fixedIdentity.rev, 4)}};
            j["rom_identity"] = {{"vid", Hex(c.romIdentity.vid, 4)}, {"pid", Hex(c.romIdentity.pid, 4)},
                                 {"rev", Hex(c.romIdentity.rev, 4)}};
            // Stored in microseconds but written in whole milliseconds, so 1500 µs is saved as 1
            // ms.
            j["reenumerate_delay_ms"] = c.reenumerateDelayUs / 1000;
            json chip;
            chip["letter"] = std::string(1, c.chip.letter);
            // Optional chip settings are written only when set, so reloading keeps the defaults
            // for the rest.
            if (c.chip.idByte) chip["id"] = Hex(*c.chip.idByte, 2);
            json regs = json::object();
            for (const auto& [a, v] : c.chip.registers) regs[Hex(a, 4)] = Hex(v, 2);
            chip["registers"] = regs;
            if (c.chip.csActive) chip["cs_active"] = *c.chip.csActive;
            if (c.chip.writeProtectBit) chip["wp_bit"] = Hex(*c.chip.writeProtectBit, 2);
            if (c.chip.ispRequired) chip["isp_required"] = *c.chip.ispRequired;
            if (c.chip.signatureOffset) chip["signature_offset"] = Hex(*c.chip.signatureOffset, 4);
            if (c.chip.signature) chip["signature"] = {Hex((*c.chip.signature)[0], 2), Hex((*c.chip.signature)[1], 2)};
            chip["wp_markers"] = c.chip.firmwareWpMarkers;
            if (c.chip.dfu) chip["dfu"] = *c.chip.dfu;
            if (c.chip.secureHashBytesPerMs) chip["secure_hash_bytes_per_ms"] = *c.chip.secureHashBytesPerMs;
            j["chip"] = chip;
            // Only a Quorran camera has flash to save, written as stem.camID.flash with the
            // camera's current contents.
            if (c.kind == CameraKind::Quorran) {
                const std::string name =
                    ToUtf8(target.stem()) + ".cam" + std::to_string(cam->Id()) + ".flash";
                const fs::path flashPath = target.parent_path() / FromUtf8(name);
                const std::vector<std::uint8_t> bytes = cam->FlashBytes();
                std::ofstream out(flashPath, std::ios::binary | std::ios::trunc);
                out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
                out.close();
                if (!out) throw ScenarioError("cannot write " + ToUtf8(flashPath));
                // The flash is saved as an image file, so any generator or layout it was built
                // from is not recorded.
                j["flash"] = {{"part", c.flashPart}, {"image", name}};
                // The protection bits are non-volatile: they stay as the run left them.
                j["flash"]["status"] = Hex(cam->FlashProtection(), 2);
                json timing = json::object();
                // Only the timing overrides that are set are written, under the same names
                // ParseCamera reads.
                for (const auto& [key, field] : kTimingNames)
                    if (c.flashTiming.*field) timing[key] = *(c.flashTiming.*field);
                if (!timing.empty()) j["flash"]["timing_us"] = timing;
                if (c.customFlash) {
                    const CustomFlashPart& cf = *c.customFlash;
                    json cu = {{"name", cf.name}, {"size", Hex(cf.size, 6)}};
                    auto put = [&](const char* key, const std::optional<std::array<std::uint8_t, 3>>& v) {
                        if (v) cu[key] = {Hex((*v)[0], 2), Hex((*v)[1], 2), Hex((*v)[2], 2)};
                    };
                    put("id9F", cf.id9F);
                    put("id90", cf.id90);
                    put("idAB", cf.idAB);
                    // The family is written under its table name; a family missing from the table
                    // writes no family key.
                    for (const auto& [text, family] : kFamilyNames)
                        if (family == cf.family) cu["family"] = text;
                    j["flash"]["custom"] = cu;
                }
            }
            // Each node is written by looking up its kind in kNodeNames; an empty list writes no
            // nodes key.
            if (!c.nodes.empty()) {
                json nodes = json::array();
                for (const NodeConfig& n : c.nodes)
                    for (const auto& [text, kindOf] : kNodeNames)
                        if (kindOf == n.kind) nodes.push_back(text);
                j["nodes"] = nodes;
            }
            if (!c.selectorSizes.empty()) {
                json sizes = json::object();
                // Selector keys are written as decimal strings, which Number reads back as
                // decimal.
                for (const auto& [sel, size] : c.selectorSizes) sizes[std::to_string(sel)] = size;
                j["selector_sizes"] = sizes;
            }
            cams.push_back(j);
        }
        // Opened in text mode, unlike the binary files above.
        std::ofstream out(target, std::ios::trunc);
        json root{{"cameras", cams}};
        // Written only when some camera holds a complete image; on reload every camera gets all of
        // them.
        if (!complete.empty()) root["complete_images"] = complete;
        out << root.dump(2) << "\n";
        out.close();
        if (!out) throw ScenarioError("cannot write " + path);
        return true;
    } catch (const std::exception& e) {
        if (error) *error = e.what();
        return false;
    }
}

}  // namespace sim
