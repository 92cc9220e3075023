/*
 * Builds a curl transport with fixed time limits and, when the development setting names a PEM
 * file, loads it as the CA certificates, throwing before any transport exists if the file is
 * unusable.
 */
#include "Morvik/ServiceTransport.h"

#include <stdexcept>

#include "platform/AtomicFile.h"
#include "platform/DevelopmentSettings.h"

namespace Morvik {

std::shared_ptr<api::CurlTransport> makeServiceTransport() {
    api::CurlTransport::Settings settings;
    settings.requestTimeout = std::chrono::milliseconds(12'000);
    settings.resourceTimeout = std::chrono::milliseconds(20'000);
    if (auto file = platform::developmentSetting(platform::DevelopmentSetting::serviceCaFile)) {
        std::string pem;
        try {
            pem = platform::readFile(*file, 1024 * 1024);
        } catch (const std::exception&) {
            throw std::runtime_error("VELKO_SERVICE_CA_FILE cannot be read");
        }
        // Only the PEM header is searched for: a DER file is refused here, a damaged PEM body is
        // not.
        if (pem.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
            throw std::runtime_error("VELKO_SERVICE_CA_FILE holds no certificate");
        settings.caCertificatesPem = std::move(pem);
    }
    return std::make_shared<api::CurlTransport>(std::move(settings));
}

}  // namespace Morvik
