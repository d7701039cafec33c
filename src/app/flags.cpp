/*
 * Turns a subcommand's arguments into values that the flag set owns. String and Bool register a
 * flag and hand out a pointer to its value, Parse writes through the same storage, and Usage lists
 * what was registered. Flags must be defined before Parse, which rejects unknown names, and the
 * pointers are read after it succeeds. Syntax and value errors leave through Failf, while a help
 * request returns ErrHelp, so the caller can tell the two apart.
 */
#include "app/flags.h"

#include "base/format.h"
#include "platform/platform.h"

namespace edge::app {

const Error ErrHelp("flag: help requested");
const Error ErrFlagParse("flag: parse error");

// Defining a name again frees the string handed out the first time, so each name is defined once
// per set.
std::string* FlagSet::String(const std::string& name, std::string def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  // Copied here because def is moved from on the next line; swapping the two could lose the
  // starting value.
  f.value = std::make_unique<std::string>(def);
  f.def = std::move(def);
  return f.value.get();
}

bool* FlagSet::Bool(const std::string& name, bool def, std::string usage) {
  Flag& f = flags_[name];
  f.usage = std::move(usage);
  f.value = std::make_unique<std::string>(def ? "true" : "false");
  f.is_bool = true;
  f.flag = std::make_unique<bool>(def);
  f.def = def ? "true" : "";
  return f.flag.get();
}

// The returned error keeps the message and wraps ErrFlagParse, which is how Is recognises it in
// Main.
Result<void> FlagSet::Failf(const Error& e) {
  platform::WriteText(output_, e.message() + "\n" + Usage());
  return Fail(Error::Wrap(e.message(), ErrFlagParse));
}

Result<void> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    // An empty argument, a lone "-" or a plain word ends the flags and stays in rest_, unlike
    // "--", which is dropped.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string name = s.substr(minuses);
    // Catches "---x", which leaves "-x", and "-=v", which leaves "=v".
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failf(Errorf("bad flag syntax: %s", s));
    }
    ++i;
    bool has_value = false;
    std::string value;
    // Only the first '=' splits: "-server=a=b" gives "a=b". "-code=" gives an empty value that
    // still counts as given, so the next argument is not taken.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    auto it = flags_.find(name);
    // Help is recognised only after the lookup fails, so a set may define its own -h or -help.
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        platform::WriteText(output_, Usage());
        return Fail(ErrHelp);
      }
      return Failf(Errorf("flag provided but not defined: -%s", name));
    }
    if (it->second.is_bool) {
      if (!has_value) value = "true";
      if (value == "true" || value == "1") {
        *it->second.flag = true;
      } else if (value == "false" || value == "0") {
        *it->second.flag = false;
      } else {
        return Failf(Errorf("invalid boolean value %q for -%s", value, name));
      }
      *it->second.value = value;
      continue;
    }
    if (!has_value) {
      if (i >= args.size()) return Failf(Errorf("flag needs an argument: -%s", name));
      value = args[i++];  // a string flag takes the next argument, whatever it looks like
    }
    *it->second.value = std::move(value);
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return {};
}

std::string FlagSet::Usage() const {
  std::string out = Sprintf("Usage of %s:\n", name_);
  for (const auto& [name, f] : flags_) {
    // A name in back quotes in the help text names the value; otherwise it is "string".
    std::string usage = f.usage;
    std::string value_name = f.is_bool ? "" : "string";
    if (const size_t a = usage.find('`'); a != std::string::npos) {
      if (const size_t b = usage.find('`', a + 1); b != std::string::npos) {
        value_name = usage.substr(a + 1, b - a - 1);
        std::string named = usage.substr(0, a);
        named += value_name;
        named += usage.substr(b + 1);
        usage = std::move(named);
      }
    }
    std::string line = "  -" + name;
    if (!value_name.empty()) line += " " + value_name;
    // Only a one-letter flag without a value name, such as "  -v" with its 4 characters, keeps its
    // help on the same line.
    line += line.size() <= 4 ? "\t" : "\n    \t";
    for (char c : usage) {
      line += c;
      if (c == '\n') line += "    \t";
    }
    if (f.is_bool) {
      if (f.def == "true") line += " (default true)";
    } else if (!f.def.empty()) {
      line += Sprintf(" (default %q)", f.def);
    }
    out += line + "\n";
  }
  return out;
}

}  // namespace edge::app
