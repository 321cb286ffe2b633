// Type traits for kernel code. The image has no C++ library headers, and the kernel's sources
// see none on the host either: the traits are the kernel's own on both builds, on the
// compiler's builtins where both compilers have one.
#pragma once

namespace varnu::ktl {

template <typename T, T v>
struct integral_constant {
    static constexpr T value = v;
};
using true_type = integral_constant<bool, true>;
using false_type = integral_constant<bool, false>;

template <typename A, typename B>
inline constexpr bool is_same_v = __is_same(A, B);

template <typename T> struct remove_reference { using type = T; };
template <typename T> struct remove_reference<T&> { using type = T; };
template <typename T> struct remove_reference<T&&> { using type = T; };
template <typename T> using remove_reference_t = typename remove_reference<T>::type;

template <typename T> struct remove_cv { using type = T; };
template <typename T> struct remove_cv<const T> { using type = T; };
template <typename T> struct remove_cv<volatile T> { using type = T; };
template <typename T> struct remove_cv<const volatile T> { using type = T; };
template <typename T> using remove_cv_t = typename remove_cv<T>::type;

template <bool B, typename T, typename F> struct conditional { using type = T; };
template <typename T, typename F> struct conditional<false, T, F> { using type = F; };
template <bool B, typename T, typename F> using conditional_t = typename conditional<B, T, F>::type;

template <bool B, typename T = void> struct enable_if {};
template <typename T> struct enable_if<true, T> { using type = T; };
template <bool B, typename T = void> using enable_if_t = typename enable_if<B, T>::type;

namespace traits_detail {

template <typename T> struct integral : false_type {};
template <> struct integral<bool> : true_type {};
template <> struct integral<char> : true_type {};
template <> struct integral<signed char> : true_type {};
template <> struct integral<unsigned char> : true_type {};
template <> struct integral<wchar_t> : true_type {};
template <> struct integral<char8_t> : true_type {};
template <> struct integral<char16_t> : true_type {};
template <> struct integral<char32_t> : true_type {};
template <> struct integral<short> : true_type {};
template <> struct integral<unsigned short> : true_type {};
template <> struct integral<int> : true_type {};
template <> struct integral<unsigned int> : true_type {};
template <> struct integral<long> : true_type {};
template <> struct integral<unsigned long> : true_type {};
template <> struct integral<long long> : true_type {};
template <> struct integral<unsigned long long> : true_type {};

template <typename T> struct pointer : false_type {};
template <typename T> struct pointer<T*> : true_type {};

// Signedness of an integer type (false for every other type: the kernel has no floating point).
template <typename T, bool = integral<T>::value> struct sign {
    static constexpr bool is_signed = T(-1) < T(0);
};
template <typename T> struct sign<T, false> {
    static constexpr bool is_signed = false;
};

}  // namespace traits_detail

template <typename T>
inline constexpr bool is_integral_v = traits_detail::integral<remove_cv_t<T>>::value;
template <typename T>
inline constexpr bool is_pointer_v = traits_detail::pointer<remove_cv_t<T>>::value;
template <typename T>
inline constexpr bool is_signed_v = traits_detail::sign<remove_cv_t<T>>::is_signed;
template <typename T>
inline constexpr bool is_unsigned_v = is_integral_v<T> && !is_signed_v<T>;
template <typename T>
inline constexpr bool is_trivially_copyable_v = __is_trivially_copyable(T);

template <typename T> struct make_unsigned { using type = T; };
template <> struct make_unsigned<char> { using type = unsigned char; };
template <> struct make_unsigned<signed char> { using type = unsigned char; };
template <> struct make_unsigned<short> { using type = unsigned short; };
template <> struct make_unsigned<int> { using type = unsigned int; };
template <> struct make_unsigned<long> { using type = unsigned long; };
template <> struct make_unsigned<long long> { using type = unsigned long long; };
template <typename T> using make_unsigned_t = typename make_unsigned<remove_cv_t<T>>::type;

template <typename T> struct make_signed { using type = T; };
template <> struct make_signed<char> { using type = signed char; };
template <> struct make_signed<unsigned char> { using type = signed char; };
template <> struct make_signed<unsigned short> { using type = short; };
template <> struct make_signed<unsigned int> { using type = int; };
template <> struct make_signed<unsigned long> { using type = long; };
template <> struct make_signed<unsigned long long> { using type = long long; };
template <typename T> using make_signed_t = typename make_signed<remove_cv_t<T>>::type;

}  // namespace varnu::ktl
