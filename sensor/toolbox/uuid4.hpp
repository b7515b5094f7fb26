#pragma once
// Random version-4 UUIDs in their text form: 36 characters, lower-case hexadecimal digits in groups
// of 8, 4, 4, 4 and 12 joined by "-".

#include <string>

namespace sensor {

// 122 random bits from the kernel's generator, so ids never repeat across processes or restarts.
// Throws std::system_error when the kernel refuses randomness.
std::string random_uuid4();

}  // namespace sensor
