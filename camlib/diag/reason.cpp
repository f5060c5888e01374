#include "camlib/diag/reason.h"

namespace diag {
namespace {

// The library runs one operation at a time on a thread; its reasons belong
// to the caller that opened the scope on that thread.
thread_local ReasonScope* tCurrent = nullptr;

}  // namespace

ReasonScope::ReasonScope() : outer_(tCurrent) { tCurrent = this; }

ReasonScope::~ReasonScope() { tCurrent = outer_; }

void Note(Reason reason, bool withCode, HRESULT code) {
    ReasonScope* scope = tCurrent;
    if (scope == nullptr || reason == Reason::None || scope->count_ == ReasonScope::kKept) return;
    scope->noted_[scope->count_++] = {reason, withCode, code};
}

Reason ReasonScope::For(HRESULT result) const {
    for (unsigned i = 0; i < count_; ++i) {
        if (!noted_[i].withCode || noted_[i].code == result) return noted_[i].reason;
    }
    return Reason::None;
}

void NoteReason(Reason reason) { Note(reason, false, S_OK); }

HRESULT NoteReason(Reason reason, HRESULT code) {
    Note(reason, true, code);
    return code;
}

}  // namespace diag
