// The Go-verb formatter: a small printf that follows Go's fmt for the verbs in use.
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/float_format.h"
#include "base/utf8.h"

namespace edge {
namespace {

constexpr char kLowerHex[] = "0123456789abcdef";
constexpr char kUpperHex[] = "0123456789ABCDEF";

// One parsed conversion: flags, width, precision and verb.
struct Directive {
  char32_t verb = 'v';
  bool plus = false;    // '+' for numbers, ASCII-only quoting for %+q
  bool plus_v = false;  // %+v: field names in records
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // -1 means not given, for width and precision alike; a precision of 0 is a real request, as in
  // "%.0f".
  int width = -1;
  int prec = -1;
};

void AppendVerbChar(std::string& out, char32_t verb) { utf8::AppendRune(out, verb); }

const char* TypeName(const FmtArg& a) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      return "string";
    case FmtArg::Kind::kInt:
      return "int";
    case FmtArg::Kind::kUint:
      return "uint";
    case FmtArg::Kind::kBool:
      return "bool";
    case FmtArg::Kind::kFloat:
      return "float64";
    case FmtArg::Kind::kDuration:
      return "time.Duration";
    case FmtArg::Kind::kError:
      return "error";
    case FmtArg::Kind::kCustom:
      return "value";
  }
  return "value";
}

bool IsNilError(const FmtArg& a) { return a.kind() == FmtArg::Kind::kError && !a.err(); }

// The value as %v prints it (used inside %!verb(type=value) and %!(EXTRA ...)).
void AppendPlain(std::string& out, const FmtArg& a) { fmt_detail::Append(out, a, 'v', false); }

// Reports a verb that does not fit the argument inside the output instead of failing: "%d" with
// the string "hi" gives "%!d(string=hi)". The value is printed with 'v', which every built-in kind
// accepts, so this does not call itself again.
void BadVerb(std::string& out, const FmtArg& a, char32_t verb) {
  out += "%!";
  AppendVerbChar(out, verb);
  out += '(';
  if (IsNilError(a)) {
    out += "<nil>";
  } else {
    out += TypeName(a);
    out += '=';
    AppendPlain(out, a);
  }
  out += ')';
}

// Digits come out lowest first, so they are collected in buf and copied in reverse. The do loop
// makes 0 print as "0", and buf has room for the 64 digits of the largest value in base 2.
void AppendUnsigned(std::string& out, uint64_t v, int base, bool upper) {
  char buf[72];
  const char* digits = upper ? kUpperHex : kLowerHex;
  int n = 0;
  do {
    buf[n++] = digits[v % base];
    v /= base;
  } while (v != 0);
  while (n > 0) out += buf[--n];
}

void AppendHexBytes(std::string& out, std::string_view s, bool upper, bool spaced) {
  const char* digits = upper ? kUpperHex : kLowerHex;
  out.reserve(out.size() + s.size() * (spaced ? 3 : 2));
  for (size_t i = 0; i < s.size(); ++i) {
    if (spaced && i > 0) out += ' ';
    const auto b = static_cast<unsigned char>(s[i]);
    out += digits[b >> 4];
    out += digits[b & 0xF];
  }
}

// Go's strconv.QuoteRune for %q of an integer.
void AppendQuotedRune(std::string& out, char32_t r) {
  // Surrogates and values past the last code point cannot be encoded, so the replacement rune
  // stands in for them.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string enc;
  utf8::AppendRune(enc, r);
  std::string q = Quote(enc);  // "..." with Go's escapes
  // Quote does the escaping; only its surrounding double quotes are dropped here.
  std::string_view body(q.data() + 1, q.size() - 2);
  out += '\'';
  // The two quote characters swap roles: Quote escapes the double quote and leaves the single one,
  // while a text in single quotes needs the opposite.
  if (body == "\\\"") {
    out += '"';
  } else if (body == "'") {
    out += "\\'";
  } else {
    out += body;
  }
  out += '\'';
}

