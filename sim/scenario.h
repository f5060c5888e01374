// Scenarios: a bus described in JSON, the built-in default, and saving a
// bus's flash state so that the next run sees the same cameras.
//
// JSON form (every key optional unless noted; numbers may be JSON numbers or
// "0x.." strings):
// {
//   "complete_images": ["own_firmware.bin", ...],   // relative to the scenario file; see below
//   "cameras": [
//     { "kind": "quorran" | "webcam" | "virtual",
//       "hub": 1, "port": 1, "interface": 0,
//       "friendly_name": "KLM-TR4410C", "device_class": "image" | "camera",
//       "custom_camera_prop": false, "serial": "1a2b",
//       "identity": {"vid": "0x046D", "pid": "0x0825", "rev": "0x0010"},   // webcam / virtual
//       "rom_identity": {"vid": "0x2588", "pid": "0x0058", "rev": "0x0001"},
//       "reenumerate_delay_ms": 1000,
//       "chip": { "letter": "k", "id": "0xC3", "registers": {"0x2051": "0x02"},
//                 "cs_active": 0, "wp_bit": "0x04", "isp_required": true,
//                 "signature_offset": 0, "signature": ["0xA5","0x58"], "wp_markers": false,
//                 "dfu": true,
//                 "secure_hash_bytes_per_ms": 2000 },                   // 'q': see below
//       "flash": { "part": "W25X10CL",
//                  "status": "0x9C",        // protection bits 0x1C and lock 0x80; default: the part's factory state
//                  "timing_us": {"page_program": 700, "byte_program": 20, "sector_erase": 45000,
//                                "block_erase": 400000, "chip_erase_per_64k": 250000, "status_write": 10000},
//                  "cut_seed": 24301,       // what a power cut (or a chip restart) leaves of a running
//                                           // program, erase or status write (each byte old, new or
//                                           // part-done; sim/flash.h)
//                  "image": "relative/or/absolute.bin"       // file content from offset 0
//                  | "generator": "old" | "new" | "erased" | "boot_loader_family"
//                    "size": "0xC000",                      // old / new: image length (default 102,851)
//                  | "q_normal" | "q_secure" | "q_ext" | "q_ext_secure",   // a 'q' camera's layout,
//                    "version": 2, "release": "0x0428", "ext_version": 1,   // its code and ext area
//                    "prefix_attribute": "none" | "valid" | "wrong_digest",  // q_normal: see below
//                  "boot_loader_family": {                   // chip letter "l"
//                      "size": "0x8000", "release": "0x0428",
//                      "boot_loader": {"version": ["0x2017", "0x0816"], "release": "0xBEF8"}
//                                     | false,               // none: the chip starts its ROM
//                      "firmware": true },                   // false: the boot loader's update mode
//                  | "layout_056": {"first": "old" | "new" | "erased", "first_mark": "CY" | "DZ",
//                                  "first_size": "0x6800", "active_entry": 1, "code_address": "0x8000",
//                                  "entry_flag": 1, "second": "old" | "new" | "erased",
//                                  "second_size": "0x18000",
//                                  "digest": "valid" | "wrong" | "erased"},   // an 'n' camera's areas (sim/layout_056.h)
//                  "custom": {"name": "X25Q", "size": "0x40000", "id9F": ["0xEF","0x40","0x16"],
//                             "id90": [...], "idAB": [...],         // a part outside the catalogue
//                             "family": "standard" | "byte_aai" | "sector_d7" | "no_chip_erase" | "page32"} },
//       "nodes": ["camera_terminal", "processing_unit", "main", "main2", "uart", "i2c", "other"],
//       "selector_sizes": {"15": 4096},
//       "faults": [
//         {"type": "fail_request", "request": 12, "count": 1,
//          "answer": "stall" | "not_ready" | "wrong_state" | "out_of_range" | "invalid_request"
//                    | "timeout" | "short" | "gone" | "no_control" | "wrong_length" | "not_offered"},
//         {"type": "unplug_at_request", "request": 40, "replug_after_ms": 500},
//         {"type": "unplug_at_time", "time_ms": 2000, "replug_after_ms": 500},
//         {"type": "lose_answer_at_request", "request": 40, "replug_after_ms": 500},
//         {"type": "not_ready_probes", "count": 3},
//         {"type": "stuck_busy", "target": "flash" | "spi" | "spi2" | "handshake"},
//         {"type": "bit_flip", "address": "0x1000", "mask": "0x01", "on": "program" | "read", "count": -1},
//         {"type": "write_protect_pin"},
//         {"type": "control_size", "selector": 15, "size": 3},
//         {"type": "corrupt_block", "count": 1, "mask": "0x01"},   // first block of the next download-service runs
//         {"type": "device_checksum", "mask": "0x01"},
//         {"type": "carried_out_at_request", "request": 40, "answer": "timeout"},   // done, the host sees the error
//         {"type": "garbled_answer", "request": 40, "data": "stale" | "garbage", "seed": 1},   // ok, wrong data
//         {"type": "cut_in_data_stage", "request": 40, "replug_after_ms": 500},   // power goes before the device acts
//         {"type": "bind_delay", "delay_ms": 100, "count": 1},          // a new identity is bound late
//         {"type": "double_enumeration", "delay_ms": 50, "count": 1},   // enumerates, drops off, enumerates
//         {"type": "descriptor_read_fails", "delay_ms": 100} ] } ] }   // the first descriptor read fails
//
// What each fault does to the device is described with sim::Fault
// (sim/camera.h).
//
// Every camera is as strict as the device, whatever the scenario says:
// - after every boot the firmware knows no flash command until the host
//   loads the table (selectors 7, 8, 16); the identification (slot 13), the
//   dump controls and the code reads (26/27) need none, and the boot-loader
//   family's ROM and boot loader carry their part's commands;
// - its flash controls (10, 13, 15, 22, 23, 24, 27 and their size queries)
//   answer "not_ready" for 150 ms after programming mode is turned on (chips
//   that need it) or the boot-loader family's download service starts, and
//   while a sector erase (at most 50 ms) or the service's chip erase (at most
//   200 ms) runs on after its request;
// - the flash keeps its write-enable latch until the operation completes, a
//   cut program or erase leaves bytes old, new or part-done (an erase all
//   over its sector, not in address order) and a cut status write leaves
//   protection bits old or new (repeatably: "cut_seed"), and the SST25VF
//   parts set BP0 and BP1 at every power-up (plugging in, a replug, power
//   back after a cut);
// - every chip restart (a restart register sequence, 0x20D8 / 0x20DA writes,
//   leaving the update service) is a power cycle of the flash: what it runs
//   is cut as by a power cut, the write-enable latch goes, the SST25VF parts
//   protect themselves again, and the firmware forgets the command table;
// - the 'j' update service answers a block at once and programs it page by
//   page over the next 6 ms (not ready meanwhile): an "unplug_at_time" in
//   that window leaves the block partly written; after the host reads the
//   checksum it is not ready for 600 ms ('j') or 250 ms ('l') while it checks
//   its flash against it;
// - 'n': a write of register 0x6000 while the device still makes a digest is
//   answered "not_ready" and changes nothing; 0x6000 = 1 is refused ("stall")
//   when the entry the chip booted with may not be written (flag byte other
//   than 1 or 0xFF, "entry_flag"); a digest standing in the entry that is
//   not active starts nothing;
// - 'q': the boot ROM keeps no start mode written to 0x20D8 (0xA5 still
//   restarts), and the running firmware's SPI engine at 0x2C24 passes flash
//   reads in any mode but writes (write enable, status write, program,
//   erase) only in 0x5A or 0x78; the running firmware takes a start mode
//   0x5A over 250 ms after it is written and 0x78 after 800 ms, answering
//   every request but a register read "not_ready" until then (a restart or
//   power cut before that keeps the old mode).
//
// "complete_images" names image files (at most 64, each at most 64 MiB) that
// every camera of the scenario counts as complete firmware. The simulated
// boot code runs the code behind an intact mark only when it is complete:
// a generated test image (its check value holds, firmware_image/boot_check.h),
// or code that holds one of these files byte for byte from its code start
// (bytes a host writes itself, such as the boot marks and the stamped flash
// class, excepted). Code that is neither hangs the chip: the camera is dead.
// On a boot-loader family camera ("l") a file is a whole image: its first
// 0x2000 bytes make the boot loader complete, the rest (tag excepted) the
// firmware behind it.
//
// A 'q' camera (sim/service_secure.cpp): "prefix_attribute" gives its
// normal-layout code the prefix attribute the host appends (word 0x124,
// "PREFIX", the SHA-256 of the code's hashed length), or one whose digest is
// wrong: the boot code then starts its ROM. "secure_hash_bytes_per_ms" is the
// rate at which the firmware hashes a slot once register 0x6000 is written 0;
// 0x6000 reads busy and every other command is answered "not ready" until it
// is done, and only then is the slot recorded. The start mode register 0x20D8
// decides which flash writes the running firmware takes (0x5A all, 0x78
// sector 0 and the slots, anything else none); "registers": {"0x20D8": ...}
// sets the mode it powers up in.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus.h"

namespace sim {

struct Scenario {
    std::vector<CameraConfig> cameras;
};

// The built-in default: one KLM-TR4410C at hub 1 port 1, chip recognised as
// 'k', a W25X10CL flash holding the old firmware (revision 0x0428).
Scenario DefaultScenario();
CameraConfig DefaultCamera();

// Parses a scenario; false with a message in *error on malformed input.
// Relative image paths are taken from baseDir.
bool ParseScenario(const std::string& json, const std::string& baseDir, Scenario* out, std::string* error);
bool LoadScenarioFile(const std::string& path, Scenario* out, std::string* error);

// Builds a bus from a scenario (time source: VirtualTime until replaced).
std::unique_ptr<Bus> MakeBus(const Scenario& scenario);

// Writes the bus as a scenario file at `path`, with each camera's current
// flash content in a file beside it ("<stem>.camN.flash"), so that loading it
// gives cameras with the same flash, registers, identity and topology.
// Faults are not saved.
bool SaveScenarioFile(Bus& bus, const std::string& path, std::string* error);

}  // namespace sim
