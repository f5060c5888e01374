/*
 * Heap-allocates the core class mapped to a chip family, for a caller that keeps a core beyond one
 * call; the core borrows the camera passed in.
 */
#include "camlib/cores/make_core.h"

namespace cores {

std::unique_ptr<MyCoreExtBase> MakeCore(chip::CoreId id, MyCoreExtBase& camera) {
    switch (id) {
        case chip::CoreId::C056: return std::make_unique<CoreOfT<chip::CoreId::C056>>(camera);
        case chip::CoreId::C057: return std::make_unique<CoreOfT<chip::CoreId::C057>>(camera);
        case chip::CoreId::C061: return std::make_unique<CoreOfT<chip::CoreId::C061>>(camera);
        case chip::CoreId::C033: return std::make_unique<CoreOfT<chip::CoreId::C033>>(camera);
        case chip::CoreId::C039: return std::make_unique<CoreOfT<chip::CoreId::C039>>(camera);
        case chip::CoreId::C032: return std::make_unique<CoreOfT<chip::CoreId::C032>>(camera);
        case chip::CoreId::C032F: return std::make_unique<CoreOfT<chip::CoreId::C032F>>(camera);
        case chip::CoreId::C062: return std::make_unique<CoreOfT<chip::CoreId::C062>>(camera);
        // C058 leaves the switch so the return below covers it and any value outside the listed
        // enumerators, so every path yields a core.
        case chip::CoreId::C058: break;
    }
    return std::make_unique<CoreOfT<chip::CoreId::C058>>(camera);
}

}  // namespace cores
