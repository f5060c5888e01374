// Custom flash description files: encrypted INI texts in the "extension"
// folder beside the program that describe a flash part the catalogue lacks
// (identification to match, name, size, command bytes).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camlib/xu/flash_descriptor.h"
#include "platform/hresult.h"

// Hexadecimal text as the description files write it: more than 20 characters
// gives 0x10000; '0'-'9', 'A'-'F', 'a'-'f' are digits and a blank counts as the
// digit 0; any other character makes the whole value 0x10001. Digits beyond
// the 16th shift the leading ones out (callers keep 8 or 32 bits).
[[nodiscard]] std::uint64_t ParseHex(std::string_view text);

// Read-only view of an INI text with the lookup rules of the private-profile
// reader: section and key names compare without regard to case, the first
// section of a name and the first key in it count, blanks around names and
// values are dropped, a value quoted at both ends loses its quotes, lines
// starting with ';' are comments. The text ends at its first NUL (decrypted
// files carry zero padding).
class IniText {
public:
    explicit IniText(std::string_view text);

    // The value, or nothing when the section or the key is missing.
    [[nodiscard]] std::optional<std::string_view> Find(std::string_view section, std::string_view key) const;
    // The value cut to maxChars characters, or `fallback` when missing.
    [[nodiscard]] std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                                        std::size_t maxChars) const;
    // The decimal number at the start of the value (optional sign; 0 when none;
    // saturated to the int range), or `fallback` when missing.
    [[nodiscard]] int GetInt(std::string_view section, std::string_view key, int fallback) const;

private:
    struct Entry {
        std::string_view section;
        std::string_view key;
        std::string_view value;
    };
    std::vector<Entry> entries_;
};

// Reads a decrypted description text into `descriptor`: the name always; the
// identification, commands, status register count and size only when
// CUSTOM_FLASH is 1, otherwise the identification becomes the unknown marker
// and the other fields keep what they held. Any byte sequence is accepted
// (this is the fuzz entry point of the description-file format).
void ParseExtensionFlashIni(std::string_view text, FlashDescriptor* descriptor);

// Description files and their decrypted copies are small INI texts; anything
// larger is not one and is not read.
inline constexpr std::size_t kMaxDescriptionFileSize = 1u << 20;

// Deciphers `source` (AES-192-CBC, zero IV, product key; zero-padded to whole
// blocks) into `destination`, padding included. The destination is created
// owner-only and never opened through a link. 1 when a file cannot be opened
// (or the source is not a regular file of at most kMaxDescriptionFileSize);
// the cipher's code if it cannot run.
[[nodiscard]] HRESULT DecryptFileTo(const std::string& source, const std::string& destination);

// Appends folder/name for every regular file of `folder` whose name does not
// start with '.', in name order; nothing when the folder cannot be read.
void ListFolderFiles(const std::string& folder, std::vector<ExtensionFileEntry>* list);

// Codes of the description lookup.
inline constexpr HRESULT kNoDescriptionList = 110;
inline constexpr HRESULT kFlashTypeRefused = 87;

// Decrypts the "extension" folder's files whose extension holds "dat" into
// the private temporary directory and appends the copies to list. Never fails.
HRESULT GetListAndDecrypt(std::vector<ExtensionFileEntry>* list);
// Reads one decrypted description into `descriptor`.
[[nodiscard]] HRESULT ReadExtensionFlashIni(const std::string& path, FlashDescriptor* descriptor);
// 0 when a listed description has this identification (first wins),
// E_NOINTERFACE when none, E_NOTIMPL for an empty list, kNoDescriptionList
// without one.
[[nodiscard]] HRESULT ExtensionFlashCommandExplore(std::uint8_t manufacturerId, std::uint8_t instructionId,
                                                   std::uint8_t deviceId, FlashDescriptor* descriptor,
                                                   const std::vector<ExtensionFileEntry>* list);

// UTF-16 copy of a narrow (UTF-8) text; invalid sequences become U+FFFD.
[[nodiscard]] std::u16string WidenFlashText(std::string_view text);
