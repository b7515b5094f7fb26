/*
 * Holds the name tables behind the protocol enumerations and decodes a capability's rate mask.
 * Each table pairs enumerators with their names, and a members overload hands it out as a span.
 * The header's member_of and name_of pick the overload by enumeration type and scan the span from
 * the front, so a table decides which integers are accepted and which names are found. The tables
 * are constant, so callers share them without locking.
 */
#include "sensor/kavrin/protocol.hpp"

namespace sensor::kavrin {

namespace {

// An enumerator absent here still compiles, but member_of would refuse its code and name_of would
// return an empty view, so a new command needs an entry as well as its value in the header. The
// order is not numeric (GET_BOOTLOADER_VERSION, 0x0A, precedes GET_BATTERY_LEVEL, 0x08), so a
// lookup cannot use binary search. Codes must stay distinct, since member_of returns the first
// match.
constexpr std::pair<Command, std::string_view> kCommands[] = {
    {Command::GET_PROTOCOL_VERSION, "GET_PROTOCOL_VERSION"},
    {Command::GET_FEATURE_MAP, "GET_FEATURE_MAP"},
    {Command::GET_DEVICE_NAME, "GET_DEVICE_NAME"},
    {Command::GET_MODEL_NUMBER, "GET_MODEL_NUMBER"},
    {Command::GET_SERIAL_NUMBER, "GET_SERIAL_NUMBER"},
    {Command::GET_HW_REVISION, "GET_HW_REVISION"},
    {Command::GET_FW_REVISION, "GET_FW_REVISION"},
    {Command::GET_MANUFACTURER_NAME, "GET_MANUFACTURER_NAME"},
    {Command::GET_BOOTLOADER_VERSION, "GET_BOOTLOADER_VERSION"},
    {Command::GET_BATTERY_LEVEL, "GET_BATTERY_LEVEL"},
    {Command::GET_TEMPERATURE, "GET_TEMPERATURE"},
    {Command::POWEROFF, "POWEROFF"},
    {Command::SWITCH_TO_OAD, "SWITCH_TO_OAD"},
    {Command::SYSTEM_RESET, "SYSTEM_RESET"},
    {Command::SWITCH_SERVICE, "SWITCH_SERVICE"},
    {Command::SET_LOG_LEVEL, "SET_LOG_LEVEL"},
    {Command::SET_LOG_MODULE, "SET_LOG_MODULE"},
    {Command::PRINT_KERNEL_MSG, "PRINT_KERNEL_MSG"},
    {Command::MOTOR_CONTROL, "MOTOR_CONTROL"},
    {Command::LED_CONTROL_TEST, "LED_CONTROL_TEST"},
    {Command::PACKAGE_ID_CONTROL, "PACKAGE_ID_CONTROL"},
    {Command::SEND_TRAINING_PACKAGE, "SEND_TRAINING_PACKAGE"},
    {Command::GET_ACCELERATE_CAP, "GET_ACCELERATE_CAP"},
    {Command::SET_ACCELERATE_CONFIG, "SET_ACCELERATE_CONFIG"},
    {Command::GET_GYROSCOPE_CAP, "GET_GYROSCOPE_CAP"},
    {Command::SET_GYROSCOPE_CONFIG, "SET_GYROSCOPE_CONFIG"},
    {Command::GET_MAGNETOMETER_CAP, "GET_MAGNETOMETER_CAP"},
    {Command::SET_MAGNETOMETER_CONFIG, "SET_MAGNETOMETER_CONFIG"},
    {Command::GET_EULER_ANGLE_CAP, "GET_EULER_ANGLE_CAP"},
    {Command::SET_EULER_ANGLE_CONFIG, "SET_EULER_ANGLE_CONFIG"},
    {Command::QUATERNION_CAP, "QUATERNION_CAP"},
    {Command::QUATERNION_CONFIG, "QUATERNION_CONFIG"},
    {Command::GET_ROTATION_MATRIX_CAP, "GET_ROTATION_MATRIX_CAP"},
    {Command::SET_ROTATION_MATRIX_CONFIG, "SET_ROTATION_MATRIX_CONFIG"},
    {Command::GET_GESTURE_CAP, "GET_GESTURE_CAP"},
    {Command::SET_GESTURE_CONFIG, "SET_GESTURE_CONFIG"},
    {Command::GET_GESTURE_THRESHOLD, "GET_GESTURE_THRESHOLD"},
    {Command::SET_GESTURE_THRESHOLD, "SET_GESTURE_THRESHOLD"},
    {Command::GET_EMG_RAWDATA_CAP, "GET_EMG_RAWDATA_CAP"},
    {Command::SET_EMG_RAWDATA_CONFIG, "SET_EMG_RAWDATA_CONFIG"},
    {Command::GET_MOUSE_DATA_CAP, "GET_MOUSE_DATA_CAP"},
    {Command::SET_MOUSE_DATA_CONFIG, "SET_MOUSE_DATA_CONFIG"},
    {Command::GET_JOYSTICK_DATA_CAP, "GET_JOYSTICK_DATA_CAP"},
    {Command::SET_JOYSTICK_DATA_CONFIG, "SET_JOYSTICK_DATA_CONFIG"},
    {Command::GET_DEVICE_STATUS_CAP, "GET_DEVICE_STATUS_CAP"},
    {Command::SET_DEVICE_STATUS_CONFIG, "SET_DEVICE_STATUS_CONFIG"},
    {Command::GET_EMG_RAWDATA_CONFIG, "GET_EMG_RAWDATA_CONFIG"},
    {Command::SET_DATA_NOTIF_SWITCH, "SET_DATA_NOTIF_SWITCH"},
    {Command::SET_FUNCTION_SWITCH, "SET_FUNCTION_SWITCH"},
    {Command::CMD_SET_TAVELO_STATUS, "CMD_SET_TAVELO_STATUS"},
    {Command::CMD_SET_APP_REMOTE_CMD, "CMD_SET_APP_REMOTE_CMD"},
    {Command::CMD_GET_EEG_CONFIG, "CMD_GET_EEG_CONFIG"},
    {Command::CMD_SET_EEG_CONFIG, "CMD_SET_EEG_CONFIG"},
    {Command::CMD_GET_ECG_CONFIG, "CMD_GET_ECG_CONFIG"},
    {Command::CMD_SET_ECG_CONFIG, "CMD_SET_ECG_CONFIG"},
    {Command::CMD_GET_IMPEDANCE_CONFIG, "CMD_GET_IMPEDANCE_CONFIG"},
    {Command::CMD_SET_IMPEDANCE_CONFIG, "CMD_SET_IMPEDANCE_CONFIG"},
    {Command::CMD_GET_EEG_CAP, "CMD_GET_EEG_CAP"},
    {Command::CMD_GET_ECG_CAP, "CMD_GET_ECG_CAP"},
    {Command::CMD_GET_IMPEDANCE_CAP, "CMD_GET_IMPEDANCE_CAP"},
    {Command::CMD_GET_IMU_CONFIG, "CMD_GET_IMU_CONFIG"},
    {Command::CMD_GET_IMU_CAP, "CMD_GET_IMU_CAP"},
    {Command::CMD_SET_IMU_CONFIG, "CMD_SET_IMU_CONFIG"},
    {Command::CMD_GET_BLE_MTU_INFO, "CMD_GET_BLE_MTU_INFO"},
    {Command::CMD_GET_BRT_CONFIG, "CMD_GET_BRT_CONFIG"},
    {Command::CMD_GET_PPG_CAP, "CMD_GET_PPG_CAP"},
    {Command::CMD_GET_PPG_CONFIG, "CMD_GET_PPG_CONFIG"},
    {Command::CMD_SET_PPG_CONFIG, "CMD_SET_PPG_CONFIG"},
    {Command::CMD_SET_FRIMWARE_FILTER_SWITCH, "CMD_SET_FRIMWARE_FILTER_SWITCH"},
    {Command::CMD_GET_FRIMWARE_FILTER_SWITCH, "CMD_GET_FRIMWARE_FILTER_SWITCH"},
    {Command::MD_PARTIAL_DATA, "MD_PARTIAL_DATA"},
};

// Only single bits, OFF and ALL are listed, so member_of finds 0x1 as ACCELERATE but gives nothing
// for a combined mask such as 0x3. Values are compared as 64-bit integers: ALL matches 4294967295,
// not -1.
constexpr std::pair<DataSubscription, std::string_view> kSubscriptions[] = {
    {DataSubscription::OFF, "OFF"},
    {DataSubscription::ACCELERATE, "ACCELERATE"},
    {DataSubscription::GYROSCOPE, "GYROSCOPE"},
    {DataSubscription::MAGNETOMETER, "MAGNETOMETER"},
    {DataSubscription::EULERANGLE, "EULERANGLE"},
    {DataSubscription::QUATERNION, "QUATERNION"},
    {DataSubscription::ROTATIONMATRIX, "ROTATIONMATRIX"},
    {DataSubscription::EMG_GESTURE, "EMG_GESTURE"},
    {DataSubscription::EMG_RAW, "EMG_RAW"},
    {DataSubscription::HID_MOUSE, "HID_MOUSE"},
    {DataSubscription::HID_JOYSTICK, "HID_JOYSTICK"},
    {DataSubscription::DEVICE_STATUS, "DEVICE_STATUS"},
    {DataSubscription::LOG, "LOG"},
    {DataSubscription::DNF_TYPE_GEST_EXT, "DNF_TYPE_GEST_EXT"},
    {DataSubscription::DNF_MAG_ANGLE_EXT, "DNF_MAG_ANGLE_EXT"},
    {DataSubscription::DNF_EEG, "DNF_EEG"},
    {DataSubscription::DNF_ECG, "DNF_ECG"},
    {DataSubscription::DNF_IMPEDANCE, "DNF_IMPEDANCE"},
    {DataSubscription::DNF_IMU, "DNF_IMU"},
    {DataSubscription::DNF_ADS, "DNF_ADS"},
    {DataSubscription::DNF_BRTH, "DNF_BRTH"},
    {DataSubscription::DNF_CONCAT_BLE, "DNF_CONCAT_BLE"},
    {DataSubscription::DNF_PPG, "DNF_PPG"},
    {DataSubscription::ALL, "ALL"},
};

// Some names also occur among the subscriptions with other values: LOG is 12 here and 0x800 there.
// A name or number therefore means something only together with its enumeration type.
constexpr std::pair<NotifyKind, std::string_view> kNotifyKinds[] = {
    {NotifyKind::ACC, "ACC"},
    {NotifyKind::GYO, "GYO"},
    {NotifyKind::MAG, "MAG"},
    {NotifyKind::EULER, "EULER"},
    {NotifyKind::QUAT, "QUAT"},
    {NotifyKind::ROTA, "ROTA"},
    {NotifyKind::EMG_GEST, "EMG_GEST"},
    {NotifyKind::EMG_ADC, "EMG_ADC"},
    {NotifyKind::HID_MOUSE, "HID_MOUSE"},
    {NotifyKind::HID_JOYSTICK, "HID_JOYSTICK"},
    {NotifyKind::DEV_STATUS, "DEV_STATUS"},
    {NotifyKind::LOG, "LOG"},
    {NotifyKind::PARTIAL, "PARTIAL"},
};

// Each value is the width in bits itself, so member_of turns 16 into BITS_16 and gives nothing for
// 10.
constexpr std::pair<SampleResolution, std::string_view> kResolutions[] = {
    {SampleResolution::BITS_8, "BITS_8"},
    {SampleResolution::BITS_12, "BITS_12"},
    {SampleResolution::BITS_16, "BITS_16"},
    {SampleResolution::BITS_24, "BITS_24"},
};

// Values are the rates themselves, so both rates that decode_cap_fs_bitmask can return, 250 and
// 500, have a member here. Names repeat the enumerators letter for letter, Hz_200 included, and a
// text comparison has to match that case.
constexpr std::pair<SamplingRate, std::string_view> kRates[] = {
    {SamplingRate::HZ_50, "HZ_50"},
    {SamplingRate::HZ_100, "HZ_100"},
    {SamplingRate::Hz_200, "Hz_200"},
    {SamplingRate::HZ_250, "HZ_250"},
    {SamplingRate::HZ_400, "HZ_400"},
    {SamplingRate::HZ_500, "HZ_500"},
    {SamplingRate::HZ_650, "HZ_650"},
};

// A code outside this list, such as 0x05, has no member, so callers of member_of must handle an
// empty result.
constexpr std::pair<ResponseCode, std::string_view> kResponseCodes[] = {
    {ResponseCode::SUCCESS, "SUCCESS"},
    {ResponseCode::NOT_SUPPORT, "NOT_SUPPORT"},
    {ResponseCode::BAD_PARAM, "BAD_PARAM"},
    {ResponseCode::FAILED, "FAILED"},
    {ResponseCode::TIMEOUT, "TIMEOUT"},
    {ResponseCode::PARTIAL_PACKET, "PARTIAL_PACKET"},
};

}  // namespace

// The tag argument carries no data; its type alone selects the overload, so member_of and name_of
// do not compile for an enumeration without one. The returned span points at a table with static
// storage and does not expire.
MemberList<Command> members(EnumTag<Command>) { return kCommands; }
MemberList<DataSubscription> members(EnumTag<DataSubscription>) { return kSubscriptions; }
MemberList<NotifyKind> members(EnumTag<NotifyKind>) { return kNotifyKinds; }
MemberList<SampleResolution> members(EnumTag<SampleResolution>) { return kResolutions; }
MemberList<SamplingRate> members(EnumTag<SamplingRate>) { return kRates; }
MemberList<ResponseCode> members(EnumTag<ResponseCode>) { return kResponseCodes; }

// Bit i of the mask stands for entry i of CAP_FS_BITMASK_RATES, and the result ascends because
// that array does. Mask 3 gives 250 and 500, mask 2 gives 500, and mask 0 gives an empty vector.
std::vector<int> decode_cap_fs_bitmask(std::int64_t fs_mask) {
  std::vector<int> rates;
  // The loop ends with the array, so higher bits are ignored: mask 5 gives just 250.
  for (std::size_t i = 0; i < CAP_FS_BITMASK_RATES.size(); ++i)
    if (fs_mask & (std::int64_t{1} << i)) rates.push_back(CAP_FS_BITMASK_RATES[i]);
  return rates;
}

}  // namespace sensor::kavrin
