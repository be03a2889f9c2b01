/*
 * Collects option definitions, each a flag or a value with its own parser closure, filed under one
 * or more names separated by '|'. parse then walks argv and writes each value into the caller's
 * target. Positional words are kept in order. parse returns an exit code when the program should
 * stop (help, version or a usage error) and no value when it should go on. The target pointers
 * must still be valid when parse runs.
 */
#include "common/TakCommandLine.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <system_error>

#ifndef TAK_VERSION
#error "TAK_VERSION must be defined by the build"
#endif

namespace {

// "-v|--verbose" gives {"-v", "--verbose"}; empty pieces, as in "a||b", are dropped.
std::vector<std::string> splitNames(const std::string& names) {
    std::vector<std::string> out;
    std::istringstream in(names);
    for (std::string name; std::getline(in, name, '|');) {
        if (!name.empty()) out.push_back(name);
    }
    return out;
}

}  // namespace

TakCommandLine::TakCommandLine(std::string program, std::string usage)
    : m_program(std::move(program)), m_usage(std::move(usage)) {}

const char* TakCommandLine::version() { return TAK_VERSION; }

std::string TakCommandLine::versionLine() const {
    // Keeps the main program's own line from reading "comm-serd (comm-serd) …".
    if (m_program == "comm-serd") return m_program + " " + version();
    return m_program + " (comm-serd) " + version();
}

// Options are kept in the order added, and find returns the first one carrying a name, so a name
// added twice reaches only the earlier option.
TakCommandLine& TakCommandLine::add(Option option, const std::string& names) {
    option.names = splitNames(names);
    m_options.push_back(std::move(option));
    return *this;
}

// The flag is only ever set to true, never back to false, so the caller gives it its default.
TakCommandLine& TakCommandLine::flag(const std::string& names, bool* target) {
    Option o;
    o.flag = target;
    return add(std::move(o), names);
}

TakCommandLine& TakCommandLine::text(const std::string& names, std::string* target) {
    // Any value is accepted, the empty one included.
    return option(names, "a text", [target](const std::string& value) {
        *target = value;
        return true;
    });
}

TakCommandLine& TakCommandLine::integer(const std::string& names, int* target, int min, int max) {
    std::string const expected =
        "a whole number from " + std::to_string(min) + " to " + std::to_string(max);
    // Parsing into long long lets a value beyond int's range fail the range check instead of
    // wrapping. "12abc" fails the end check, and from_chars refuses a leading '+' or spaces.
    return option(names, expected, [target, min, max](const std::string& value) {
        long long v = 0;
        auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (value.empty() || error != std::errc() || end != value.data() + value.size() ||
            v < min || v > max) {
            return false;
        }
        *target = static_cast<int>(v);
        return true;
    });
}

TakCommandLine& TakCommandLine::unsignedInteger(const std::string& names, uint64_t* target) {
    // from_chars for an unsigned type refuses a minus sign, so "-1" is rejected.
    return option(names, "a whole number, 0 or more", [target](const std::string& value) {
        uint64_t v = 0;
        auto const [end, error] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (value.empty() || error != std::errc() || end != value.data() + value.size()) {
            return false;
        }
        *target = v;
        return true;
    });
}

TakCommandLine& TakCommandLine::number(const std::string& names, double* target,
                                       double greaterThan) {
    std::ostringstream expected;
    expected << "a number greater than " << greaterThan;
    return option(names, expected.str(), [target, greaterThan](const std::string& value) {
        if (value.empty()) return false;
        char* end = nullptr;
        // errno is cleared so that an out-of-range value reported by strtod can be told apart.
        // "inf" and "nan" parse but fail isfinite, and the negated comparison rejects NaN as well.
        errno = 0;
        double const v = std::strtod(value.c_str(), &end);
        if (errno != 0 || end != value.c_str() + value.size() || !std::isfinite(v) ||
            !(v > greaterThan)) {
            return false;
        }
        *target = v;
        return true;
    });
}

TakCommandLine& TakCommandLine::option(const std::string& names, const std::string& expected,
                                       Parser parse) {
    Option o;
    o.takesValue = true;
    o.expected = expected;
    o.parse = std::move(parse);
    return add(std::move(o), names);
}

const TakCommandLine::Option* TakCommandLine::find(const std::string& name) const {
    for (const auto& o : m_options) {
        for (const auto& n : o.names) {
            if (n == name) return &o;
        }
    }
    return nullptr;
}

std::optional<int> TakCommandLine::parse(int argc, const char* const* argv) {
    return parse(argc, argv, std::cout, std::cerr);
}

std::optional<int> TakCommandLine::parse(int argc, const char* const* argv, std::ostream& out,
                                         std::ostream& err) {
    // Only the positional words are reset; targets keep any values set by an earlier parse.
    m_positional.clear();
    bool optionsEnded = false;
    for (int i = 1; i < argc; ++i) {
        std::string const word = argv[i] != nullptr ? argv[i] : "";
        // After "--", and for any word that is shorter than two characters or does not start with
        // '-', the word is positional.
        if (optionsEnded || word.size() < 2 || word[0] != '-') {
            // A lone "-" is a word too (it often means standard input).
            m_positional.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        // Returns at once: options seen earlier have already been applied, and later words are not
        // looked at.
        if (word == "--help" || word == "-h") {
            out << m_usage;
            if (!m_usage.empty() && m_usage.back() != '\n') out << '\n';
            out.flush();
            return 0;
        }
        if (word == "--version") {
            out << versionLine() << std::endl;
            return 0;
        }

        // "--name=value" carries its value; a short option never does.
        std::string name = word;
        std::optional<std::string> value;
        size_t const equals = word.find('=');
        // Only long options split at '='. "-o=x" is looked up whole and is reported as unknown,
        // while "--out=" passes an empty value to the parser.
        if (word.rfind("--", 0) == 0 && equals != std::string::npos) {
            name = word.substr(0, equals);
            value = word.substr(equals + 1);
        }
        const Option* o = find(name);
        if (o == nullptr) return fail("unknown option '" + name + "'", err);
        if (!o->takesValue) {
            if (value) return fail("option " + name + " takes no value", err);
            *o->flag = true;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) return fail("option " + name + " needs a value", err);
            // The next word is taken as the value even when it starts with '-': "--out --verbose"
            // gives the value "--verbose".
            value = argv[++i];
        }
        if (!o->parse(*value)) {
            return fail("bad value '" + *value + "' for " + name + ": expected " + o->expected,
                        err);
        }
    }
    return std::nullopt;
}

int TakCommandLine::fail(const std::string& message) const { return fail(message, std::cerr); }

int TakCommandLine::fail(const std::string& message, std::ostream& err) const {
    err << m_program << ": " << message << "\n"
        << "Try '" << m_program << " --help' for more information." << std::endl;
    // The caller is expected to return this code from main.
    return kUsageError;
}
