// SignalFrame <-> its FlatBuffers form (sensor/fb/sensor.fbs).
//
// sampleIndex, rawData and lastPackageCounter are 64-bit in the records but
// 32-bit in the fixed layout. A value outside that range is clamped into its
// 32-bit slot and its exact value travels in the extension slots
// (lastPackageCounterWide, wideSamples), which the decoder prefers. So a long
// stream or an unsigned 32-bit raw value neither drops the batch nor wraps.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <optional>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <flatbuffers/flatbuffers.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "sensor/fb/sensor_generated.h"
#include "sensor/signal_frame/frame_encoder.hpp"
#include "sensor/signal_frame/signal_frame.hpp"

namespace sensor {
namespace {

// Widest scalar or struct alignment of the schema.
constexpr std::uintptr_t kBufferAlignment = 8;

bool fits_int32(std::int64_t v) {
  return v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max();
}

std::int32_t clamp_int32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

[[noreturn, gnu::cold, gnu::noinline]] void throw_beyond_float(double v, std::string_view field) {
  throw FrameCodecError(fmt::format("SignalFrame: {} {} is beyond single-precision range", field, v));
}

// A finite double beyond float range would become an infinity, which the schema refuses to make of it.
// Inline, as it runs three times a sample.
inline float to_float(double v, std::string_view field) {
  if (std::fabs(v) > static_cast<double>(std::numeric_limits<float>::max()) && std::isfinite(v)) [[unlikely]] {
    throw_beyond_float(v, field);
  }
  return static_cast<float>(v);
}

// A verified buffer only promises 4-byte alignment for a vector of structs, whose members may need 8: each
// struct is copied out instead of being read in place.
template <typename Struct>
Struct struct_at(const flatbuffers::Vector<const Struct*>& vector, std::size_t i) {
  static_assert(std::is_trivially_copyable_v<Struct>);
  Struct copy;
  std::memcpy(&copy, vector.Data() + i * sizeof(Struct), sizeof(Struct));
  return copy;
}

// Branch-free form of !fits_int32, for the per-sample loop.
inline bool outside_int32(std::int64_t v) { return static_cast<std::uint64_t>(v) + 0x80000000u > 0xFFFFFFFFu; }

std::int32_t cut_int32(std::int64_t v) { return static_cast<std::int32_t>(v); }

// Writes every sample into its fixed-layout struct, the 64-bit fields cut to their 32-bit slots by Cut, and
// tells whether some value did not fit its slot. One pass: a batch's samples are read once.
template <std::int32_t (*Cut)(std::int64_t), class Channels>
bool write_samples(const Channels& channels, fb::Sample* out) {
  bool wide = false;
  for (const auto& channel : channels) {
    for (const Sample& s : channel) {
      wide |= outside_int32(s._sampleIndex);
      wide |= outside_int32(s._rawData);
      *out++ = fb::Sample(s._absTimeStampInSec, s._channelIndex, Cut(s._sampleIndex), Cut(s._rawData),
                          to_float(s._data, "data"), to_float(s._impedance, "impedance"),
                          to_float(s._saturation, "saturation"), s._isLost);
    }
  }
  return wide;
}

Sample sample_of(const fb::Sample& s) {
  return Sample{._rawData = s.rawData(),
                ._data = s.data(),
                ._impedance = s.impedance(),
                ._saturation = s.saturation(),
                ._sampleIndex = s.sampleIndex(),
                ._isLost = s.isLost(),
                ._absTimeStampInSec = s.absTimeStampInSec(),
                ._channelIndex = s.channelIndex()};
}

// Appends `count` samples to `into` from the structs at `first` on; the exact sampleIndex and rawData come
// from `wide` when the batch has them. The structs are read in place when they are aligned, as the
// encoder always lays them out: copying each one out first stalls the loads that follow it.
void read_samples(const flatbuffers::Vector<const fb::Sample*>& samples,
                  const flatbuffers::Vector<const fb::WideSample*>* wide, std::size_t first, std::size_t count,
                  std::vector<Sample>& into) {
  const std::size_t at = into.size();
  into.resize(at + count);
  Sample* out = into.data() + at;
  if (reinterpret_cast<std::uintptr_t>(samples.Data()) % alignof(fb::Sample) == 0) {
    const fb::Sample* in = reinterpret_cast<const fb::Sample*>(samples.Data()) + first;
    for (std::size_t k = 0; k < count; ++k) out[k] = sample_of(in[k]);
  } else {
    for (std::size_t k = 0; k < count; ++k) out[k] = sample_of(struct_at(samples, first + k));
  }
  if (wide == nullptr) return;
  for (std::size_t k = 0; k < count; ++k) {
    const auto w = struct_at(*wide, first + k);
    out[k]._sampleIndex = w.sampleIndex();
    out[k]._rawData = w.rawData();
  }
}

// No byte with its top bit set, looked for eight bytes at a time.
bool is_ascii(std::string_view text) {
  std::uint64_t high = 0;
  std::size_t i = 0;
  for (; i + sizeof high <= text.size(); i += sizeof high) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, sizeof word);
    high |= word;
  }
  for (; i < text.size(); ++i) high |= static_cast<unsigned char>(text[i]);
  return (high & 0x8080808080808080ull) == 0;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  if (is_ascii(text)) return true;  // as a MAC is: no closer look
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    char32_t smallest = 0;
    if ((lead & 0xE0) == 0xC0) {
      len = 2;
      smallest = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      len = 3;
      smallest = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      len = 4;
      smallest = 0x10000;
    } else {
      return false;
    }
    if (text.size() - i < len) return false;
    char32_t cp = lead & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < smallest || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

std::vector<std::uint8_t> SignalFrame::to_flatbuffers() const {
  FrameEncoder encoder;
  const std::span<const std::uint8_t> bytes = encoder.encode(*this);
  return {bytes.begin(), bytes.end()};
}

std::span<const std::uint8_t> FrameEncoder::encode(const SignalFrame& frame) {
  return encode_channels(frame, frame._channelSamples);
}

std::span<const std::uint8_t> FrameEncoder::encode(const SignalFrame& header,
                                                   std::span<const std::span<const Sample>> channels) {
  return encode_channels(header, channels);
}

template <class Channels>
std::span<const std::uint8_t> FrameEncoder::encode_channels(const SignalFrame& frame, const Channels& channels) {
  builder_.Clear();  // keeps its storage; also drops what a failed encoding left

  std::size_t total = 0;
  for (const auto& channel : channels) total += channel.size();

  flatbuffers::Offset<flatbuffers::Vector<const fb::Sample*>> samples;
  flatbuffers::Offset<flatbuffers::Vector<const fb::WideSample*>> wide_samples;
  if (total > 0) {
    fb::Sample* out = nullptr;
    samples = builder_.CreateUninitializedVectorOfStructs(total, &out);
    // Nearly every batch fits the 32-bit slots; one that does not is written again, clamped, and its exact
    // values follow.
    if (write_samples<cut_int32>(channels, out)) {
      write_samples<clamp_int32>(channels, out);
      fb::WideSample* wide_out = nullptr;
      wide_samples = builder_.CreateUninitializedVectorOfStructs(total, &wide_out);
      for (const auto& channel : channels) {
        for (const Sample& s : channel) *wide_out++ = fb::WideSample(s._sampleIndex, s._rawData);
      }
    }
  }

  flatbuffers::Offset<flatbuffers::Vector<std::int32_t>> counts;
  if (!channels.empty()) {
    std::int32_t* out = nullptr;
    counts = builder_.CreateUninitializedVector(channels.size(), &out);
    for (const auto& channel : channels) *out++ = flatbuffers::EndianScalar(static_cast<std::int32_t>(channel.size()));
  }

  flatbuffers::Offset<flatbuffers::String> mac;
  if (!frame._deviceMac.empty()) mac = builder_.CreateString(frame._deviceMac);

  const float sample_rate = to_float(frame._sampleRate, "sampleRate");
  fb::SignalFrameBuilder table(builder_);
  if (!mac.IsNull()) table.add_deviceMac(mac);
  table.add_notifyKind(static_cast<fb::NotifyKind>(notify_kind_code(frame._notifyKind)));
  table.add_lastPackageCounter(clamp_int32(frame._lastPackageCounter));
  table.add_lastPackageIndex(frame._lastPackageIndex);
  table.add_lostPackageCount(frame._lostPackageCount);
  table.add_resolutionBits(frame._resolutionBits);
  table.add_resolutionSigned(frame._resolutionSigned);
  table.add_sampleRate(sample_rate);
  table.add_channelCount(frame._channelCount);
  table.add_channelMask(frame._channelMask);
  table.add_minPackageSampleCount(frame._minPackageSampleCount);
  table.add_packageSampleCount(frame._packageSampleCount);
  table.add_packageIndexLength(frame._packageIndexLength);
  table.add_k(frame.K);
  if (!samples.IsNull()) table.add_samples(samples);
  if (!counts.IsNull()) table.add_samplesPerChannel(counts);
  if (!fits_int32(frame._lastPackageCounter)) table.add_lastPackageCounterWide(frame._lastPackageCounter);
  if (!wide_samples.IsNull()) table.add_wideSamples(wide_samples);
  builder_.Finish(table.Finish());

  return {builder_.GetBufferPointer(), builder_.GetSize()};
}

// IEEE floats: every double converts to a float (one beyond range to an infinity).
static_assert(std::numeric_limits<float>::is_iec559 && std::numeric_limits<double>::is_iec559);

namespace {

// Copies samples with their float fields rounded to single precision, without a branch, and returns the
// largest magnitude those fields had. GCC 12 at -O2 and above drops the rounding of neighbouring fields
// when it pairs them into one vector itself, so where the vector unit is known the pairing is written out,
// and elsewhere each field is rounded in a loop of its own.
#if defined(__SSE2__)
// Both lanes through single precision and back.
__m128d round_pair(__m128d pair) { return _mm_cvtps_pd(_mm_cvtpd_ps(pair)); }

// One pass over each sample's four 16-byte lanes: [raw, data] and [impedance, saturation] are rounded
// (the raw half kept as it was), the other two copied as they are.
double copy_rounded(std::span<const Sample> from, std::span<Sample> into) {
  static_assert(sizeof(Sample) == 64 && offsetof(Sample, _data) == 8 && offsetof(Sample, _impedance) == 16 &&
                offsetof(Sample, _saturation) == 24);
  const __m128d magnitude = _mm_castsi128_pd(_mm_set1_epi64x(0x7fff'ffff'ffff'ffff));
  // Lane-wise maxima; a NaN operand yields the second one, so NaNs leave them alone. Only the upper lane
  // of the first is a field's (its lower one sees the raw values' bits).
  __m128d largest_data = _mm_setzero_pd();
  __m128d largest_pair = _mm_setzero_pd();
  const auto copy_one = [&](const Sample& sample, Sample& to) {
    const auto* in = reinterpret_cast<const __m128i*>(&sample);
    auto* out = reinterpret_cast<__m128i*>(&to);
    const __m128d raw_data = _mm_castsi128_pd(_mm_loadu_si128(in));
    const __m128d impedance_saturation = _mm_castsi128_pd(_mm_loadu_si128(in + 1));
    _mm_storeu_si128(out, _mm_castpd_si128(_mm_move_sd(round_pair(raw_data), raw_data)));
    _mm_storeu_si128(out + 1, _mm_castpd_si128(round_pair(impedance_saturation)));
    _mm_storeu_si128(out + 2, _mm_loadu_si128(in + 2));
    _mm_storeu_si128(out + 3, _mm_loadu_si128(in + 3));
    largest_data = _mm_max_pd(_mm_and_pd(raw_data, magnitude), largest_data);
    largest_pair = _mm_max_pd(_mm_and_pd(impedance_saturation, magnitude), largest_pair);
  };
  std::size_t k = 0;
  for (; k + 2 <= from.size(); k += 2) {
    copy_one(from[k], into[k]);
    copy_one(from[k + 1], into[k + 1]);
  }
  if (k < from.size()) copy_one(from[k], into[k]);
  const __m128d largest = _mm_max_pd(_mm_unpackhi_pd(largest_data, largest_data), largest_pair);
  return std::max(_mm_cvtsd_f64(largest), _mm_cvtsd_f64(_mm_unpackhi_pd(largest, largest)));
}
#else
template <double Sample::*Field>
double round_field_to_float(std::span<Sample> samples) {
  double largest = 0.0;
  for (Sample& s : samples) {
    largest = std::max(largest, std::fabs(s.*Field));
    s.*Field = static_cast<float>(s.*Field);
  }
  return largest;
}

double copy_rounded(std::span<const Sample> from, std::span<Sample> into) {
  std::copy(from.begin(), from.end(), into.begin());
  return std::max({round_field_to_float<&Sample::_data>(into), round_field_to_float<&Sample::_impedance>(into),
                   round_field_to_float<&Sample::_saturation>(into)});
}
#endif

}  // namespace

bool schema_round_trip(const SignalFrame& header, std::span<const std::span<const Sample>> channels,
                       SignalFrame& frame, ChannelSource* pool) {
  // The encoder's order of checks: every sample's floats, then the rate.
  std::vector<SignalFrame::Channel>& lists = frame._channelSamples;
  lists.resize(std::min(lists.size(), channels.size()));
  lists.reserve(channels.size());
  while (lists.size() < channels.size()) {
    lists.push_back(pool != nullptr ? pool->acquire_channel() : SignalFrame::Channel{});
  }
  for (std::size_t c = 0; c < channels.size(); ++c) {
    const std::span<const Sample> channel = channels[c];
    SignalFrame::Channel& into = lists[c];
    into.resize(channel.size());  // a kept channel holds as many samples already: nothing to fill
    // A magnitude beyond float range (an infinity, or a value the encoder refuses) is looked for again,
    // in order, to fail as the encoder does.
    if (copy_rounded(channel, into) > static_cast<double>(std::numeric_limits<float>::max())) [[unlikely]] {
      for (const Sample& s : channel) {
        to_float(s._data, "data");
        to_float(s._impedance, "impedance");
        to_float(s._saturation, "saturation");
      }
    }
  }
  frame._sampleRate = to_float(header._sampleRate, "sampleRate");

  // The kind travels as one byte.
  const std::optional<NotifyKind> kind =
      notify_kind_from_code(static_cast<std::uint8_t>(notify_kind_code(header._notifyKind)));
  if (!kind || !is_valid_utf8(header._deviceMac)) {
    frame.reset();
    return false;
  }
  frame._deviceMac = header._deviceMac;
  frame._notifyKind = *kind;
  frame._channelCount = header._channelCount;
  frame._packageSampleCount = header._packageSampleCount;
  frame._packageIndexLength = header._packageIndexLength;
  frame._lastPackageCounter = header._lastPackageCounter;
  frame._lastPackageIndex = header._lastPackageIndex;
  frame._lostPackageCount = header._lostPackageCount;
  frame._resolutionBits = header._resolutionBits;
  frame._resolutionSigned = header._resolutionSigned;
  frame._channelMask = header._channelMask;
  frame._minPackageSampleCount = header._minPackageSampleCount;
  frame.K = header.K;
  frame._startTimeStamp = 0;  // the time base is not carried
  frame._delay = 0;
  frame._startTimeSec = 0.0;
  return true;
}

SignalFrame& SignalFrame::from_flatbuffers_pooled(std::span<const std::uint8_t> buf, SignalFrame& data,
                                                  ChannelSource* pool) {
  data.reset();

  // The generated readers dereference scalars in place, so they need the
  // buffer's alignment; a misaligned view is decoded from an aligned copy.
  std::vector<std::uint8_t> aligned;
  if (reinterpret_cast<std::uintptr_t>(buf.data()) % kBufferAlignment != 0) {
    aligned.assign(buf.begin(), buf.end());
    buf = aligned;
  }

  flatbuffers::Verifier verifier(buf.data(), buf.size());
  if (!fb::VerifySignalFrameBuffer(verifier)) throw FrameCodecError("SignalFrame: malformed buffer");
  const fb::SignalFrame& table = *fb::GetSignalFrame(buf.data());

  if (const flatbuffers::String* mac = table.deviceMac()) {
    if (!is_valid_utf8(mac->string_view())) throw FrameCodecError("SignalFrame: device MAC is not valid UTF-8");
    data._deviceMac.assign(mac->c_str(), mac->size());
  }

  const int code = static_cast<int>(table.notifyKind());
  const std::optional<NotifyKind> kind = notify_kind_from_code(code);
  if (!kind) throw FrameCodecError(fmt::format("SignalFrame: notify kind {} has no record kind", code));

  const flatbuffers::Vector<const fb::Sample*>* samples = table.samples();
  const flatbuffers::Vector<const fb::WideSample*>* wide = table.wideSamples();
  const std::size_t n = samples != nullptr ? samples->size() : 0;
  if (wide != nullptr && wide->size() != n) {
    throw FrameCodecError(fmt::format("SignalFrame: {} wide samples for {} samples", wide->size(), n));
  }

  data._notifyKind = *kind;
  data._lastPackageCounter = table.lastPackageCounterWide().value_or(table.lastPackageCounter());
  data._lastPackageIndex = table.lastPackageIndex();
  data._lostPackageCount = table.lostPackageCount();
  data._resolutionBits = table.resolutionBits();
  data._resolutionSigned = table.resolutionSigned();
  data._sampleRate = table.sampleRate();
  data._channelCount = table.channelCount();
  data._channelMask = table.channelMask();
  data._minPackageSampleCount = table.minPackageSampleCount();
  data._packageSampleCount = table.packageSampleCount();
  data._packageIndexLength = table.packageIndexLength();
  data.K = table.k();

  // Counts that add up to more than the vector holds cut the channel being
  // filled and leave later ones empty; counts that add up to less leave the
  // remaining structs unread.
  const flatbuffers::Vector<std::int32_t>* counts = table.samplesPerChannel();
  const std::size_t m = counts != nullptr ? counts->size() : 0;
  data._channelSamples.reserve(m);
  std::size_t p = 0;
  for (std::size_t c = 0; c < m; ++c) {
    const std::int32_t count = counts->Get(static_cast<flatbuffers::uoffset_t>(c));
    const std::size_t take = count <= 0 ? 0 : std::min(static_cast<std::size_t>(count), n - p);
    Channel channel = pool != nullptr ? pool->acquire_channel() : Channel{};
    if (take > 0) read_samples(*samples, wide, p, take, channel);  // the vector may be absent when nothing is taken
    p += take;
    data._channelSamples.push_back(std::move(channel));
  }
  return data;
}

}  // namespace sensor
