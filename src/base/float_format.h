// Go's shortest float texts: fmt's %v and encoding/json's number form.
#pragma once

#include <string>

namespace edge {

// Go's strconv.FormatFloat(f, 'g', -1, 64), as fmt's %v prints a float64: the shortest
// digits that read back exactly, in 'e' form ("1e+06") when the decimal exponent is
// below -4 or at least 6.
std::string FormatFloatG(double f);
// encoding/json's float64 text: shortest digits, 'f' form unless |f| < 1e-6 or >= 1e21,
// exponents without a leading zero ("1e-7"). Not for NaN or infinities.
std::string FormatFloatJSON(double f);

}  // namespace edge
