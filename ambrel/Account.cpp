/*
 * Answers whether a recovery is complete: all three conditions must hold at once.
 */
#include "ambrel/Account.h"

#include "ambrel/Text.h"

namespace ambrel::updates {

using text::is;

bool completesRecovery(bool resumePending, bool succeeded, Text phase) noexcept {
    return resumePending && succeeded && is(phase, "connected");
}

}  // namespace ambrel::updates
