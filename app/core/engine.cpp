#include "app/core/engine.h"

namespace app {

SearchResult Engine::Search() {
    if (updater_.WorkerInFlight()) {
        SearchResult refused;
        refused.searched = false;
        return refused;
    }
    const SearchOutcome outcome = updater_.Search();
    SearchResult r = LastSearch();
    r.outcome = outcome;
    return r;
}

SearchResult Engine::LastSearch() const {
    const UpdateState& state = updater_.State();
    SearchResult r;
    r.outcome = updater_.LastSearchOutcome().value_or(SearchOutcome::NoCamera1012);
    r.cameras = state.infos;
    r.chosen = state.selected;
    r.flashTypeResult = state.flashTypeResult;
    r.flashType = state.flashType;
    return r;
}

FlashRead Engine::FlashOf(std::int32_t index, std::optional<std::uint8_t> knownType) {
    FlashRead r;
    diag::ReasonScope reasons;
    std::uint8_t type = 1;
    HRESULT hr = S_OK;
    if (updater_.WorkerInFlight())
        hr = E_INVALID_STATE;
    else if (index < 0 || index >= library_.HandleCount())
        hr = E_INVALIDARG;
    else if (knownType)
        type = *knownType;
    else
        hr = library_.GetFlashType(index, &type);
    r.flashType = type;
    std::uint32_t size = 0;
    if (hr == 0) hr = library_.GetFlashSize(index, type, &size);
    if (hr == 0 && (size == 0 || size > kLargestFlash)) hr = E_UNEXPECTED;
    if (hr == 0) r.flashSize = size;
    r.result = hr;
    r.reason = reasons.For(hr);
    return r;
}

FlashRead Engine::ReadFlash(std::int32_t index, FlashRange range, std::optional<std::uint8_t> knownType) {
    FlashRead r = FlashOf(index, knownType);
    if (!r.Ok()) return r;
    r.start = range.start;
    if (range.start >= r.flashSize) {
        r.result = E_INVALIDARG;
        return r;
    }
    const std::uint64_t length = range.length ? range.length : r.flashSize - range.start;
    if (range.start + length > r.flashSize) {
        r.result = E_INVALIDARG;
        return r;
    }
    const auto end = static_cast<std::uint32_t>(range.start + length);
    diag::ReasonScope reasons;
    HRESULT hr = library_.ReadFlash(index, r.flashType, range.start, end, &r.data);
    if (hr == 0 && r.data.size() != length) hr = E_UNEXPECTED;
    if (hr != 0) r.data.clear();
    r.result = hr;
    r.reason = reasons.For(hr);
    return r;
}

FlashVerify Engine::Verify(std::int32_t index, std::span<const std::uint8_t> image,
                           std::optional<std::uint8_t> knownType) {
    FlashVerify v;
    if (updater_.WorkerInFlight()) {
        v.read.result = E_INVALID_STATE;
        return v;
    }
    const auto& cameras = updater_.State().infos;
    if (index < 0 || static_cast<std::size_t>(index) >= cameras.size()) {
        v.read.result = E_INVALIDARG;
        return v;
    }
    v.camera = cameras[static_cast<std::size_t>(index)];
    v.read = ReadFlash(index, {}, knownType);
    if (v.read.Ok()) v.report = VerifyWritten(image, v.camera.chipType, v.read.flashType, v.read.data);
    return v;
}

UpdateResult Engine::Update() {
    // Refused before anything was written: whatever the last update came to,
    // this one wrote nothing, and the running search is not waited for.
    if (!updater_.Update()) return {};
    updater_.WaitForDownload();
    return FinishUpdate();
}

UpdateResult Engine::FinishUpdate() {
    if (const auto download = updater_.LastUpdate().download; download && *download != 0) updater_.StopWatching();
    updater_.JoinWorkers();
    return updater_.LastUpdate();
}

}  // namespace app
