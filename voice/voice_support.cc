/*
 * Sorts a stored exception by rethrowing it and seeing which handler catches it; a null pointer
 * gives an empty message or false.
 */
#include "voice/voice_support.h"

#include "voice/speech_protocol.h"

namespace quelo::voice {

std::string MessageOf(const std::exception_ptr& failure) {
  if (!failure) return {};
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown failure.";
  }
}

bool IsRetryable(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    // Types derived from RequestFailedError match here too; anything else, a cancellation included
    // unless it derives from it, is not retried.
    std::rethrow_exception(failure);
  } catch (const RequestFailedError&) {
    return true;
  } catch (...) {
    return false;
  }
}

bool IsCancellation(const std::exception_ptr& failure) {
  if (!failure) return false;
  try {
    std::rethrow_exception(failure);
  } catch (const OperationCanceled&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace quelo::voice
