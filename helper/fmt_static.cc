// fmt's compiled part, built into corvane-helper itself. Debian ships fmt
// as a shared object only, and that object needs the shared C++ runtime,
// which the helper links statically (helper/CMakeLists.txt). The header
// defines the library's functions when compiled without FMT_HEADER_ONLY;
// the templates below are the ones the rest of the program calls
// out of line (format.h declares them extern).
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

}  // namespace detail
FMT_END_NAMESPACE
