#include "sensor/worker_link/cbor_record.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <string>

namespace sensor {
namespace {

// Builds the record as the library's own reader does, refusing to open a level past the bound.
class BoundedDomBuilder : public nlohmann::detail::json_sax_dom_parser<WireRecord> {
  using Base = nlohmann::detail::json_sax_dom_parser<WireRecord>;

 public:
  BoundedDomBuilder(WireRecord& result, std::size_t max_nesting) : Base(result, true), max_nesting_(max_nesting) {}

  bool start_object(std::size_t elements) {
    enter();
    return Base::start_object(elements);
  }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t elements) {
    enter();
    return Base::start_array(elements);
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }

 private:
  void enter() {
    if (++depth_ > max_nesting_)
      throw std::invalid_argument(fmt::format("record nests deeper than {} levels", max_nesting_));
  }

  std::size_t max_nesting_;
  std::size_t depth_ = 0;
};

}  // namespace

WireRecord decode_cbor_record(std::span<const std::uint8_t> bytes, std::size_t max_nesting) {
  WireRecord record;
  BoundedDomBuilder builder(record, max_nesting);
  try {
    WireRecord::sax_parse(bytes.begin(), bytes.end(), &builder, nlohmann::json::input_format_t::cbor);
  } catch (const nlohmann::json::exception& e) {
    throw std::invalid_argument(e.what());
  }
  return record;
}

}  // namespace sensor
