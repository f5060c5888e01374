#include "camlib/diag/reason.h"

namespace diag {
namespace {

// The library runs one operation at a time on a thread; its reasons belong
// to the caller that opened the scope on that thread.
thread_local ReasonScope* tCurrent = nullptr;

}  // namespace

ReasonScope::ReasonScope() : outer_(tCurrent) { tCurrent = this; }

ReasonScope::~ReasonScope() { tCurrent = outer_; }

void NoteReason(Reason reason) {
    if (tCurrent != nullptr && tCurrent->first_ == Reason::None) tCurrent->first_ = reason;
}

HRESULT NoteReason(Reason reason, HRESULT code) {
    NoteReason(reason);
    return code;
}

}  // namespace diag
