#pragma once
// The sensors' command/response vocabulary: command and response codes, subscription bits, sample
// rates and widths, and the request and response records.

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "duver/types.hpp"

namespace sensor::kavrin {

// Whether a notification of the universal stream carries data: a command's answer travels there too,
// in a frame that begins 0xAA.
inline bool is_universal_data_frame(std::span<const std::uint8_t> bs) { return !bs.empty() && bs[0] != 0xAA; }

using Bytes = duver::Bytes;

inline constexpr std::string_view TAG = "Kavrin";

// How long a data handler waits on a full raw notification queue before handing a packet to recovery.
inline constexpr std::chrono::milliseconds QUEUE_FULL_WAIT_TIMEOUT{1000};
inline constexpr std::size_t BIN_RECOVERY_OFFSET_MAX = 10000;
inline constexpr std::uint64_t BIN_MIN_FREE_BYTES = 104857600;
inline constexpr std::size_t MEM_FALLBACK_QUEUE_MAX = 500;

struct Characteristic {
  std::string uuid;
  std::string service_uuid;
  std::vector<std::string> descriptor_uuids;
};

enum class Command : std::uint8_t {
  GET_PROTOCOL_VERSION = 0x00,
  GET_FEATURE_MAP = 0x01,
  GET_DEVICE_NAME = 0x02,
  GET_MODEL_NUMBER = 0x03,
  GET_SERIAL_NUMBER = 0x04,
  GET_HW_REVISION = 0x05,
  GET_FW_REVISION = 0x06,
  GET_MANUFACTURER_NAME = 0x07,
  GET_BOOTLOADER_VERSION = 0x0A,
  GET_BATTERY_LEVEL = 0x08,
  GET_TEMPERATURE = 0x09,
  POWEROFF = 0x1D,
  SWITCH_TO_OAD = 0x1E,
  SYSTEM_RESET = 0x1F,
  SWITCH_SERVICE = 0x20,
  SET_LOG_LEVEL = 0x21,
  SET_LOG_MODULE = 0x22,
  PRINT_KERNEL_MSG = 0x23,
  MOTOR_CONTROL = 0x24,
  LED_CONTROL_TEST = 0x25,
  PACKAGE_ID_CONTROL = 0x26,
  SEND_TRAINING_PACKAGE = 0x27,
  GET_ACCELERATE_CAP = 0x30,
  SET_ACCELERATE_CONFIG = 0x31,
  GET_GYROSCOPE_CAP = 0x32,
  SET_GYROSCOPE_CONFIG = 0x33,
  GET_MAGNETOMETER_CAP = 0x34,
  SET_MAGNETOMETER_CONFIG = 0x35,
  GET_EULER_ANGLE_CAP = 0x36,
  SET_EULER_ANGLE_CONFIG = 0x37,
  QUATERNION_CAP = 0x38,
  QUATERNION_CONFIG = 0x39,
  GET_ROTATION_MATRIX_CAP = 0x3A,
  SET_ROTATION_MATRIX_CONFIG = 0x3B,
  GET_GESTURE_CAP = 0x3C,
  SET_GESTURE_CONFIG = 0x3D,
  GET_GESTURE_THRESHOLD = 0x47,
  SET_GESTURE_THRESHOLD = 0x48,
  GET_EMG_RAWDATA_CAP = 0x3E,
  SET_EMG_RAWDATA_CONFIG = 0x3F,
  GET_MOUSE_DATA_CAP = 0x40,
  SET_MOUSE_DATA_CONFIG = 0x41,
  GET_JOYSTICK_DATA_CAP = 0x42,
  SET_JOYSTICK_DATA_CONFIG = 0x43,
  GET_DEVICE_STATUS_CAP = 0x44,
  SET_DEVICE_STATUS_CONFIG = 0x45,
  GET_EMG_RAWDATA_CONFIG = 0x46,
  SET_DATA_NOTIF_SWITCH = 0x4F,
  SET_FUNCTION_SWITCH = 0x85,
  CMD_SET_TAVELO_STATUS = 0x87,
  CMD_SET_APP_REMOTE_CMD = 0x89,
  CMD_GET_EEG_CONFIG = 0xA0,
  CMD_SET_EEG_CONFIG = 0xA1,
  CMD_GET_ECG_CONFIG = 0xA2,
  CMD_SET_ECG_CONFIG = 0xA3,
  CMD_GET_IMPEDANCE_CONFIG = 0xA4,
  CMD_SET_IMPEDANCE_CONFIG = 0xA5,
  CMD_GET_EEG_CAP = 0xA6,
  CMD_GET_ECG_CAP = 0xA7,
  CMD_GET_IMPEDANCE_CAP = 0xA8,
  CMD_GET_IMU_CONFIG = 0xAC,
  CMD_GET_IMU_CAP = 0xAB,
  CMD_SET_IMU_CONFIG = 0xAD,
  CMD_GET_BLE_MTU_INFO = 0xAE,
  CMD_GET_BRT_CONFIG = 0xB3,
  CMD_GET_PPG_CAP = 0xB5,
  CMD_GET_PPG_CONFIG = 0xB6,
  CMD_SET_PPG_CONFIG = 0xB7,
  CMD_SET_FRIMWARE_FILTER_SWITCH = 0xAA,
  CMD_GET_FRIMWARE_FILTER_SWITCH = 0xA9,
  MD_PARTIAL_DATA = 0xFF,
};

// Bits of the data-notification subscription mask; a combined mask is a plain std::uint32_t.
enum class DataSubscription : std::uint32_t {
  OFF = 0x0,
  ACCELERATE = 0x1,
  GYROSCOPE = 0x2,
  MAGNETOMETER = 0x4,
  EULERANGLE = 0x8,
  QUATERNION = 0x10,
  ROTATIONMATRIX = 0x20,
  EMG_GESTURE = 0x40,
  EMG_RAW = 0x80,
  HID_MOUSE = 0x100,
  HID_JOYSTICK = 0x200,
  DEVICE_STATUS = 0x400,
  LOG = 0x800,
  DNF_TYPE_GEST_EXT = 0x1000,
  DNF_MAG_ANGLE_EXT = 0x2000,
  DNF_EEG = 0x10000,
  DNF_ECG = 0x20000,
  DNF_IMPEDANCE = 0x40000,
  DNF_IMU = 0x80000,
  DNF_ADS = 0x100000,
  DNF_BRTH = 0x200000,
  DNF_CONCAT_BLE = 0x80000000,
  DNF_PPG = 0x400000,
  ALL = 0xFFFFFFFF,
};

constexpr std::uint32_t operator|(DataSubscription a, DataSubscription b) {
  return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b);
}
constexpr std::uint32_t operator|(std::uint32_t a, DataSubscription b) { return a | static_cast<std::uint32_t>(b); }

