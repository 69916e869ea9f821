#pragma once
// `Overloaded`: one visitor out of several lambdas, for std::visit over a variant.

namespace quil_base::base {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace quil_base::base
