#pragma once
// An optional member that a document writes as an explicit JSON null when it
// has no value, where an ordinary optional member leaves its key out.
// Equality: both empty, or both holding equal values.
#include <optional>
#include <utility>

namespace Morvik {

template <typename T>
struct EncodedNull {
    std::optional<T> value;

    EncodedNull() = default;
    EncodedNull(std::optional<T> v) : value(std::move(v)) {}
    EncodedNull(T v) : value(std::move(v)) {}

    friend bool operator==(const EncodedNull&, const EncodedNull&) = default;
};

}  // namespace Morvik
