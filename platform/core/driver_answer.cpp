/*
 * Translates a driver's answer to a control request into a result code by scanning a fixed table
 * in order. Several answers share one code: OutOfRange and InvalidValue both give E_INVALIDARG,
 * and InvalidRequest, Stalled and ProtocolError all give E_IO_DEVICE.
 */
#include "platform/driver_answer.h"

namespace platform {

namespace {

// One pairing of answer and result. The scan stops at the first match, so an answer listed twice
// would always take its first row.
struct Row {
    DriverAnswer answer;
    HRESULT result;
};

// Keep in step with the table in driver_answer.h.
constexpr Row kTable[] = {
    {DriverAnswer::NoSuchControl, E_NOT_FOUND},
    {DriverAnswer::WrongLength, E_INSUFFICIENT_BUFFER},
    {DriverAnswer::LengthFixedByDriver, E_LENGTH_FIXED_BY_DRIVER},
    {DriverAnswer::RequestNotOffered, E_NOT_SUPPORTED},
    {DriverAnswer::NotReady, E_DEVICE_NOT_READY},
    {DriverAnswer::WrongState, E_INVALID_STATE},
    {DriverAnswer::Power, E_DEVICE_NOT_FUNCTIONING},
    {DriverAnswer::OutOfRange, E_INVALIDARG},
    {DriverAnswer::InvalidValue, E_INVALIDARG},
    {DriverAnswer::InvalidRequest, E_IO_DEVICE},
    {DriverAnswer::Stalled, E_IO_DEVICE},
    {DriverAnswer::ProtocolError, E_IO_DEVICE},
    {DriverAnswer::TimedOut, E_TIMEOUT},
    {DriverAnswer::Gone, E_DEVICE_NOT_FUNCTIONING},
    {DriverAnswer::ShortAnswer, E_INVALID_DATA},
    {DriverAnswer::AccessDenied, E_ACCESSDENIED},
    {DriverAnswer::OutOfMemory, E_OUTOFMEMORY},
    {DriverAnswer::BadBuffer, E_POINTER},
};

}  // namespace

HRESULT HresultFromDriverAnswer(DriverAnswer answer) {
    for (const Row& row : kTable)
        if (row.answer == answer) return row.result;
    // An answer with no row in the table gives E_FAIL, never a success code.
    return E_FAIL;
}

}  // namespace platform
