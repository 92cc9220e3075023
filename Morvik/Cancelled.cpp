/*
 * Tests a stored failure's type by rethrowing it; null, meaning no failure, answers false.
 */
#include "Morvik/Cancelled.h"

namespace Morvik {

bool isCancellation(const std::exception_ptr& failure) {
    if (!failure) return false;
    try {
        std::rethrow_exception(failure);
    } catch (const Cancelled&) {
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace Morvik
