// The ASIC's SPI master driven register by register (0x2020..0x2025), for
// chips whose firmware offers no flash window and for the cores' flash unlock.
// Every step is one register access; the first failure ends an operation
// unless a step says its result is ignored. After a failure the bus may stay
// with the host and chip select active: callers restart the chip.
#include <cstdint>

#include "camlib/diag/log.h"
#include "camlib/xu/ext_unit.h"
#include "camlib/xu/registers.h"

namespace {

// The levels of this camera's chip select (recognition sets them on its
// channel); without a channel every register write fails anyway.
std::uint8_t CsActive(const CamSession& session) { return session.pExt ? session.pExt->spiCsActive : 0; }
std::uint8_t CsIdle(const CamSession& session) { return static_cast<std::uint8_t>(2 - CsActive(session)); }

}  // namespace

#define KLM_TRY(expr)                          \
    do {                                       \
        const HRESULT klmHr_ = (expr);         \
        if (klmHr_ != S_OK) return klmHr_;     \
    } while (false)

HRESULT MyCoreExtBase::SpiWaitIdle() {
    // A failed read counts as busy: the poll never continues on a value it did not read.
    HRESULT hr = S_OK;
    for (unsigned read = 0; read < xu::kSpiIdleReads; ++read) {
        std::uint8_t busy = 0xFF;
        hr = ReadASICRegister(xu::REG_SPI_BUSY, &busy);
        if (hr == S_OK && busy == 0) return S_OK;
        if (hr == E_CANCELLED || hr == E_POINTER) return hr;
    }
    // Still busy after the last read is not an error; a failed last read is.
    return hr;
}

HRESULT MyCoreExtBase::SpiWriteEnable() {
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsActive(session)));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_WREN));
    (void)SpiWaitIdle();
    return WriteASICRegister(xu::REG_SPI_CS, CsIdle(session));
}

HRESULT MyCoreExtBase::SpiEnableWriteStatus() {
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsActive(session)));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_EWSR));
    KLM_TRY(SpiWaitIdle());
    return WriteASICRegister(xu::REG_SPI_CS, CsIdle(session));
}

HRESULT MyCoreExtBase::SpiWriteDisable() {
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_WRDI));
    return SpiWaitIdle();
}

HRESULT MyCoreExtBase::SpiWaitReady(std::uint8_t* status) {
    if (!status) return KLOG_MISSING_PARAMETER();
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    for (unsigned poll = 0; poll < xu::kSpiReadyPollLimit; ++poll) {
        KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsActive(session)));
        KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_RDSR));
        KLM_TRY(SpiWaitIdle());
        KLM_TRY(ReadASICRegister(xu::REG_SPI_RX_STROBE, status));
        KLM_TRY(SpiWaitIdle());
        KLM_TRY(ReadASICRegister(xu::REG_SPI_DATA_IN, status));
        KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsIdle(session)));
        if ((*status & 0x01) == 0) return S_OK;
    }
    KLOG_ERR("SPI flash still busy after %u status reads (status 0x%02X)\r\n", xu::kSpiReadyPollLimit,
             static_cast<unsigned>(*status));
    return E_TIMEOUT;
}

HRESULT MyCoreExtBase::SpiProgram(const SpiCommandBlock& block) {
    if (block.length > xu::kSmallWriteMax) {
        KLOG_ERR("SpiProgram length %u > %u\r\n", static_cast<unsigned>(block.length), xu::kSmallWriteMax);
        return E_INVALIDARG;
    }
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    KLM_TRY(SpiWriteEnable());
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsActive(session)));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_PAGE_PROGRAM));
    for (std::uint8_t byte : block.address) {
        (void)SpiWaitIdle();
        KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, byte));
    }
    for (std::uint16_t i = 0; i < block.length; ++i) {
        (void)SpiWaitIdle();
        KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, block.data[i]));
    }
    (void)SpiWaitIdle();
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsIdle(session)));
    std::uint8_t status = 0;
    KLM_TRY(SpiWaitReady(&status));
    KLM_TRY(SpiWriteDisable());
    return WriteASICRegister(xu::REG_SPI_CONTROL, 0x00);
}

HRESULT MyCoreExtBase::SpiWriteStatus(std::uint8_t value, bool useEnableWriteStatus) {
    std::uint8_t status = 0;
    KLM_TRY(SpiWaitReady(&status));
    if (status == value) return S_OK;
    KLM_TRY(useEnableWriteStatus ? SpiEnableWriteStatus() : SpiWriteEnable());
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CONTROL, 0x80));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsActive(session)));
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, xu::SPI_WRSR));
    KLM_TRY(SpiWaitIdle());
    KLM_TRY(WriteASICRegister(xu::REG_SPI_DATA_OUT, value));
    KLM_TRY(SpiWaitIdle());
    KLM_TRY(WriteASICRegister(xu::REG_SPI_CS, CsIdle(session)));
    return SpiWaitReady(&status);
}

#undef KLM_TRY
