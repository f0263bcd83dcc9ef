// SPDX-License-Identifier: Apache-2.0
// Stream output of the value types: vectors as "(x, y, z)", matrices row by row as
// "[[a00, a01], [a10, a11]]", each element with the stream's own format (precision, flags,
// locale), a width applying to the whole text. Kept out of the value types' own headers,
// so that device code does not pull in <ostream>.
#pragma once

#include <quvcuda/cuvect2.hpp>
#include <quvcuda/cuvect2f.hpp>
#include <quvcuda/cuvect3.hpp>
#include <quvcuda/cuvect3f.hpp>
#include <quvcuda/cuvect4.hpp>
#include <quvcuda/cuvect4f.hpp>

#include <ostream>
#include <sstream>

namespace quvcuda {
namespace detail {

inline std::ostringstream formatted_like(std::ostream const& os) {
    std::ostringstream s;
    s.flags(os.flags());
    s.precision(os.precision());
    s.fill(os.fill());
    s.imbue(os.getloc());
    return s;
}

template <class V>
std::ostream& put_vector(std::ostream& os, V const& v, int n) {
    std::ostringstream s = formatted_like(os);
    s << '(';
    for (int i = 0; i < n; ++i) s << (i ? ", " : "") << v[i];
    s << ')';
    return os << s.str();
}

template <class M>
std::ostream& put_matrix(std::ostream& os, M const& a, int n) {
    std::ostringstream s = formatted_like(os);
    s << '[';
    for (int i = 0; i < n; ++i) {
        s << (i ? ", [" : "[");
        for (int j = 0; j < n; ++j) s << (j ? ", " : "") << a(i, j);
        s << ']';
    }
    s << ']';
    return os << s.str();
}

}  // namespace detail

inline std::ostream& operator<<(std::ostream& os, cuvect2 const& v) { return detail::put_vector(os, v, 2); }
inline std::ostream& operator<<(std::ostream& os, cuvect2f const& v) { return detail::put_vector(os, v, 2); }
inline std::ostream& operator<<(std::ostream& os, cuvect3 const& v) { return detail::put_vector(os, v, 3); }
inline std::ostream& operator<<(std::ostream& os, cuvect3f const& v) { return detail::put_vector(os, v, 3); }
inline std::ostream& operator<<(std::ostream& os, cuvect4 const& v) { return detail::put_vector(os, v, 4); }
inline std::ostream& operator<<(std::ostream& os, cuvect4f const& v) { return detail::put_vector(os, v, 4); }
inline std::ostream& operator<<(std::ostream& os, cumat2 const& a) { return detail::put_matrix(os, a, 2); }
inline std::ostream& operator<<(std::ostream& os, cumat2f const& a) { return detail::put_matrix(os, a, 2); }
inline std::ostream& operator<<(std::ostream& os, cumat3 const& a) { return detail::put_matrix(os, a, 3); }
inline std::ostream& operator<<(std::ostream& os, cumat3f const& a) { return detail::put_matrix(os, a, 3); }
inline std::ostream& operator<<(std::ostream& os, cumat4 const& a) { return detail::put_matrix(os, a, 4); }
inline std::ostream& operator<<(std::ostream& os, cumat4f const& a) { return detail::put_matrix(os, a, 4); }

}  // namespace quvcuda
