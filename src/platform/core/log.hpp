#pragma once
// Unified-log style logging: a Logger per subsystem and category, os_log
// format strings rendered from typed arguments, one line per entry on
// standard error (or appended to a log file, setLogFile), and LogCapture to
// record entries in tests. Logging is safe from any thread and never fails.
//
// Format specifiers:
//   %s %{public}s %{private}s       strings; private unless marked public
//   %@ %{public}@ %{private}@       string objects; public unless marked private
//   %d %i %u %x %X %o with h, hh, l, ll, q, z, j, t lengths, flags, width and
//   precision, optionally {public}/{private}: integers, public by default
//   %{bool}d %{BOOL}d               "true"/"false", "YES"/"NO"
//   %f %.Nf %e %g (and upper case)  reals (integers are converted)
//   %%                              a percent sign
// A private value renders "<private>". A specifier without a matching
// argument, or with an argument of the wrong type, renders "<?>"; surplus
// arguments are ignored.

#include <array>
#include <chrono>
#include <concepts>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

enum class LogLevel { debug, info, defaultLevel, error, fault };

// "Debug", "Info", "Default", "Error", "Fault".
std::string_view logLevelName(LogLevel level);

// One typed argument of a log call. Holds a view of string arguments, so it
// lives only for the call.
class LogArgument {
  public:
    enum class Kind { signedInteger, unsignedInteger, real, boolean, string };

    template <class T>
    requires std::same_as<T, bool> LogArgument(T v) : kind_(Kind::boolean), u_(v ? 1 : 0) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) LogArgument(T v) {
        if constexpr (std::is_signed_v<T>) {
            kind_ = Kind::signedInteger;
            i_ = static_cast<std::int64_t>(v);
        } else {
            kind_ = Kind::unsignedInteger;
            u_ = static_cast<std::uint64_t>(v);
        }
    }
    template <std::floating_point T> LogArgument(T v) : kind_(Kind::real), d_(static_cast<double>(v)) {}
    LogArgument(const char* s)
        : kind_(Kind::string), s_(s ? std::string_view(s) : std::string_view("(null)")) {}
    LogArgument(std::string_view s) : kind_(Kind::string), s_(s) {}
    LogArgument(const std::string& s) : kind_(Kind::string), s_(s) {}

    Kind kind() const { return kind_; }
    std::int64_t signedValue() const { return i_; }
    std::uint64_t unsignedValue() const { return u_; }
    double realValue() const { return d_; }
    std::string_view stringValue() const { return s_; }

  private:
    Kind kind_ = Kind::signedInteger;
    std::int64_t i_ = 0;
    std::uint64_t u_ = 0;
    double d_ = 0;
    std::string_view s_;
};

// Renders a format with its arguments as the system log shows the message.
std::string renderLogMessage(std::string_view format, std::span<const LogArgument> args);

template <class... Args> std::string formatLogMessage(std::string_view format, const Args&... args) {
    const std::array<LogArgument, sizeof...(Args)> list{LogArgument(args)...};
    return renderLogMessage(format, list);
}

struct LogEntry {
    std::string subsystem;
    std::string category;
    LogLevel level = LogLevel::defaultLevel;
    std::string message;

    friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

class Logger {
  public:
    Logger(std::string subsystem, std::string category)
        : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

    const std::string& subsystem() const { return subsystem_; }
    const std::string& category() const { return category_; }

    template <class... Args> void write(LogLevel level, std::string_view format, const Args&... args) const {
        if (!wants(level)) return;
        const std::array<LogArgument, sizeof...(Args)> list{LogArgument(args)...};
        emit(level, format, list);
    }
    template <class... Args> void debug(std::string_view format, const Args&... args) const {
        write(LogLevel::debug, format, args...);
    }
    template <class... Args> void info(std::string_view format, const Args&... args) const {
        write(LogLevel::info, format, args...);
    }
    // The default level.
    template <class... Args> void log(std::string_view format, const Args&... args) const {
        write(LogLevel::defaultLevel, format, args...);
    }
    template <class... Args> void error(std::string_view format, const Args&... args) const {
        write(LogLevel::error, format, args...);
    }
    template <class... Args> void fault(std::string_view format, const Args&... args) const {
        write(LogLevel::fault, format, args...);
    }

  private:
    static bool wants(LogLevel level);
    void emit(LogLevel level, std::string_view format, std::span<const LogArgument> args) const;

    std::string subsystem_;
    std::string category_;
};

// One NSLog-style line (format "%@" with text): empty subsystem and category,
// default level, the text as given.
void logLine(std::string_view text);

// Entries below this level are not written to standard error or the log
// file (captures still see them). Initially LogLevel::info.
void setStandardErrorLogLevel(LogLevel level);

// From now on every entry of this process is appended to the file at path,
// one line per entry, instead of being written to standard error. The file
// and its folder are made when missing (mode 0644, folders 0755); a line
// the file does not take is dropped. Captures that mute standard error mute
// the file too.
void setLogFile(const std::filesystem::path& path);

// Records every entry logged from any thread while it is alive. While any
// capture made with muteStandardError is alive, nothing is written to
// standard error.
class LogCapture {
  public:
    explicit LogCapture(bool muteStandardError = true);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogEntry> entries() const;
    std::vector<std::string> messages() const;
    void clear();
    // Waits until some recorded entry matches; false when timeout passes first.
    bool waitFor(const std::function<bool(const LogEntry&)>& match, std::chrono::milliseconds timeout) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
    bool mutes_;
};

} // namespace plat
