// Why a library operation refused or failed, as a value a front end can act
// on. The log says it in words for a reader of the log; a caller that must
// tell its user what happened opens a ReasonScope around the call and reads
// the first reason the library gave there. Result codes alone do not tell:
// E_FAIL, E_UNEXPECTED and E_NOINTERFACE each end several different refusals.
#pragma once

#include <cstdint>

#include "platform/hresult.h"

namespace diag {

enum class Reason : std::uint8_t {
    None,
    WriteProtected,        // the firmware reports its flash write-protected; nothing written
    ImageLargerThanFlash,  // the image does not fit the camera's flash; nothing written
    ImageEmpty,            // the image holds no firmware bytes; nothing written
    UnknownImageType,      // the image's layout is none the camera's chip takes; nothing written
    SecureMismatch,        // a plain image for a secure camera, or the other way; nothing written
    NoFlashDescription,    // a custom flash part without its description file; nothing written
    ReadBackDiffers,       // written, but the flash did not keep what was written
};

// Collects the first reason noted on this thread while it lives. Scopes nest:
// the innermost one collects.
class ReasonScope {
public:
    ReasonScope();
    ~ReasonScope();
    ReasonScope(const ReasonScope&) = delete;
    ReasonScope& operator=(const ReasonScope&) = delete;

    Reason First() const { return first_; }

private:
    friend void NoteReason(Reason reason);
    ReasonScope* outer_;
    Reason first_ = Reason::None;
};

// Notes a reason for the innermost scope of this thread (nothing without
// one); the first reason noted wins. Returns code, so that a refusal reads
// `return diag::NoteReason(Reason::X, code);`.
HRESULT NoteReason(Reason reason, HRESULT code);
void NoteReason(Reason reason);

}  // namespace diag
