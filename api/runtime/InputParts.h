#pragma once
// The convenience form of a typed client's operations: an input given as its
// parts (the query record, the Accept headers, the body) in any order and
// with any of them left out. Each part goes to the member whose type takes it;
// the members not given keep their defaults. Compile-time only: a part that
// fits no member does not compile.

#include <type_traits>
#include <utility>

namespace api {

namespace detail {

template <class Input, class Part>
constexpr bool fitsInput() {
    return requires(Input & in, Part && part) { in.query = std::forward<Part>(part); }
    || requires(Input & in, Part && part) { in.headers = std::forward<Part>(part); }
    || requires(Input & in, Part && part) { in.body = std::forward<Part>(part); };
}

template <class Input, class Part>
void placeInputPart(Input& in, Part&& part) {
    if constexpr (requires { in.query = std::forward<Part>(part); })
        in.query = std::forward<Part>(part);
    else if constexpr (requires { in.headers = std::forward<Part>(part); })
        in.headers = std::forward<Part>(part);
    else
        in.body = std::forward<Part>(part);
}

}  // namespace detail

// Parts of Input, and not the whole Input alone (that is the other form).
template <class Input, class... Parts>
concept InputParts = !(sizeof...(Parts) == 1 && (std::is_same_v<std::remove_cvref_t<Parts>, Input> && ...)) &&
                     (detail::fitsInput<Input, Parts>() && ...);

template <class Input, class... Parts>
Input gatherInput(Parts&&... parts) {
    Input in;
    (detail::placeInputPart(in, std::forward<Parts>(parts)), ...);
    return in;
}

}  // namespace api
