/*
 * Carries every extension-unit request of the library to the capture filter and finds the nodes
 * those requests address. Request is the one path to the device: it refuses when the run was
 * cancelled or no control is held, stamps the selector, flags and chosen node into the reused
 * request, and counts device-gone answers in a process-wide counter that NoteCameraOpened clears.
 * The node searches walk the topology's vendor-specific nodes, select each in turn and probe it,
 * retrying not-ready answers. VerifyDevice chains such searches over the main unit's selectors.
 */
#include "camlib/xu/ext_unit.h"

#include <atomic>
#include <string>

#include "camlib/diag/log.h"

namespace xu {

// Zero and anything above the limit are refused; with the default limit of 65,536, a reported
// 70,000 is logged and answered E_BAD_TRANSFER_SIZE.
HRESULT CheckTransferSize(std::uint8_t selector, std::uint32_t size, std::uint32_t limit) {
    if (size == 0 || size > limit) {
        KLOG_ERR("XU 0x%02X transfer size %u out of range (1..%u)\r\n", selector, size, limit);
        return E_BAD_TRANSFER_SIZE;
    }
    return S_OK;
}

// Only the two exact chunk sizes pass; 2,048, though inside the general range, is refused.
HRESULT CheckFlashChunkSize(std::uint32_t size) {
    if (size == kFlashChunkSmall || size == kFlashChunkSector) return S_OK;
    KLOG_ERR("XU 0x%02X transfer size %u out of range: chunk of %u bytes refused (the device must report %u or "
             "%u), nothing written\r\n",
             SEL_FLASH_DATA, size, size, kFlashChunkSmall, kFlashChunkSector);
    return E_BAD_TRANSFER_SIZE;
}

}  // namespace xu

namespace {

// The number of nodes of the filter's topology.
HRESULT NodeCount(platform::KsTopologyInfo* topology, std::uint32_t* count) {
    if (!topology) return KLOG_MISSING_PARAMETER();
    const HRESULT hr = topology->get_NumNodes(count);
    if (hr != S_OK) KLOG_DBG("pIksTopologyInfo->get_NumNodes fail\n");
    return hr;
}

// Asks node `index` again while it answers not ready, at most
// xu::kNotReadyRetryLimit times, pausing after each retry (and before it when
// pauseBefore). The last answer, or E_CANCELLED when a pause was cancelled.
template <typename Ask>
HRESULT RetryWhileNotReady(std::uint32_t index, bool pauseBefore, Ask ask) {
    HRESULT hr = ask();
    // `retries` counts the asks after the first, so with a limit of 100 the node is asked 101
    // times in all. With pauseBefore each retry costs 40 ms (about 4 s in all); without it, 20 ms
    // (about 2 s).
    for (unsigned retries = 0; hr == E_DEVICE_NOT_READY; ++retries) {
        if (retries == xu::kNotReadyRetryLimit) {
            KLOG_ERR("XU node %u still not ready after %u retries\r\n", index, retries);
            return hr;
        }
        // A cancelled pause is answered E_CANCELLED, whatever the node last said.
        if (pauseBefore && platform::Sleep(xu::kNotReadyPauseMs) != S_OK) return E_CANCELLED;
        hr = ask();
        if (platform::Sleep(xu::kNotReadyPauseMs) != S_OK) return E_CANCELLED;
    }
    return hr;
}

// Relaxed order is enough because only the count is read, never data published with it.
std::atomic<std::uint64_t> g_deviceGoneAnswers{0};

}  // namespace

// ---------------------------------------------------------------------------

ExtUnitChannel::ExtUnitChannel() { (void)platform::CoInitialize(); }

ExtUnitChannel::~ExtUnitChannel() {
    control.reset();
    platform::CoUninitialize();
}

HRESULT ExtUnitChannel::Request(std::uint8_t selector, std::uint32_t flags, void* data, std::uint32_t length,
                                std::uint32_t* returned) {
    // A stalled download is stopped by cancelling its token: every request
    // fails fast instead of reaching the device.
    if (platform::CancellationRequested()) return E_CANCELLED;
    if (!control) return E_POINTER;
    request.id = selector;
    request.flags = flags;
    request.nodeId = nodeId;
    request.reserved = 0;
    const HRESULT hr = control->KsProperty(request, data, length, returned);
    // Counted here because every Get, Set and size query passes through this method. Callers can
    // then tell a camera that was cut off through DeviceGoneAnswers.
    if (hr == E_DEVICE_NOT_FUNCTIONING) g_deviceGoneAnswers.fetch_add(1, std::memory_order_relaxed);
    return hr;
}

std::uint64_t xu::DeviceGoneAnswers() { return g_deviceGoneAnswers.load(std::memory_order_relaxed); }

void xu::NoteCameraOpened() { g_deviceGoneAnswers.store(0, std::memory_order_relaxed); }

HRESULT ExtUnitChannel::Get(std::uint8_t selector, std::uint32_t length, void* buffer) {
    std::uint32_t returned = 0;
    return Request(selector, xu::kFlagsGet, buffer, length, &returned);
}

HRESULT ExtUnitChannel::Set(std::uint8_t selector, std::uint32_t length, const void* buffer) {
    std::uint32_t returned = 0;
    // The platform interface takes one buffer pointer for both directions; a set only reads it.
    return Request(selector, xu::kFlagsSet, const_cast<void*>(buffer), length, &returned);
}

HRESULT ExtUnitChannel::GetSize(std::uint8_t selector, std::uint32_t* size) {
    if (!size) return E_POINTER;
    std::uint32_t returned = 0;
    const HRESULT hr = Request(selector, xu::kFlagsGet, nullptr, 0, &returned);
    // Only the more-data answer stores a count; any other answer, S_OK included, leaves *size as
    // it was.
    if (hr != E_MORE_DATA) return hr;
    *size = returned;
    return S_OK;
}