void AppendInteger(std::string& out, const FmtArg& a, const Directive& sp) {
  const bool neg = a.kind() == FmtArg::Kind::kInt && a.i() < 0;
  // The magnitude is computed in unsigned arithmetic because negating the smallest int64_t would
  // overflow; this way it yields 2^63.
  const uint64_t mag = a.kind() == FmtArg::Kind::kInt
                           ? (neg ? 0 - static_cast<uint64_t>(a.i()) : static_cast<uint64_t>(a.i()))
                           : a.u();
  switch (sp.verb) {
    case 'v':
    case 'd':
    case 'x':
    case 'X':
    case 'o':
    case 'b': {
      if (neg) {
        out += '-';
      } else if (sp.plus) {
        out += '+';
      } else if (sp.space) {
        out += ' ';
      }
      int base = 10;
      if (sp.verb == 'x' || sp.verb == 'X') base = 16;
      if (sp.verb == 'o') base = 8;
      if (sp.verb == 'b') base = 2;
      // The prefix follows the sign, so "%#x" of -255 gives "-0xff".
      if (sp.sharp && base == 16) out += sp.verb == 'X' ? "0X" : "0x";
      // Zero gets no octal prefix, as it would print as "00".
      if (sp.sharp && base == 8 && mag != 0) out += '0';
      AppendUnsigned(out, mag, base, sp.verb == 'X');
      return;
    }
    case 'c':
      // neg has to be tested as well as the range, because mag has lost the sign: -65 would
      // otherwise print as "A".
      utf8::AppendRune(out, neg || mag > 0x10FFFF ? utf8::kRuneError : char32_t(mag));
      return;
    case 'q':
      AppendQuotedRune(out, neg || mag > 0x10FFFF ? utf8::kRuneError : char32_t(mag));
      return;
    default:
      BadVerb(out, a, sp.verb);
  }
}

void AppendFloat(std::string& out, const FmtArg& a, const Directive& sp) {
  const double f = a.f();
  switch (sp.verb) {
    case 'v':
    case 'g':
    case 'G':
    case 'e':
    case 'E':
    case 'f':
    case 'F':
      break;
    default:
      BadVerb(out, a, sp.verb);
      return;
  }
  if (std::isnan(f)) {
    out += "NaN";
    return;
  }
  // Only non-negative values get a sign here; the conversions below write the minus themselves.
  // When both flags are set, plus wins over space.
  if (!std::signbit(f) && (sp.plus || sp.space)) out += sp.plus ? '+' : ' ';
  if (std::isinf(f)) {
    // With either flag set the sign is already in out, so only "Inf" is added; without one,
    // positive infinity still shows its plus.
    out += f < 0 ? "-Inf" : (sp.plus || sp.space ? "Inf" : "+Inf");
    return;
  }
  if (sp.verb == 'v' || ((sp.verb == 'g' || sp.verb == 'G') && sp.prec < 0)) {
    std::string s = FormatFloatG(f);
    if (sp.verb == 'G') {
      for (char& c : s) {
        if (c == 'e') c = 'E';
      }
    }
    out += s;
    return;
  }
  char buf[512];
  std::chars_format cf = std::chars_format::fixed;
  if (sp.verb == 'e' || sp.verb == 'E') cf = std::chars_format::scientific;
  if (sp.verb == 'g' || sp.verb == 'G') cf = std::chars_format::general;
  // An explicit verb without a precision gets six digits, so "%f" of 1.5 prints "1.500000". A bare
  // "%g" has already returned above with the shortest text.
  const int prec = sp.prec < 0 ? 6 : sp.prec;
  auto res = std::to_chars(buf, buf + sizeof buf, f, cf, prec);
  // The conversion fails when the text does not fit in buf, as with "%.600f"; the shortest form is
  // printed instead. Any plus or space is already in out, and FormatFloatG adds none.
  if (res.ec != std::errc()) {
    out += FormatFloatG(f);
    return;
  }
  std::string s(buf, res.ptr);
  if (sp.verb == 'E' || sp.verb == 'G') {
    for (char& c : s) {
      if (c == 'e') c = 'E';
    }
  }
  out += s;
}

