#pragma once
// The installer's outcome: a value, or one fixed error code ("cli_conflict",
// "skill_conflict", "storage_unavailable", ...), never free text.
//
// Thread safety: a plain value.
#include <optional>
#include <string>
#include <utility>

namespace kestrow_agent::install {

template <class T>
struct Result {
    std::optional<T> value;
    std::string error;

    bool ok() const { return value.has_value(); }
    static Result success(T v) { return Result{std::move(v), {}}; }
    static Result failure(std::string code) { return Result{std::nullopt, std::move(code)}; }
};

// Success without a value.
struct Done {};

}  // namespace kestrow_agent::install
