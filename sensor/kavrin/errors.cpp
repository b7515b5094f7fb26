/*
 * Rethrows a stored exception to find its type, then gives a thrower of an equivalent new
 * exception, a name for the type, or its text. Handlers are tried top down, with std::exception
 * after the specific types. The pointer must not be null, as std::rethrow_exception requires.
 */
#include "sensor/kavrin/errors.hpp"

#include "duver/types.hpp"
#include "sensor/toolbox/run_on.hpp"

namespace sensor::kavrin {

namespace {

// The first listed type that matches wins, so a type listed after one of its own bases would never
// be chosen. The result is empty when none matches.
template <class... Errors>
std::function<void()> copier_for_one_of(const std::exception& x) {
  std::function<void()> thrower;
  auto try_type = [&]<class E>() {
    // The text is copied because the thrower outlives x; a class derived from E comes back as
    // plain E.
    if (!thrower && dynamic_cast<const E*>(&x)) thrower = [text = std::string(x.what())] { throw E(text); };
  };
  (try_type.template operator()<Errors>(), ...);
  return thrower;
}

}  // namespace

std::function<void()> failure_copier(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const TimeoutError&) {
    return [] { throw TimeoutError(); };
  } catch (const LoopClosedError& x) {
    std::string loop = x.what();
    // Keeps what follows the first ": ", so "a: b" is rebuilt from "b"; text without it is passed
    // whole.
    if (auto colon = loop.find(": "); colon != std::string::npos) loop.erase(0, colon + 2);
    return [loop] { throw LoopClosedError(loop); };
  } catch (const std::system_error& x) {
    return [code = x.code()] { throw std::system_error(code); };
  } catch (const std::exception& x) {
    if (auto thrower = copier_for_one_of<DecodeError, RangeError, InvalidValueError, MissingDataError, ProtocolError,
                                         CommandError, ResponseTimeoutError, ConnectionError, ConnectTimeoutError,
                                         DisconnectError, StreamError, duver::BleError, duver::DiscoveryTimeout,
                                         duver::DiscoveryError>(x))
      return thrower;
    return [text = std::string(x.what())] { throw std::runtime_error(text); };
  } catch (...) {
    return [] { throw std::runtime_error("unknown failure"); };
  }
}

std::string failure_type_name(const std::exception_ptr& e) {
  // Tested first, since a cancellation carried by a std::system_error would otherwise be named
  // "SystemError".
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
