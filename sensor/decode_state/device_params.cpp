// Device parameters of the data context: the bound EEG/ECG sample rate and the firmware filter switches.

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <exception>
#include <iterator>
#include <utility>

#include "sensor/decode_state/device_handle_data_ctx.hpp"
#include "sensor/kavrin/kavrin.hpp"

namespace sensor {

namespace {

struct FilterBit {
  const char* key;
  int bit;
};
constexpr std::array<FilterBit, 4> kFilterBits{
    {{"FILTER_50HZ", 1}, {"FILTER_60HZ", 2}, {"FILTER_HPF", 4}, {"FILTER_LPF", 8}}};

// The switch byte holds the whole state of the four filters; only the exact text "ON" sets a bit.
int filter_switch_byte(const SwitchMap& filters) {
  int byte = 0;
  for (const auto& f : kFilterBits)
    if (switch_on(filters, f.key)) byte |= f.bit;
  return byte;
}

}  // namespace

std::vector<int> DeviceHandleDataCtx::get_eeg_sample_rate_options() const {
  const bool eeg = hasEEG();
  const bool ecg = hasECG();
  std::lock_guard lock(rates_mutex_);
  if (eeg && ecg) {
    auto a = _eeg_supported_sample_rates;
    auto b = _ecg_supported_sample_rates;
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    std::vector<int> both;
    std::set_intersection(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(both));
    both.erase(std::unique(both.begin(), both.end()), both.end());
    return both;
  }
  if (eeg) return _eeg_supported_sample_rates;
  if (ecg) return _ecg_supported_sample_rates;
  return {};
}

asio::awaitable<int> DeviceHandleDataCtx::get_eeg_sample_rate() {
  if (!hasEEG() && !hasECG()) co_return 0;
  const SignalFrameType type = hasEEG() ? NOTIFY_KIND_EEG : NOTIFY_KIND_ECG;
  auto read = on_data_loop([this, type] {
    return rate_at_next_start_.value_or(static_cast<int>(pipeline_.decoder().slot(type).config._sampleRate));
  });
  co_return co_await std::move(read);
}

asio::awaitable<std::string> DeviceHandleDataCtx::set_eeg_sample_rate(int rate) {
  const auto self = shared_from_this();
  const auto options = get_eeg_sample_rate_options();
  if (std::find(options.begin(), options.end(), rate) == options.end())
    co_return fmt::format("ERROR: sample rate {} is not supported (options {})", rate, options);
  const bool eeg = hasEEG();
  const bool ecg = hasECG();
  try {
    auto& k = protocol();
    if (eeg) {
      auto read = slot_config(NOTIFY_KIND_EEG);
      const auto c = co_await std::move(read);
      kavrin::EegRawDataConfig cfg{rate, c._channelMask, c._packageSampleCount, c._resolutionBits, c.K};
      auto write = k.set_eeg_raw_data_config(cfg);
      co_await std::move(write);
    }
    if (ecg) {
      auto read = slot_config(NOTIFY_KIND_ECG);
      const auto c = co_await std::move(read);
      kavrin::EcgRawDataConfig cfg{rate, static_cast<std::int64_t>(c._channelMask), c._packageSampleCount,
                                   c._resolutionBits, c.K};
      auto write = k.set_ecg_raw_data_config(cfg);
      co_await std::move(write);
    }
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    _log.exception(TAG, std::string("set_eeg_sample_rate failed: ") + e.what());
    co_return std::string("ERROR: ") + e.what();
  }
  auto bind = on_data_loop([this, rate] { bind_sample_rate(rate); });
  co_await std::move(bind);
  edit_device_info([&](DeviceInfo& info) {
    if (eeg) info.EegSampleRate = rate;
    if (ecg) info.EcgSampleRate = rate;
  });
  nlohmann::ordered_json changes = nlohmann::ordered_json::object();
  if (eeg) changes["EegSampleRate"] = rate;
  if (ecg) changes["EcgSampleRate"] = rate;
  if (on_device_info_changed && !changes.empty()) {
    try {
      on_device_info_changed(changes);
    } catch (const std::exception&) {
      // a listener's failure does not undo a rate the device already has
    }
  }
  co_return "OK";
}

void DeviceHandleDataCtx::apply_sample_rate(int rate) {
  auto& decoder = pipeline_.decoder();
  const bool eeg = hasEEG();
  const bool ecg = hasECG();
  if (eeg) decoder.slot(NOTIFY_KIND_EEG).config._sampleRate = rate;
  if (ecg) decoder.slot(NOTIFY_KIND_ECG).config._sampleRate = rate;
  // Impedance batches give the EEG rate in force, else the ECG rate, as the initialisation sets them.
  auto& impedance = decoder.slot(NOTIFY_KIND_IMPEDANCE).config;
  if ((eeg || ecg) && impedance._channelCount > 0) impedance._sampleRate = rate;
}

void DeviceHandleDataCtx::bind_sample_rate(int rate) {
  if (isDataTransfering()) {
    // The running stream was started at the old rate and the sensor sends at it until the stream is started
    // again: its samples keep the rate they were taken at, and the next start takes the new one.
    rate_at_next_start_ = rate;
    return;
  }
  rate_at_next_start_.reset();
  apply_sample_rate(rate);
}

void DeviceHandleDataCtx::label_stream_start() {
  if (rate_at_next_start_) apply_sample_rate(*std::exchange(rate_at_next_start_, std::nullopt));
}

asio::awaitable<std::string> DeviceHandleDataCtx::setFilter(std::string filter, std::string value) {
  const auto self = shared_from_this();
  SwitchMap next = *filter_map();
  if (next.empty()) co_return "ERROR: Filter not supported on this device";
  next[filter] = value;
  try {
    auto send = protocol().set_firmware_filter_switch(filter_switch_byte(next));
    const auto reply = co_await std::move(send);
    if (!reply) co_return "ERROR: not success";
  } catch (const std::exception& e) {
    if (is_cancellation(std::current_exception())) throw;
    _log.exception(TAG, std::string("setFilter failed: ") + e.what());
    co_return std::string("ERROR: ") + e.what();
  }
  // Stored only once the device has it, so the map never reports a state the device lacks.
  set_filter_map(std::move(next));
  co_return "OK";
}

}  // namespace sensor