// The protocol's own list of notification kinds; the decoding path uses the record module's.
enum class NotifyKind : std::uint8_t {
  ACC = 1,
  GYO = 2,
  MAG = 3,
  EULER = 4,
  QUAT = 5,
  ROTA = 6,
  EMG_GEST = 7,
  EMG_ADC = 8,
  HID_MOUSE = 9,
  HID_JOYSTICK = 10,
  DEV_STATUS = 11,
  LOG = 12,
  PARTIAL = 255,
};

enum class SampleResolution : int { BITS_8 = 8, BITS_12 = 12, BITS_16 = 16, BITS_24 = 24 };

enum class SamplingRate : int { HZ_50 = 50, HZ_100 = 100, Hz_200 = 200, HZ_250 = 250, HZ_400 = 400, HZ_500 = 500, HZ_650 = 650 };

enum class ResponseCode : std::uint8_t {
  SUCCESS = 0x00,
  NOT_SUPPORT = 0x01,
  BAD_PARAM = 0x02,
  FAILED = 0x03,
  TIMEOUT = 0x04,
  PARTIAL_PACKET = 0xFF,
};

// Rates named by bit 0 and bit 1 of a capability's rate bit mask.
inline constexpr std::array<int, 2> CAP_FS_BITMASK_RATES{250, 500};

// The rates a capability's rate bit mask offers, ascending.
std::vector<int> decode_cap_fs_bitmask(std::int64_t fs_mask);

template <class E>
constexpr auto value_of(E e) {
  return static_cast<std::underlying_type_t<E>>(e);
}

// Member names and strict conversion from integers, for every enumeration above.
template <class E>
using MemberList = std::span<const std::pair<E, std::string_view>>;
template <class E>
using EnumTag = std::type_identity<E>;

MemberList<Command> members(EnumTag<Command>);
MemberList<DataSubscription> members(EnumTag<DataSubscription>);
MemberList<NotifyKind> members(EnumTag<NotifyKind>);
MemberList<SampleResolution> members(EnumTag<SampleResolution>);
MemberList<SamplingRate> members(EnumTag<SamplingRate>);
MemberList<ResponseCode> members(EnumTag<ResponseCode>);

// The member with that value, or nothing: there is no fallback member.
template <class E>
std::optional<E> member_of(std::int64_t value) {
  for (const auto& [member, name] : members(EnumTag<E>{}))
    if (static_cast<std::int64_t>(value_of(member)) == value) return member;
  return std::nullopt;
}

template <class E>
std::string_view name_of(E e) {
  for (const auto& [member, name] : members(EnumTag<E>{}))
    if (member == e) return name;
  return {};
}

// One command to send: the code, whether a reply is awaited, and the bytes after the code.
struct Request {
  Command cmd;
  bool has_res;
  std::optional<Bytes> body;
};

// One parsed response frame.
struct Response {
  ResponseCode code;
  Command cmd;
  Bytes data;
};

}  // namespace sensor::kavrin
