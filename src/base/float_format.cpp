/*
 * Prints doubles with the fewest digits that read back to the same value. Shortest extracts the
 * digits and the place of the decimal point, and AppendE or AppendF lays them out. The two public
 * functions differ in when they switch to exponent form and in how they write the exponent.
 */
#include "base/float_format.h"

#include <charconv>
#include <cmath>

namespace edge {
namespace {

// The shortest decimal digits of |f| and the position of the decimal point: the value is
// 0.<digits> * 10^dp.
struct Decimal {
  std::string digits;
  int dp = 0;
};

Decimal Shortest(double f) {
  char buf[64];
  // The scientific form is easy to take apart: 1500 gives "1.5e+03", so digits is "15" and dp is
  // 4.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(f), std::chars_format::scientific);
  Decimal d;
  const char* p = buf;
  const char* end = res.ptr;
  for (; p < end && *p != 'e'; ++p) {
    if (*p != '.') d.digits += *p;
  }
  int exp = 0;
  if (p < end) {
    ++p;
    // from_chars does not accept a leading plus sign.
    if (p < end && *p == '+') ++p;
    std::from_chars(p, end, exp);
  }
  d.dp = exp + 1;
  if (d.digits == "0") d.dp = 1;  // zero
  return d;
}

void AppendE(std::string& out, const Decimal& d, bool clean_exponent) {
  out += d.digits[0];
  if (d.digits.size() > 1) {
    out += '.';
    out.append(d.digits, 1);
  }
  out += 'e';
  int exp = d.dp - 1;
  if (d.digits == "0") exp = 0;
  out += exp < 0 ? '-' : '+';
  if (exp < 0) exp = -exp;
  // The exponent is padded to two digits unless clean_exponent is set: "1e-07" against "1e-7".
  if (exp < 10 && !clean_exponent) out += '0';
  out += std::to_string(exp);
}

void AppendF(std::string& out, const Decimal& d) {
  const int nd = static_cast<int>(d.digits.size());
  // With digits "15", dp -1 gives "0.015", dp 4 gives "1500" and dp 1 gives "1.5".
  if (d.dp <= 0) {
    out += "0.";
    out.append(-d.dp, '0');
    out += d.digits;
  } else if (d.dp >= nd) {
    out += d.digits;
    out.append(d.dp - nd, '0');
  } else {
    out.append(d.digits, 0, d.dp);
    out += '.';
    out.append(d.digits, d.dp);
  }
}

}  // namespace

std::string FormatFloatG(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(f)) out += '-';
  const Decimal d = Shortest(f);
  const int exp = d.dp - 1;
  if (f != 0 && (exp < -4 || exp >= 6)) {
    AppendE(out, d, false);
  } else {
    AppendF(out, d);
  }
  return out;
}

std::string FormatFloatJSON(double f) {
  std::string out;
  if (std::signbit(f) && f != 0) out += '-';
  // Zero must leave before the range test below, which would send it to the exponent form.
  if (f == 0) return std::signbit(f) ? "-0" : "0";
  const Decimal d = Shortest(f);
  const double a = std::fabs(f);
  if (a < 1e-6 || a >= 1e21) {
    AppendE(out, d, true);
  } else {
    AppendF(out, d);
  }
  return out;
}

}  // namespace edge