// s is the text to print, while a is used only to name the type in a bad-verb report. That lets
// durations and errors pass their text through here and still be reported under their own type.
void AppendStringVerb(std::string& out, const FmtArg& a, std::string_view s, const Directive& sp) {
  switch (sp.verb) {
    case 'v':
    case 's':
      if (sp.prec >= 0) {
        // Precision limits the number of runes.
        size_t i = 0;
        // i advances by whole runes, so the cut never splits a multi-byte character.
        for (int n = 0; n < sp.prec && i < s.size(); ++n) {
          char32_t r;
          i += utf8::Decode(s, i, r);
        }
        s = s.substr(0, i);
      }
      out += s;
      return;
    case 'q':
      out += Quote(s);
      return;
    case 'x':
    case 'X':
      AppendHexBytes(out, s, sp.verb == 'X', sp.space);
      return;
    default:
      BadVerb(out, a, sp.verb);
  }
}

// Formats one argument by its kind, ignoring width; AppendPadded measures the result and pads it.
void AppendOne(std::string& out, const FmtArg& a, const Directive& sp) {
  switch (a.kind()) {
    case FmtArg::Kind::kString:
      AppendStringVerb(out, a, a.str(), sp);
      return;
    case FmtArg::Kind::kInt:
    case FmtArg::Kind::kUint:
      AppendInteger(out, a, sp);
      return;
    case FmtArg::Kind::kBool:
      if (sp.verb == 'v' || sp.verb == 't') {
        out += a.u() ? "true" : "false";
      } else {
        BadVerb(out, a, sp.verb);
      }
      return;
    case FmtArg::Kind::kFloat:
      AppendFloat(out, a, sp);
      return;
    case FmtArg::Kind::kDuration:
      if (sp.verb == 'd' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'o' || sp.verb == 'b' ||
          sp.verb == 'c') {
        // The count is wrapped again as a plain integer, so these verbs print nanoseconds: "%d" of
        // 1.5s gives 1500000000. Other verbs work on the text from DurationString.
        AppendInteger(out, FmtArg(static_cast<int64_t>(a.i())), sp);
      } else {
        const std::string text = DurationString(Duration(a.i()));
        AppendStringVerb(out, a, text, sp);
      }
      return;
    case FmtArg::Kind::kError:
      // A nil error has no text: 'v' and 's' print "<nil>", and any other verb is reported, such
      // as "%!d(<nil>)".
      if (!a.err()) {
        if (sp.verb == 'v' || sp.verb == 's') {
          out += "<nil>";
        } else {
          BadVerb(out, a, sp.verb);
        }
        return;
      }
      if (sp.verb == 'w') {
        // 'w' prints just as 'v' does, but AppendStringVerb does not know it, so a copy of the
        // directive with the verb replaced is passed on.
        Directive v = sp;
        v.verb = 'v';
        AppendStringVerb(out, a, a.err().message(), v);
        return;
      }
      AppendStringVerb(out, a, a.err().message(), sp);
      return;
    case FmtArg::Kind::kCustom:
      // A custom value is told only the verb and whether a plus was given; precision and the other
      // flags do not reach it.
      a.custom(out, sp.verb == 'w' ? 'v' : static_cast<char>(sp.verb), sp.plus || sp.plus_v);
      return;
  }
}

// Width is counted in runes, not bytes: "1.5µs" counts as 5 although it takes 6 bytes.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    char32_t r;
    i += utf8::Decode(s, i, r);
    ++n;
  }
  return n;
}

bool IsNumeric(const FmtArg& a) {
  return a.kind() == FmtArg::Kind::kInt || a.kind() == FmtArg::Kind::kUint ||
         a.kind() == FmtArg::Kind::kFloat;
}

