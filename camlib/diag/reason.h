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
    LengthNotAllowed,      // the camera driver refused a request length before anything was written
};

// Collects the reasons noted on this thread while it lives, each with the
// code it ended with. Scopes nest: the innermost one collects.
class ReasonScope {
public:
    ReasonScope();
    ~ReasonScope();
    ReasonScope(const ReasonScope&) = delete;
    ReasonScope& operator=(const ReasonScope&) = delete;

    // The first reason noted with the code the operation ended with (or with
    // no code): a reason noted on the way to another failure, by a step that
    // runs after the first failure, does not explain the result.
    Reason For(HRESULT result) const;

private:
    friend void Note(Reason reason, bool withCode, HRESULT code);
    struct Noted {
        Reason reason;
        bool withCode;
        HRESULT code;
    };
    static constexpr unsigned kKept = 8;
    ReasonScope* outer_;
    Noted noted_[kKept] = {};
    unsigned count_ = 0;
};

// Notes a reason for the innermost scope of this thread (nothing without
// one), with the code the refusal or failure returns. Returns code, so that a
// refusal reads `return diag::NoteReason(Reason::X, code);`. Without a code the
// reason explains whatever the operation ends with.
HRESULT NoteReason(Reason reason, HRESULT code);
void NoteReason(Reason reason);

}  // namespace diag
