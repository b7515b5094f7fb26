#pragma once
// Field writing and reading for the sensors' byte layouts.

#include "duver/types.hpp"
#include "sensor/toolbox/byte_io.hpp"

namespace sim {

using duver::Bytes;
using sensor::ByteReader;
using sensor::ByteWriter;

}  // namespace sim