// Formats one argument with width and padding applied.
void AppendPadded(std::string& out, const FmtArg& a, const Directive& sp) {
  if (sp.width < 0) {
    AppendOne(out, a, sp);
    return;
  }
  std::string s;
  AppendOne(s, a, sp);
  const size_t n = RuneCount(s);
  // Width never shortens a text. Returning here also keeps the unsigned subtraction below from
  // wrapping.
  if (n >= static_cast<size_t>(sp.width)) {
    out += s;
    return;
  }
  const size_t pad = sp.width - n;
  if (sp.minus) {
    out += s;
    out.append(pad, ' ');
  } else if (sp.zero && IsNumeric(a) && sp.verb != 'c' && sp.verb != 'q') {
    // Zeros go between the sign and the digits: "%06d" of -42 has a pad of 3 and gives "-00042".
    size_t sign = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    out.append(s, 0, sign);
    out.append(pad, '0');
    out.append(s, sign);
  } else {
    out.append(pad, ' ');
    out += s;
  }
}

// Walks fmt; calls on_arg(index) for every conversion that consumes an argument.
template <class OnW>
std::string Run(std::string_view fmt, std::span<const FmtArg> args, OnW&& on_w) {
  std::string out;
  out.reserve(fmt.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < fmt.size()) {
    const size_t pct = fmt.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(fmt, i);
      break;
    }
    out.append(fmt, i, pct - i);
    i = pct + 1;
    Directive sp;
    // Flags may come in any order and repeat. Leading zeros are consumed here, so "%05d" sets the
    // zero flag and leaves 5 as the width.
    for (; i < fmt.size(); ++i) {
      const char c = fmt[i];
      if (c == '+') {
        sp.plus = true;
      } else if (c == '-') {
        sp.minus = true;
      } else if (c == '#') {
        sp.sharp = true;
      } else if (c == ' ') {
        sp.space = true;
      } else if (c == '0') {
        sp.zero = true;
      } else {
        break;
      }
    }
    // Leaves v at -1 when there are no digits. Once v reaches 1000000, further digits are skipped
    // but still consumed, so v stays below 10000000 and cannot overflow.
    auto digits = [&](int& v) {
      while (i < fmt.size() && fmt[i] >= '0' && fmt[i] <= '9') {
        if (v < 0) v = 0;
        if (v < 1000000) v = v * 10 + (fmt[i] - '0');
        ++i;
      }
    };
    digits(sp.width);
    if (i < fmt.size() && fmt[i] == '.') {
      ++i;
      // A dot without digits means precision 0, not an absent precision.
      sp.prec = 0;
      digits(sp.prec);
    }
    // The text ended before a verb: "50%" gives "50%!(NOVERB)". Unused arguments are still
    // reported after the loop.
    if (i >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char32_t verb;
    // The verb is decoded as a whole rune, so an unknown multi-byte one is reported intact.
    i += utf8::Decode(fmt, i, verb);
    sp.verb = verb;
    // For 'v' the plus asks for the detailed form of a record, so it is moved out of plus, where
    // numbers would take it as a request for a sign.
    if (verb == 'v' && sp.plus) {
      sp.plus = false;
      sp.plus_v = true;
    }
    // A literal percent sign uses up no argument.
    if (verb == '%') {
      out += '%';
      continue;
    }
    // Formatting goes on after a missing argument, so the rest of the text survives: "%d!" without
    // arguments gives "%!d(MISSING)!".
    if (argi >= args.size()) {
      out += "%!";
      AppendVerbChar(out, verb);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (verb == 'w') {
      // Only a non-nil error gets past this test, so on_w never sees a nil one.
      if (a.kind() != FmtArg::Kind::kError || !a.err()) {
        BadVerb(out, a, verb);
        continue;
      }
      on_w(a.err());
    }
    AppendPadded(out, a, sp);
  }
  // Leftover arguments are listed at the end: "x" with the integer 1 gives "x%!(EXTRA int=1)".
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      if (IsNilError(args[k])) {
        out += "<nil>";
        continue;
      }
      out += TypeName(args[k]);
      out += '=';
      AppendPlain(out, args[k]);
    }
    out += ')';
  }
  return out;
}

