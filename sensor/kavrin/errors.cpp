#include "sensor/kavrin/errors.hpp"

#include "duver/types.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor::kavrin {

std::string failure_type_name(const std::exception_ptr& e) {
  if (is_cancellation(e)) return "CancelledError";
  try {
    std::rethrow_exception(e);
  } catch (const KavrinError& err) {
    return std::string(err.type_name());
  } catch (const TimeoutError&) {
    return "TimeoutError";
  } catch (const LoopClosedError&) {
    return "LoopClosedError";
  } catch (const duver::BleError&) {
    return "BleError";
  } catch (const std::system_error&) {
    return "SystemError";
  } catch (const std::exception&) {
    return "Exception";
  } catch (...) {
    return "UnknownError";
  }
}

std::string failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& err) {
    return err.what();
  } catch (...) {
    return {};
  }
}

}  // namespace sensor::kavrin
