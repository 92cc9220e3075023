#pragma once
// The HTTPS transport of the account service and the VPN service, one per
// object that talks to them: a 12 s request time-out, a 20 s resource
// time-out, no cookies, no redirects (api::CurlTransport's rules).
//
// Trust is the system's store. A development build may name the only trust
// anchor instead, a PEM file in VELKO_SERVICE_CA_FILE (the stand-in
// services' test CA), read once per transport and at most 1 MiB; a file that
// cannot be read raises std::runtime_error rather than fall back to the
// system store. A release build reads no setting.
//
// Thread safety: a plain function; the transport serves concurrent calls.
#include <memory>

#include "api/runtime/CurlTransport.h"

namespace Morvik {

std::shared_ptr<api::CurlTransport> makeServiceTransport();

}  // namespace Morvik