// Go's fmtFrac and fmtInt for Duration.String, writing backwards into buf.
size_t FmtFrac(char* buf, size_t w, uint64_t& v, int prec) {
  // Trailing zeros are skipped until the first nonzero digit, and the dot is written only if a
  // digit was. v is left holding the whole part: 1500 with prec 3 writes ".5" and leaves 1.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

size_t FmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

namespace fmt_detail {
// Formats a single value without width or precision. plus asks for the detailed form with 'v' and
// for a sign with other verbs.
void Append(std::string& out, const FmtArg& a, char verb, bool plus) {
  Directive sp;
  // Going through unsigned char keeps a negative char from turning into a huge code point.
  sp.verb = static_cast<unsigned char>(verb);
  (verb == 'v' ? sp.plus_v : sp.plus) = plus;
  AppendOne(out, a, sp);
}
}  // namespace fmt_detail

std::string Format(std::string_view fmt, std::span<const FmtArg> args) {
  return Run(fmt, args, [](const Error&) {});
}

// Builds the message as Format does and also keeps the error behind the first "%w" as the cause,
// so Is can find it. Later "%w" errors add only their text.
Error FormatError(std::string_view fmt, std::span<const FmtArg> args) {
  Error cause;
  bool wrapped = false;
  std::string text = Run(fmt, args, [&](const Error& e) {
    if (!wrapped) {
      cause = e;
      wrapped = true;
    }
  });
  // The text already includes the cause's message, printed by "%w"; Wrap only adds the link.
  if (wrapped) return Error::Wrap(std::move(text), std::move(cause));
  return Error(std::move(text));
}

std::string DurationString(Duration d) {
  // Filled from the end backwards, with w marking the first used byte. The longest text,
  // "-2562047h47m16.854775808s", takes 25 bytes.
  char buf[32];
  size_t w = sizeof buf;
  const int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  const bool neg = n < 0;
  // Unsigned negation also handles the smallest count, which has no positive int64_t counterpart.
  if (neg) u = 0 - u;
  constexpr uint64_t kSecond = 1000000000;
  // Below one second a single unit is chosen so that the whole part is not zero: 1500 ns prints as
  // "1.5µs" and 1500000 ns as "1.5ms".
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1000000) {
      prec = 3;
      // The two bytes go in last one first, because the buffer is filled backwards.
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    // This leaves whole seconds in u. For 90.5 s it writes ".5" and leaves 90, which splits into
    // 30 s and 1 min: "1m30.5s".
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Leading zero units are left out, but those after a larger unit stay: 3600 s prints as
    // "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, sizeof buf - w);
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    const size_t width = utf8::Decode(s, i, r);
    const auto b = static_cast<unsigned char>(s[i]);
    // A width of 1 with the replacement rune marks a byte that is not valid UTF-8, and its raw
    // value is kept as an escape. A genuine U+FFFD in the text takes three bytes and goes on as an
    // ordinary rune.
    if (width == 1 && r == utf8::kRuneError) {
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
      i += 1;
      continue;
    }
    // These two are printable, so they must be caught before the test that copies printable runes
    // unchanged.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out.append(s, i, width);
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            out += kLowerHex[(r >> 4) & 0xF];
            out += kLowerHex[r & 0xF];
          } else if (r < 0x10000) {
            out += "\\u";
            for (int sh = 12; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          } else {
            out += "\\U";
            for (int sh = 28; sh >= 0; sh -= 4) out += kLowerHex[(r >> sh) & 0xF];
          }
      }
    }
    i += width;
  }
  out += '"';
  return out;
}

}  // namespace edge
