// The chip core of a family, made for a camera and borrowing its state.
//
// A core is a typed view of its camera: it holds references into the
// camera's state and nothing of its own, so making one costs a few pointer
// copies. The camera makes the core of its chip's family for each call, on
// the caller's stack, rather than keeping one: a call can then never lose its
// core under it, whatever the call does to the camera's binding (even a
// progress callback that initialises the camera again), and a change of chip
// type needs nothing remade. What must outlive one call (each family's flash
// cache, the 062 mode preparation's hand-over) lives in the camera's state.
#pragma once

#include <memory>
#include <utility>

#include "camlib/chip/chip_families.h"
#include "camlib/cores/core_032.h"
#include "camlib/cores/core_032f.h"
#include "camlib/cores/core_033.h"
#include "camlib/cores/core_039.h"
#include "camlib/cores/core_056.h"
#include "camlib/cores/core_057.h"
#include "camlib/cores/core_058.h"
#include "camlib/cores/core_061.h"
#include "camlib/cores/core_062.h"
#include "camlib/xu/core_base.h"

namespace cores {

// The core class of each family.
template <chip::CoreId> struct CoreOf;
template <> struct CoreOf<chip::CoreId::C058> { using type = Core_058_Custom; };
template <> struct CoreOf<chip::CoreId::C056> { using type = Core_056_Custom; };
template <> struct CoreOf<chip::CoreId::C057> { using type = Core_057_Custom; };
template <> struct CoreOf<chip::CoreId::C061> { using type = Core_061_Custom; };
template <> struct CoreOf<chip::CoreId::C033> { using type = Core_033_Custom; };
template <> struct CoreOf<chip::CoreId::C039> { using type = Core_039_Custom; };
template <> struct CoreOf<chip::CoreId::C032> { using type = Core_032_Custom; };
template <> struct CoreOf<chip::CoreId::C032F> { using type = Core_032F_Custom; };
template <> struct CoreOf<chip::CoreId::C062> { using type = Core_062_Custom; };
template <chip::CoreId Id> using CoreOfT = typename CoreOf<Id>::type;

// Calls f(core) with the core of `id` made on this stack frame for `camera`
// (the camera's data, or any object borrowing its state); f's result.
template <typename F>
decltype(auto) WithCore(chip::CoreId id, MyCoreExtBase& camera, F&& f) {
    switch (id) {
        case chip::CoreId::C056: { CoreOfT<chip::CoreId::C056> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C057: { CoreOfT<chip::CoreId::C057> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C061: { CoreOfT<chip::CoreId::C061> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C033: { CoreOfT<chip::CoreId::C033> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C039: { CoreOfT<chip::CoreId::C039> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C032: { CoreOfT<chip::CoreId::C032> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C032F: { CoreOfT<chip::CoreId::C032F> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C062: { CoreOfT<chip::CoreId::C062> core(camera); return std::forward<F>(f)(core); }
        case chip::CoreId::C058: break;
    }
    CoreOfT<chip::CoreId::C058> core(camera);
    return std::forward<F>(f)(core);
}

// The core of `id` for `camera`, for a caller that keeps it beyond one call
// (it must not outlive the camera's data).
[[nodiscard]] std::unique_ptr<MyCoreExtBase> MakeCore(chip::CoreId id, MyCoreExtBase& camera);

}  // namespace cores
