/*
 * Turns the length-prefixed AD structures of advertisements and scan responses into one
 * accumulated AdvertisingData. The merge method walks the structures and hands each content to a
 * helper chosen by type. UUIDs of every width end up as 128-bit text, so the same UUID sent in two
 * widths is recognised as one.
 */
#include "hci/advertising.hpp"

#include <algorithm>

#include "hci/att.hpp"
#include "sensor/toolbox/gcc_false_positives.hpp"

namespace hci {

namespace {

void add_uuids(AdvertisingData& d, std::span<const std::uint8_t> content, std::size_t width) {
  // A remainder shorter than one UUID is ignored: 5 octets at width 2 give two UUIDs.
  for (std::size_t pos = 0; pos + width <= content.size(); pos += width) {
    Bytes wire(content.begin() + static_cast<std::ptrdiff_t>(pos), content.begin() + static_cast<std::ptrdiff_t>(pos + width));
    // Uuid::from_wire takes only 2 or 16 octets, so the four are widened here first, replacing
    // octets 12 to 15 of the base.
    if (width == 4) {  // a 32-bit UUID sits on the base as the 16-bit ones do
      Uuid u = Uuid::from_16(0);
      std::copy(wire.begin(), wire.end(), u.le.begin() + 12);
      wire.assign(u.le.begin(), u.le.end());
    }
    const std::string text = Uuid::from_wire(wire).text();
    if (std::find(d.service_uuids.begin(), d.service_uuids.end(), text) == d.service_uuids.end())
      d.service_uuids.push_back(text);
  }
}

void add_service_data(AdvertisingData& d, std::span<const std::uint8_t> content, std::size_t width) {
  if (content.size() < width) return;
  Uuid u = Uuid::from_16(0);
  if (width == 16) {
    std::copy(content.begin(), content.begin() + 16, u.le.begin());
  } else {
    std::copy(content.begin(), content.begin() + static_cast<std::ptrdiff_t>(width), u.le.begin() + 12);
  }
  // Later data for the same UUID replaces the earlier data. Content that holds just the UUID
  // leaves an empty entry.
  d.service_data[u.text()] = Bytes(content.begin() + static_cast<std::ptrdiff_t>(width), content.end());
}

void set_name(AdvertisingData& d, std::span<const std::uint8_t> content, bool complete) {
  // A shortened name may replace another shortened one, and a complete name replaces either kind.
  if (d.name_complete && !complete) return;
  d.name = std::string(content.begin(), content.end());
  d.name_complete = complete;
}

}  // namespace

void AdvertisingData::merge(std::span<const std::uint8_t> data) {
  std::size_t pos = 0;
  while (pos < data.size()) {
    const std::size_t length = data[pos];
    if (length == 0) break;  // the rest is padding
    // The length octet counts the type but not itself. For 02 01 06 the length is 2, the content
    // is one octet, and the next structure starts 3 octets on.
    if (pos + 1 + length > data.size()) break;
    const std::uint8_t type = data[pos + 1];
    // The length is at least 1 here because zero ended the loop above, so the subtraction cannot
    // wrap.
    const auto content = data.subspan(pos + 2, length - 1);
    switch (type) {
      case ad::INCOMPLETE_16:
      case ad::COMPLETE_16: add_uuids(*this, content, 2); break;
      case ad::INCOMPLETE_32:
      case ad::COMPLETE_32: add_uuids(*this, content, 4); break;
      case ad::INCOMPLETE_128:
      case ad::COMPLETE_128: add_uuids(*this, content, 16); break;
      case ad::SHORTENED_NAME: set_name(*this, content, false); break;
      case ad::COMPLETE_NAME: set_name(*this, content, true); break;
      case ad::SERVICE_DATA_16: add_service_data(*this, content, 2); break;
      case ad::SERVICE_DATA_32: add_service_data(*this, content, 4); break;
      case ad::SERVICE_DATA_128: add_service_data(*this, content, 16); break;
      default: break;
    }
    pos += 1 + length;
  }
}

Bytes ad_structure(std::uint8_t type, std::span<const std::uint8_t> content) {
  Bytes out{static_cast<std::uint8_t>(content.size() + 1), type};
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_BEGIN
  out.insert(out.end(), content.begin(), content.end());
  SENSOR_GCC_BOUNDS_FALSE_POSITIVE_END
  return out;
}

}  // namespace hci
