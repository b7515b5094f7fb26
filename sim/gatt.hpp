/*
 * Names the values both ends of a sensor link must agree on, as constants without state. A command
 * byte selects an action, its answer carries a response code, and a data packet opens with its
 * notification kind. One stream can thus have a feature bit, a subscription bit and a notification
 * kind. These are separate numberings, and a value from one must not stand in for another.
 */
#pragma once
// The sensors' GATT protocol seen from the peripheral: services, characteristics, command and
// response codes, subscription bits, feature bits and notification kinds.

#include <cstdint>
#include <string_view>

namespace sim {

// The lookups below test for QRV and take everything else as RFSTAR, so a third family would
// silently get RFSTAR's characteristics.
enum class ChipFamily { QRV, RFSTAR };

inline constexpr std::string_view kQrvService = "0000ffd0-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view kRfstarService = "00001812-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view kQrvCmdChar = "f000ffe1-0451-4000-b000-000000000000";
inline constexpr std::string_view kQrvDataChar = "f000ffe2-0451-4000-b000-000000000000";
inline constexpr std::string_view kRfstarCmdChar = "00000002-0000-1000-8000-00805f9b34fb";
inline constexpr std::string_view kRfstarDataChar = "00000003-0000-1000-8000-00805f9b34fb";

inline std::string_view cmd_char(ChipFamily f) { return f == ChipFamily::QRV ? kQrvCmdChar : kRfstarCmdChar; }
// On RFSTAR the answers share this characteristic with the data, so a receiver has to tell them
// apart by content; QRV keeps them on the command characteristic.
inline std::string_view data_char(ChipFamily f) { return f == ChipFamily::QRV ? kQrvDataChar : kRfstarDataChar; }
// Characteristic on which command responses arrive.
inline std::string_view response_char(ChipFamily f) { return f == ChipFamily::QRV ? kQrvCmdChar : kRfstarDataChar; }

// Command bytes a sensor answers.
namespace cmd {
inline constexpr std::uint8_t GET_PROTOCOL_VERSION = 0x00;
inline constexpr std::uint8_t GET_FEATURE_MAP = 0x01;
inline constexpr std::uint8_t GET_DEVICE_NAME = 0x02;
inline constexpr std::uint8_t GET_MODEL_NUMBER = 0x03;
inline constexpr std::uint8_t GET_SERIAL_NUMBER = 0x04;
inline constexpr std::uint8_t GET_HW_REVISION = 0x05;
inline constexpr std::uint8_t GET_FW_REVISION = 0x06;
inline constexpr std::uint8_t GET_MANUFACTURER_NAME = 0x07;
inline constexpr std::uint8_t GET_BATTERY_LEVEL = 0x08;
inline constexpr std::uint8_t GET_TEMPERATURE = 0x09;
inline constexpr std::uint8_t GET_BOOTLOADER_VERSION = 0x0A;
inline constexpr std::uint8_t POWEROFF = 0x1D;
inline constexpr std::uint8_t SYSTEM_RESET = 0x1F;
inline constexpr std::uint8_t SET_LOG_LEVEL = 0x21;
inline constexpr std::uint8_t MOTOR_CONTROL = 0x24;
inline constexpr std::uint8_t LED_CONTROL_TEST = 0x25;
inline constexpr std::uint8_t PACKAGE_ID_CONTROL = 0x26;
inline constexpr std::uint8_t GET_EMG_RAWDATA_CAP = 0x3E;
// The EMG getter is not next to its setter: 0x3F sets and 0x46 reads. For EEG, ECG, IMU and PPG
// the set byte is one above the get byte, so neither can be computed from the other by a common
// rule.
inline constexpr std::uint8_t SET_EMG_RAWDATA_CONFIG = 0x3F;
inline constexpr std::uint8_t GET_EMG_RAWDATA_CONFIG = 0x46;
inline constexpr std::uint8_t SET_DATA_NOTIF_SWITCH = 0x4F;
inline constexpr std::uint8_t SET_FUNCTION_SWITCH = 0x85;
inline constexpr std::uint8_t SET_TAVELO_STATUS = 0x87;
inline constexpr std::uint8_t SET_APP_REMOTE_CMD = 0x89;
inline constexpr std::uint8_t GET_EEG_CONFIG = 0xA0;
inline constexpr std::uint8_t SET_EEG_CONFIG = 0xA1;
inline constexpr std::uint8_t GET_ECG_CONFIG = 0xA2;
inline constexpr std::uint8_t SET_ECG_CONFIG = 0xA3;
inline constexpr std::uint8_t GET_EEG_CAP = 0xA6;
inline constexpr std::uint8_t GET_ECG_CAP = 0xA7;
inline constexpr std::uint8_t GET_FIRMWARE_FILTER_SWITCH = 0xA9;
// The same value as kResponseFrame in sim/framing.hpp, without conflict: this is a command byte,
// that one the type byte of a frame.
inline constexpr std::uint8_t SET_FIRMWARE_FILTER_SWITCH = 0xAA;
inline constexpr std::uint8_t GET_IMU_CAP = 0xAB;
inline constexpr std::uint8_t GET_IMU_CONFIG = 0xAC;
inline constexpr std::uint8_t SET_IMU_CONFIG = 0xAD;
inline constexpr std::uint8_t GET_BRT_CONFIG = 0xB3;
inline constexpr std::uint8_t GET_PPG_CONFIG = 0xB6;
inline constexpr std::uint8_t SET_PPG_CONFIG = 0xB7;
}  // namespace cmd

namespace response {
inline constexpr std::uint8_t SUCCESS = 0x00;
inline constexpr std::uint8_t NOT_SUPPORT = 0x01;
inline constexpr std::uint8_t BAD_PARAM = 0x02;
}  // namespace response

// Bits of the subscription mask carried by SET_DATA_NOTIF_SWITCH.
namespace subscription {
inline constexpr std::uint32_t ACCELERATE = 0x1;
inline constexpr std::uint32_t GYROSCOPE = 0x2;
inline constexpr std::uint32_t EULERANGLE = 0x8;
inline constexpr std::uint32_t QUATERNION = 0x10;
inline constexpr std::uint32_t EMG_RAW = 0x80;
inline constexpr std::uint32_t GEST = 0x1000;
inline constexpr std::uint32_t MAG_ANGLE = 0x2000;
inline constexpr std::uint32_t EEG = 0x10000;
inline constexpr std::uint32_t ECG = 0x20000;
inline constexpr std::uint32_t IMPEDANCE = 0x40000;
inline constexpr std::uint32_t IMU = 0x80000;
inline constexpr std::uint32_t BRTH = 0x200000;
inline constexpr std::uint32_t PPG = 0x400000;
inline constexpr std::uint32_t CONCAT_BLE = 0x80000000;
}  // namespace subscription

// Bits of the feature map answered to GET_FEATURE_MAP.
namespace feature {
// A stream's feature bit is its subscription bit shifted left by six, as EMG_RAW's 0x80 becomes
// 0x2000 here, except for GEST and CONCAT_BLE, which have the same bit in both. A feature map used
// as a subscription mask would pick other streams: EEG's 0x400000 is the subscription bit of PPG.
inline constexpr std::uint32_t ACC = 0x40;
inline constexpr std::uint32_t GYRO = 0x80;
inline constexpr std::uint32_t EULER = 0x200;
inline constexpr std::uint32_t QUAT = 0x400;
inline constexpr std::uint32_t GEST = 0x1000;
inline constexpr std::uint32_t EMG = 0x2000;
inline constexpr std::uint32_t MAGANG = 0x80000;
inline constexpr std::uint32_t EEG = 0x400000;
inline constexpr std::uint32_t ECG = 0x800000;
inline constexpr std::uint32_t IMPEDANCE = 0x1000000;
inline constexpr std::uint32_t IMU = 0x2000000;
inline constexpr std::uint32_t BRTH = 0x8000000;
inline constexpr std::uint32_t PPG = 0x10000000;
// On the newer generation this bit also raises an EMG packet from 8 to 15 samples, see
// stream_layout.
inline constexpr std::uint32_t CONCAT_BLE = 0x80000000;
}  // namespace feature

// First byte of each data packet.
namespace notify {
// From EEG to BRTH the kind equals the number of the subscription bit, as 16 for EEG with 1 << 16
// = 0x10000. This does not hold throughout: PPG has bit 22 but kind 24, and kind 22 is
// IMPEDANCE_EXT.
inline constexpr std::uint8_t ACC = 1;
inline constexpr std::uint8_t GYRO = 2;
inline constexpr std::uint8_t EULER = 4;
inline constexpr std::uint8_t QUATERNION = 5;
inline constexpr std::uint8_t GEST = 7;
inline constexpr std::uint8_t EMG = 8;
inline constexpr std::uint8_t MAG_ANGLE = 13;
inline constexpr std::uint8_t EEG = 16;
inline constexpr std::uint8_t ECG = 17;
inline constexpr std::uint8_t IMPEDANCE = 18;
inline constexpr std::uint8_t IMU = 19;
inline constexpr std::uint8_t BRTH = 21;
// Sent in place of IMPEDANCE when Profile::impedance_kind says so; the saturations are then not
// written as floats.
inline constexpr std::uint8_t IMPEDANCE_EXT = 22;
inline constexpr std::uint8_t SPO2 = 23;
inline constexpr std::uint8_t PPG = 24;
}  // namespace notify

}  // namespace sim
