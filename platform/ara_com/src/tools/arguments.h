// Command-line options of the tools: one positional argument and "--name value" options.
#pragma once

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ara::com::tools {

// True when an argument asks for the usage: "--help" or "-h".
inline bool AsksForHelp(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") return true;
  }
  return false;
}

class Arguments {
 public:
  // Options in `valued` take a value, options in `flags` do not. False, with *error, on an
  // unknown option, a missing value or a repeated option.
  bool Parse(int argc, const char* const* argv, const std::set<std::string>& valued,
             const std::set<std::string>& flags, std::string* error) {
    for (int i = 1; i < argc; ++i) {
      const std::string arg = argv[i];
      if (arg.rfind("--", 0) == 0) {
        if (flags.count(arg) != 0) {
          flags_.insert(arg);
          continue;
        }
        if (valued.count(arg) == 0) return Fail("unknown option " + arg, error);
        if (i + 1 >= argc) return Fail(arg + " needs a value", error);
        if (!values_.emplace(arg, argv[++i]).second) return Fail(arg + " given twice", error);
      } else {
        positional_.push_back(arg);
      }
    }
    return true;
  }

  const std::vector<std::string>& Positional() const { return positional_; }
  bool Has(const std::string& name) const { return values_.count(name) != 0 || flags_.count(name) != 0; }
  std::string Value(const std::string& name, const std::string& fallback = "") const {
    auto it = values_.find(name);
    return it == values_.end() ? fallback : it->second;
  }
  // The option as an integer in [min, max]; fallback when absent; false when malformed.
  bool Integer(const std::string& name, long long min, long long max, long long fallback, long long* out) const {
    auto it = values_.find(name);
    if (it == values_.end()) {
      *out = fallback;
      return true;
    }
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(it->second.c_str(), &end, 10);
    if (errno != 0 || end == it->second.c_str() || *end != '\0' || value < min || value > max) return false;
    *out = value;
    return true;
  }

 private:
  static bool Fail(const std::string& message, std::string* error) {
    *error = message;
    return false;
  }

  std::vector<std::string> positional_;
  std::map<std::string, std::string> values_;
  std::set<std::string> flags_;
};

}  // namespace ara::com::tools
