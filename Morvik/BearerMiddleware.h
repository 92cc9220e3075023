#pragma once
// Adds "Authorization: Bearer <token>" to every request, replacing any value
// the request had, and passes the answer back unchanged. The token is a
// secret: it is never logged, and client errors never print header values.
// Immutable; safe to share between concurrent calls.
#include <string>
#include <utility>

#include "api/runtime/Client.h"

namespace Morvik {

class BearerMiddleware final : public api::ClientMiddleware {
public:
    explicit BearerMiddleware(std::string token) : token_(std::move(token)) {}

    api::ResponseWithBody intercept(const api::Request& request, const api::Body& body, const std::string& baseURL,
                                    std::string_view, const Next& next) const override {
        api::Request authorised = request;
        authorised.headers.set("Authorization", "Bearer " + token_);
        return next(authorised, body, baseURL);
    }

private:
    std::string token_;
};

}  // namespace Morvik
