#include "Brisko/ValidatedStartRequest.h"

namespace Brisko {

ValidatedStartRequest ValidatedStartRequest::check(TunnelStartRequest request,
                                                   std::chrono::system_clock::time_point now) {
    request.validate(now);
    return ValidatedStartRequest(std::move(request));
}

}  // namespace Brisko