void ExtUnitChannel::SelectNode(std::uint32_t index) {
    // Request refreshes only the node id, so the property set chosen before the search reaches the
    // request only here.
    request.set = propertySet;
    nodeId = index;
    request.nodeId = index;
}

HRESULT ExtUnitChannel::FindNode(platform::KsTopologyInfo* topology) {
    std::uint32_t count = 0;
    HRESULT hr = NodeCount(topology, &count);
    if (hr != S_OK) return hr;
    for (std::uint32_t index = 0; index < count; ++index) {
        platform::Guid type;
        // A node whose type cannot be read is skipped, like any node that is not vendor-specific.
        if (topology->get_NodeType(index, &type) != S_OK || type != platform::KSNODETYPE_DEV_SPECIFIC) continue;
        SelectNode(index);
        std::uint32_t returned = 0;
        hr = RetryWhileNotReady(index, true, [&] { return Request(0, xu::kFlagsGet, nullptr, 0, &returned); });
        if (hr == E_CANCELLED || hr == E_DEVICE_NOT_READY) return hr;
        // Any other answer moves on to the next node. A not-ready answer that outlasted its
        // retries, or a cancel, ends the search at once.
        if (hr == E_MORE_DATA || hr == S_OK) return S_OK;
    }
    // Without a control, every later request on this channel fails with E_POINTER.
    control.reset();
    return xu::kNoMatchingNode;
}

// ---------------------------------------------------------------------------

ExtUnitDevice::ExtUnitDevice() { (void)platform::CoInitialize(); }

ExtUnitDevice::~ExtUnitDevice() {
    control.reset();
    platform::CoUninitialize();
}

HRESULT ExtUnitDevice::FindNodeWithSize(platform::KsTopologyInfo* topology, std::uint8_t selector,
                                        std::uint32_t expectedSize) {
    std::uint32_t count = 0;
    HRESULT hr = NodeCount(topology, &count);
    if (hr != S_OK) return hr;
    for (std::uint32_t index = 0; index < count; ++index) {
        std::string name;
        (void)topology->get_NodeName(index, &name);
        platform::Guid type;
        if (topology->get_NodeType(index, &type) != S_OK) {
            KLOG_DBG("pIksTopologyInfo->get_NodeType fail\n");
            continue;
        }
        if (type != platform::KSNODETYPE_DEV_SPECIFIC) continue;
        SelectNode(index);
        std::uint32_t size = 0;
        hr = RetryWhileNotReady(index, false, [&] { return GetSize(selector, &size); });
        if (hr == E_CANCELLED || hr == E_DEVICE_NOT_READY) return hr;
        // A node that answers with another size is passed over; probing selector 15 for 1,024
        // skips a node reporting 4,096.
        if (hr == S_OK && size == expectedSize) return S_OK;
    }
    return xu::kNoMatchingNode;
}

HRESULT ExtUnitDevice::VerifyXu(platform::KsTopologyInfo* topology, std::uint8_t selector,
                                std::uint32_t expectedSize) {
    propertySet = xu::kMainXuGuid;
    const HRESULT hr = FindNodeWithSize(topology, selector, expectedSize);
    // The alternate set is tried after any answer but a cancel, a lasting not-ready included, and
    // its answer is the result.
    if (hr == S_OK || hr == E_CANCELLED) return hr;
    propertySet = xu::kMainXuGuidAlt;
    return FindNodeWithSize(topology, selector, expectedSize);
}

HRESULT ExtUnitDevice::VerifyDevice(platform::KsTopologyInfo* topology) {
    if (!topology) return KLOG_MISSING_PARAMETER();
    // 3 (the construction value) becomes 2 and 0 becomes 1; any other value stays as it is.
    if (dt == 3) {
        KLOG_INF("Device is belong to UVC");
        dt = 2;
    } else if (dt == 0) {
        KLOG_INF("pExt->dt = QuorranAV");
        dt = 1;
    }
    const HRESULT a = VerifyXu(topology, xu::SEL_REG_ADDR, 2);
    if (a == E_CANCELLED) return a;
    if (a != S_OK) KLOG_WRN("0x%X != 2\n", 2u);
    const HRESULT b = VerifyXu(topology, xu::SEL_REG_DATA, 1);
    if (b == E_CANCELLED) return b;
    if (a != S_OK || b != S_OK) KLOG_WRN("0x%X != 1\n", 3u);
    HRESULT c = VerifyXu(topology, xu::SEL_DFU_ACCESS, 1024);
    if (c == E_CANCELLED) return c;
    if (c != S_OK) KLOG_WRN("0x%X != 1024\n", 10u);
    const HRESULT d = VerifyXu(topology, xu::SEL_FLASH_DATA, 1024);
    if (d == E_CANCELLED) return d;
    // Selectors 10 and 15 of 1,024 pass only together. Otherwise `c` is replaced by selector 15 of
    // 4,096, and failing that by selector 23 of 4,096.
    if (c != S_OK || d != S_OK) {
        KLOG_WRN("0x%X != 1024\n", 15u);
        c = VerifyXu(topology, xu::SEL_FLASH_DATA, 4096);
        if (c == E_CANCELLED) return c;
        if (c != S_OK) {
            KLOG_WRN("0x%X != 4096\n", 15u);
            c = VerifyXu(topology, xu::SEL_FLASH_ID_DUMP, 4096);
            if (c == E_CANCELLED) return c;
            if (c != S_OK) KLOG_WRN("0x%X != 4096\n", 23u);
        }
    } else {
        c = S_OK;
    }
    // The result is 0 only when all three answers are 0. For example, a = 1 (no matching node)
    // with b = c = 0 gives 1.
    return a | b | c;
}
