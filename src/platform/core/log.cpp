#include "platform/core/log.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno> // program_invocation_short_name
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <optional>

#include <fcntl.h>
#include <unistd.h>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat {

struct LogCapture::State {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<LogEntry> entries;

    void record(const LogEntry& entry) {
        {
            std::lock_guard lock(mutex);
            entries.push_back(entry);
        }
        changed.notify_all();
    }
};

namespace {

constexpr std::string_view kUnknown = "<?>";
constexpr std::string_view kPrivate = "<private>";
constexpr int kMaxWidth = 64;

struct Registry {
    std::mutex mutex;
    std::vector<std::shared_ptr<LogCapture::State>> captures;
    int muted = 0;
    std::atomic<std::size_t> captureCount{0};
    std::atomic<int> stderrLevel{static_cast<int>(LogLevel::info)};
    std::mutex stderrMutex;
    // Where entries go instead of standard error (under stderrMutex).
    std::optional<std::filesystem::path> logFile;
};

// Never destroyed, so threads may log while the process exits.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

// A parsed conversion directive.
struct Directive {
    bool isPublic = false;
    bool isPrivate = false;
    bool boolText = false; // {bool}
    bool objcBool = false; // {BOOL}
    std::string flags;
    int width = -1;
    int precision = -1;
    char conversion = 0;
};

bool isLength(char c) {
    return c == 'h' || c == 'l' || c == 'q' || c == 'z' || c == 'j' || c == 't' || c == 'L';
}

void applyModifiers(std::string_view text, Directive& directive) {
    while (!text.empty()) {
        std::size_t comma = text.find(',');
        std::string_view word = text.substr(0, comma);
        while (!word.empty() && word.front() == ' ')
            word.remove_prefix(1);
        while (!word.empty() && word.back() == ' ')
            word.remove_suffix(1);
        if (word == "public")
            directive.isPublic = true;
        else if (word == "private" || word == "sensitive")
            directive.isPrivate = true;
        else if (word == "bool")
            directive.boolText = true;
        else if (word == "BOOL")
            directive.objcBool = true;
        if (comma == std::string_view::npos) break;
        text.remove_prefix(comma + 1);
    }
}

// Parses the directive that follows a '%' at format[i]; i ends on the
// conversion character. nullopt when the text is no valid directive.
std::optional<Directive> parseDirective(std::string_view format, std::size_t& i) {
    Directive directive;
    auto at = [&](std::size_t k) { return k < format.size() ? format[k] : '\0'; };
    if (at(i) == '{') {
        std::size_t close = format.find('}', i);
        if (close == std::string_view::npos) return std::nullopt;
        applyModifiers(format.substr(i + 1, close - i - 1), directive);
        i = close + 1;
    }
    while (at(i) == '-' || at(i) == '+' || at(i) == ' ' || at(i) == '#' || at(i) == '0')
        directive.flags += format[i++];
    auto number = [&]() {
        int n = 0;
        while (at(i) >= '0' && at(i) <= '9') {
            n = std::min(n * 10 + (at(i) - '0'), 10'000);
            ++i;
        }
        return std::min(n, kMaxWidth);
    };
    if (at(i) >= '1' && at(i) <= '9') directive.width = number();
    if (at(i) == '.') {
        ++i;
        directive.precision = number();
    }
    while (isLength(at(i)))
        ++i;
    if (i >= format.size()) return std::nullopt;
    directive.conversion = format[i];
    return directive;
}

template <class T>
std::string printfNumber(const Directive& directive, const char* length, char conversion, T value) {
    std::string f = "%" + directive.flags;
    if (directive.width >= 0) f += std::to_string(directive.width);
    if (directive.precision >= 0) f += "." + std::to_string(directive.precision);
    f += length;
    f += conversion;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, f.c_str(), value);
    if (n < 0) return std::string(kUnknown);
    return std::string(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

std::string renderOne(const Directive& directive, const LogArgument* arg) {
    using Kind = LogArgument::Kind;
    if (!arg) return std::string(kUnknown);
    const Kind kind = arg->kind();
    const bool integer =
        kind == Kind::signedInteger || kind == Kind::unsignedInteger || kind == Kind::boolean;
    switch (directive.conversion) {
    case 's':
    case '@': {
        if (kind != Kind::string) return std::string(kUnknown);
        const bool visible = directive.isPublic || (directive.conversion == '@' && !directive.isPrivate);
        return visible ? std::string(arg->stringValue()) : std::string(kPrivate);
    }
    case 'd':
    case 'i':
    case 'u':
    case 'x':
    case 'X':
    case 'o': {
        if (!integer) return std::string(kUnknown);
        if (directive.isPrivate) return std::string(kPrivate);
        const bool nonzero =
            kind == Kind::signedInteger ? arg->signedValue() != 0 : arg->unsignedValue() != 0;
        if (directive.boolText) return nonzero ? "true" : "false";
        if (directive.objcBool) return nonzero ? "YES" : "NO";
        const char c = directive.conversion == 'i' ? 'd' : directive.conversion;
        if (c == 'd' || c == 'u') {
            // The argument's own value, whatever signedness the format names.
            if (kind == Kind::signedInteger)
                return printfNumber(directive, "ll", 'd', static_cast<long long>(arg->signedValue()));
            return printfNumber(directive, "ll", 'u', static_cast<unsigned long long>(arg->unsignedValue()));
        }
        const auto bits = kind == Kind::signedInteger ? static_cast<unsigned long long>(arg->signedValue())
                                                      : static_cast<unsigned long long>(arg->unsignedValue());
        return printfNumber(directive, "ll", c, bits);
    }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G': {
        double v = 0;
        if (kind == Kind::real)
            v = arg->realValue();
        else if (kind == Kind::signedInteger)
            v = static_cast<double>(arg->signedValue());
        else if (kind == Kind::unsignedInteger)
            v = static_cast<double>(arg->unsignedValue());
        else
            return std::string(kUnknown);
        if (directive.isPrivate) return std::string(kPrivate);
        return printfNumber(directive, "", directive.conversion, v);
    }
    default:
        return std::string(kUnknown);
    }
}

std::string timestamp() {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    ::localtime_r(&ts.tv_sec, &local);
    char date[32], zone[8];
    std::strftime(date, sizeof date, "%Y-%m-%d %H:%M:%S", &local);
    std::strftime(zone, sizeof zone, "%z", &local);
    char out[64];
    std::snprintf(out, sizeof out, "%s.%06ld%s", date, ts.tv_nsec / 1000, zone);
    return out;
}

void writeStandardError(const LogEntry& entry) {
    std::string line = timestamp();
    line += ' ';
    line += program_invocation_short_name;
    line += '[' + std::to_string(::getpid()) + "] ";
    if (!entry.subsystem.empty() || !entry.category.empty()) {
        line += entry.subsystem + ':' + entry.category + ' ';
    }
    line += logLevelName(entry.level);
    line += ": ";
    for (char c : entry.message) {
        if (c == '\n')
            line += "\\n";
        else if (c == '\r')
            line += "\\r";
        else
            line += c;
    }
    line += '\n';
    Registry& r = registry();
    std::lock_guard lock(r.stderrMutex);
    // Logging never fails: a line standard error or the file does not take
    // is dropped.
    if (!r.logFile) {
        (void)writeAll(STDERR_FILENO, line.data(), line.size());
        return;
    }
    // One append per line, so lines of several processes never mix.
    constexpr int kFlags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOCTTY;
    UniqueFd fd(::open(r.logFile->c_str(), kFlags, 0644));
    if (!fd && errno == ENOENT) {
        std::error_code ec;
        std::filesystem::create_directories(r.logFile->parent_path(), ec);
        fd.reset(::open(r.logFile->c_str(), kFlags, 0644));
    }
    if (fd) (void)writeAll(fd.get(), line.data(), line.size());
}

bool wanted(LogLevel level) {
    Registry& r = registry();
    return r.captureCount.load() > 0 || static_cast<int>(level) >= r.stderrLevel.load();
}

void deliver(const LogEntry& entry) {
    Registry& r = registry();
    bool muted = false;
    {
        std::lock_guard lock(r.mutex);
        for (const auto& capture : r.captures)
            capture->record(entry);
        muted = r.muted > 0;
    }
    if (!muted && static_cast<int>(entry.level) >= r.stderrLevel.load()) writeStandardError(entry);
}

} // namespace

std::string_view logLevelName(LogLevel level) {
    switch (level) {
    case LogLevel::debug:
        return "Debug";
    case LogLevel::info:
        return "Info";
    case LogLevel::defaultLevel:
        return "Default";
    case LogLevel::error:
        return "Error";
    case LogLevel::fault:
        return "Fault";
    }
    return "Default";
}

std::string renderLogMessage(std::string_view format, std::span<const LogArgument> args) {
    std::string out;
    out.reserve(format.size());
    std::size_t next = 0;
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 >= format.size()) {
            out += '%';
            break;
        }
        if (format[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        std::size_t k = i + 1;
        auto directive = parseDirective(format, k);
        if (!directive) {
            // Not a directive: keep the rest as text.
            out += kUnknown;
            break;
        }
        i = k;
        const LogArgument* arg = next < args.size() ? &args[next] : nullptr;
        ++next;
        out += renderOne(*directive, arg);
    }
    return out;
}

bool Logger::wants(LogLevel level) {
    return wanted(level);
}

void Logger::emit(LogLevel level, std::string_view format, std::span<const LogArgument> args) const {
    deliver(LogEntry{subsystem_, category_, level, renderLogMessage(format, args)});
}

void logLine(std::string_view text) {
    if (!wanted(LogLevel::defaultLevel)) return;
    deliver(LogEntry{{}, {}, LogLevel::defaultLevel, std::string(text)});
}

void setStandardErrorLogLevel(LogLevel level) {
    registry().stderrLevel.store(static_cast<int>(level));
}

void setLogFile(const std::filesystem::path& path) {
    Registry& r = registry();
    std::lock_guard lock(r.stderrMutex);
    r.logFile = path;
}

LogCapture::LogCapture(bool muteStandardError)
    : state_(std::make_shared<State>()), mutes_(muteStandardError) {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    r.captures.push_back(state_);
    r.captureCount.store(r.captures.size());
    if (mutes_) ++r.muted;
}

LogCapture::~LogCapture() {
    Registry& r = registry();
    std::lock_guard lock(r.mutex);
    std::erase(r.captures, state_);
    r.captureCount.store(r.captures.size());
    if (mutes_) --r.muted;
}

std::vector<LogEntry> LogCapture::entries() const {
    std::lock_guard lock(state_->mutex);
    return state_->entries;
}

std::vector<std::string> LogCapture::messages() const {
    std::lock_guard lock(state_->mutex);
    std::vector<std::string> out;
    out.reserve(state_->entries.size());
    for (const auto& e : state_->entries)
        out.push_back(e.message);
    return out;
}

void LogCapture::clear() {
    std::lock_guard lock(state_->mutex);
    state_->entries.clear();
}

bool LogCapture::waitFor(const std::function<bool(const LogEntry&)>& match,
                         std::chrono::milliseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(
        lock, timeout, [&] { return std::any_of(state_->entries.begin(), state_->entries.end(), match); });
}

} // namespace plat
