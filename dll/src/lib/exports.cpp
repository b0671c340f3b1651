// The fifteen exports. Each passes its arguments unchanged to its body under the guard;
// nothing else happens here.
#include <cstdint>

#include "bodies.hpp"
#include "export_abi.hpp"
#include "guard.hpp"

using zorvik::PASSTHRU_MSG;
using zorvik::run_guarded;
using zorvik::Status;
using u32 = std::uint32_t;

extern "C" {

ZORVIK_EXPORT Status ZORVIK_API PassThruOpen(void* pName, u32* pDeviceID) {
    return run_guarded([&] { return zorvik::open_device(pName, pDeviceID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruClose(u32 DeviceID) {
    return run_guarded([&] { return zorvik::close_device(DeviceID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruConnect(u32 DeviceID, u32 ProtocolID, u32 Flags, u32 BaudRate,
                                                u32* pChannelID) {
    return run_guarded([&] { return zorvik::connect_channel(DeviceID, ProtocolID, Flags, BaudRate, pChannelID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruDisconnect(u32 ChannelID) {
    return run_guarded([&] { return zorvik::disconnect_channel(ChannelID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruReadMsgs(u32 ChannelID, PASSTHRU_MSG* pMsg, u32* pNumMsgs, u32 Timeout) {
    return run_guarded([&] { return zorvik::read_msgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruWriteMsgs(u32 ChannelID, PASSTHRU_MSG* pMsg, u32* pNumMsgs, u32 Timeout) {
    return run_guarded([&] { return zorvik::write_msgs(ChannelID, pMsg, pNumMsgs, Timeout); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruStartPeriodicMsg(u32 ChannelID, PASSTHRU_MSG* pMsg, u32* pMsgID,
                                                         u32 TimeInterval) {
    return run_guarded([&] { return zorvik::start_periodic(ChannelID, pMsg, pMsgID, TimeInterval); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruStopPeriodicMsg(u32 ChannelID, u32 MsgID) {
    return run_guarded([&] { return zorvik::stop_periodic(ChannelID, MsgID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruStartMsgFilter(u32 ChannelID, u32 FilterType, PASSTHRU_MSG* pMaskMsg,
                                                       PASSTHRU_MSG* pPatternMsg, PASSTHRU_MSG* pFlowControlMsg,
                                                       u32* pFilterID) {
    return run_guarded([&] {
        return zorvik::start_filter(ChannelID, FilterType, pMaskMsg, pPatternMsg, pFlowControlMsg, pFilterID);
    });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruStopMsgFilter(u32 ChannelID, u32 FilterID) {
    return run_guarded([&] { return zorvik::stop_filter(ChannelID, FilterID); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruSetProgrammingVoltage(u32 DeviceID, u32 PinNumber, u32 Voltage) {
    return run_guarded([&] { return zorvik::set_programming_voltage(DeviceID, PinNumber, Voltage); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruReadVersion(u32 DeviceID, char* pFirmwareVersion, char* pDllVersion,
                                                    char* pApiVersion) {
    return run_guarded([&] { return zorvik::read_version(DeviceID, pFirmwareVersion, pDllVersion, pApiVersion); });
}

ZORVIK_EXPORT Status ZORVIK_API PassThruGetLastError(char* pErrorDescription) {
    if (pErrorDescription == nullptr) return zorvik::ERR_NULL_PARAMETER;
    // Its own guard: a failure while copying must not store "internal error".
    try {
        return zorvik::copy_last_error(pErrorDescription);
    } catch (...) {
        return zorvik::ERR_FAILED;
    }
}

ZORVIK_EXPORT Status ZORVIK_API PassThruIoctl(u32 ChannelID, u32 IoctlID, void* pInput, void* pOutput) {
    return run_guarded([&] { return zorvik::ioctl(ChannelID, IoctlID, pInput, pOutput); });
}

ZORVIK_EXPORT Status ZORVIK_API ZorvikDeviceTarget(u32 DeviceID, char* pTarget, u32 TargetSize) {
    return run_guarded([&] { return zorvik::device_target(DeviceID, pTarget, TargetSize); });
}

}  // extern "C"
