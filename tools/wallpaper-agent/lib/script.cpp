/*
 * Turns the command line and step scripts into Options and Step values and reports each rejection
 * as a usage error in kErrorDomain. parse_arguments walks the arguments once and takes the
 * argument after each valued option as its value. It then checks the combination that service mode
 * or normal mode requires. parse_script splits the text into lines, skips blank lines and '#'
 * lines, and maps each line's first word to a Step kind with validated arguments. read_script
 * reads the file up to a size cap and hands the text to parse_script. Every number goes through
 * number_in, which accepts only fixed-format decimals inside a range.
 */
#include "wallpaper-agent/lib/script.hpp"

#include <charconv>
#include <cmath>

#include "platform/core/file_io.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace cantovela::wallpaper_agent {

// Stores the code as an int64 in kErrorDomain, so callers can test it with is(kErrorDomain, code);
// main does this to exit 2 on usage errors.
plat::Error agent_error(ErrorCode code, std::string description) {
    return plat::Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

namespace {

plat::Error usage_error(std::string description) {
    return agent_error(ErrorCode::usage, std::move(description));
}

std::string_view trim(std::string_view text) {
    // Also drops carriage returns, so scripts with CRLF line ends parse. Newlines are not trimmed
    // because callers split lines first.
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// A finite decimal number within [low, high] (low excluded when open).
std::optional<double> number_in(std::string_view text, double low, double high, bool open_low) {
    double value = 0;
    const auto* end = text.data() + text.size();
    // fixed rejects exponent forms such as "1e3". Trailing text such as "2.5s" fails the ptr !=
    // end test, and isfinite rejects infinity or NaN spellings.
    const auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
    if (text.empty() || ec != std::errc() || ptr != end || !std::isfinite(value)) return std::nullopt;
    // With open_low the bound itself is refused: --fps "0" fails, while --seconds "0" and "wait 0"
    // pass.
    if (value < low || (open_low && value == low) || value > high) return std::nullopt;
    return value;
}

// Splits off the first blank-separated word.
std::pair<std::string_view, std::string_view> first_word(std::string_view text) {
    text = trim(text);
    // Only spaces and tabs separate words. "update default active" gives {"update", "default
    // active"}, with the rest trimmed.
    const auto space = text.find_first_of(" \t");
    if (space == std::string_view::npos) return {text, {}};
    return {text.substr(0, space), trim(text.substr(space + 1))};
}

} // namespace

bool is_case_name(std::string_view text) {
    // Mode names are 1 to kMaxModeBytes (64) bytes long, using only ASCII letters, digits and '_'.
    if (text.empty() || text.size() > kMaxModeBytes) return false;
    for (const char c : text)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'))
            return false;
    return true;
}

const char* usage_text() {
    return "usage: wallpaper-agent --extension <appex> --out <dir> [--seconds S] [--fps F] [--mode M]\n"
           "                       [--suspended] [--settings <json>] [--snapshot <png>] [--log <file>]\n"
           "                       [--script <file>]\n"
           "       wallpaper-agent [--service] [--out <dir>] [other options but --extension]\n"
           "       wallpaper-agent --help\n";
}

plat::Result<Options> parse_arguments(std::span<const std::string_view> arguments) {
    Options options;
    bool have_extension = false, have_out = false, have_seconds = false;
    // No arguments at all means service mode, with every option at its default.
    if (arguments.empty()) options.service = true;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        const std::string_view arg = arguments[i];
        // Consumes the next argument only when one exists and is not empty: "--out ''" fails with
        // "needs a value", while "--out --fps" takes "--fps" as the path.
        const auto value = [&]() -> std::optional<std::string_view> {
            if (i + 1 >= arguments.size() || arguments[i + 1].empty()) return std::nullopt;
            return arguments[++i];
        };
        // Flags without values are handled first, so they never consume the next argument.
        if (arg == "--suspended") {
            options.suspended = true;
            continue;
        }
        if (arg == "--service") {
            options.service = true;
            continue;
        }
        const bool known = arg == "--extension" || arg == "--out" || arg == "--seconds" || arg == "--fps" ||
                           arg == "--mode" || arg == "--settings" || arg == "--snapshot" || arg == "--log" ||
                           arg == "--script";
        // Unknown options are rejected before a value is consumed, so the error names the option
        // itself.
        if (!known) return usage_error("unknown argument " + std::string(arg));
        const auto v = value();
        if (!v) return usage_error(std::string(arg) + " needs a value");
        if (arg == "--extension") {
            options.extension = std::string(*v);
            have_extension = true;
        } else if (arg == "--out") {
            options.out = std::string(*v);
            have_out = true;
        } else if (arg == "--seconds") {
            // For example, "--seconds 90000" is above kMaxSeconds (86400) and fails.
            const auto seconds = number_in(*v, 0, kMaxSeconds, false);
            if (!seconds) return usage_error("--seconds takes a number from 0 to 86400");
            options.seconds = *seconds;
            have_seconds = true;
        } else if (arg == "--fps") {
            const auto fps = number_in(*v, 0, kMaxFps, true);
            if (!fps) return usage_error("--fps takes a number above 0, at most 240");
            options.fps = *fps;
        } else if (arg == "--mode") {
            if (!is_case_name(*v)) return usage_error("--mode takes a case name (letters, digits, '_')");
            options.mode = std::string(*v);
        } else if (arg == "--settings") {
            options.settings = std::string(*v);
        } else if (arg == "--snapshot") {
            options.snapshot = std::string(*v);
        } else if (arg == "--log") {
            options.log = std::string(*v);
        } else {
            options.script = std::string(*v);
        }
    }
    // Runs after the loop, so --service anywhere on the line takes effect. In service mode --out
    // is optional, and --seconds defaults to kMaxSeconds unless it was given.
    if (options.service) {
        if (have_extension) return usage_error("--extension does not go with --service");
        if (!have_seconds) options.seconds = kMaxSeconds;
        return options;
    }
    // A missing --extension is reported before a missing --out.
    if (!have_extension) return usage_error("--extension is required");
    if (!have_out) return usage_error("--out is required");
    return options;
}

plat::Result<std::vector<Step>> parse_script(std::string_view text) {
    std::vector<Step> steps;
    std::size_t line_number = 0;
    // A last line without '\n' is still parsed, and a final '\n' adds no extra line. line_number
    // also counts skipped lines, so errors name the file's real line.
    while (!text.empty()) {
        ++line_number;
        const auto newline = text.find('\n');
        std::string_view line = text.substr(0, newline);
        text = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);
        line = trim(line);
        // Only a '#' that comes first after trimming starts a comment; a '#' later in the line
        // stays part of it, for example inside a path.
        if (line.empty() || line.front() == '#') continue;
        if (line.find('\0') != std::string_view::npos)
            return usage_error("script line " + std::to_string(line_number) + ": NUL byte");
        // The cap is checked before the line is parsed, so the 4097th step fails whatever it says.
        if (steps.size() >= kMaxScriptSteps)
            return usage_error("script has more than " + std::to_string(kMaxScriptSteps) + " steps");

        const auto fail = [&](const std::string& what) {
            return usage_error("script line " + std::to_string(line_number) + ": " + what);
        };
        const auto [word, rest] = first_word(line);
        Step step;
        step.line = line_number;
        if (word == "acquire" || word == "invalidate" || word == "connect" || word == "drop") {
            // These four kinds take nothing after the word; "acquire now" fails.
            if (!rest.empty()) return fail(std::string(word) + " takes no argument");
            step.kind = word == "acquire"      ? Step::Kind::acquire
                        : word == "invalidate" ? Step::Kind::invalidate
                        : word == "connect"    ? Step::Kind::connect
                                               : Step::Kind::drop;
        } else if (word == "update") {
            const auto [mode, tail] = first_word(rest);
            // update needs exactly two more words: "update default suspended" gives mode "default"
            // with active false, and a third word fails.
            const auto [activity, extra] = first_word(tail);
            if (!is_case_name(mode) || (activity != "active" && activity != "suspended") || !extra.empty())
                return fail("update takes <mode> <active|suspended>");
            step.kind = Step::Kind::update;
            step.mode = std::string(mode);
            step.active = activity == "active";
        } else if (word == "snapshot" || word == "settings") {
            if (rest.empty()) return fail(std::string(word) + " takes a path");
            step.kind = word == "snapshot" ? Step::Kind::snapshot : Step::Kind::settings;
            // The path is the whole rest of the line with inner spaces kept, for example "snapshot
            // out dir/a.png".
            step.path = std::string(rest);
        } else if (word == "call") {
            // The selector must be found in the extension's protocol now, so a bad one fails while
            // the script is parsed, before any step runs.
            if (rest.empty() || !plat::xpc::wallpaperExtensionXPCProtocol().find(rest))
                return fail("call takes a selector of the extension's protocol");
            step.kind = Step::Kind::call;
            step.selector = std::string(rest);
        } else if (word == "wait") {
            // Same range as --seconds: from 0 to 86400, with 0 allowed.
            const auto seconds = number_in(rest, 0, kMaxSeconds, false);
            if (!seconds) return fail("wait takes a number of seconds from 0 to 86400");
            step.kind = Step::Kind::wait;
            step.seconds = *seconds;
        } else {
            return fail("unknown step " + std::string(word));
        }
        steps.push_back(std::move(step));
    }
    return steps;
}

plat::Result<std::vector<Step>> read_script(const std::filesystem::path& path) {
    // Reading fails as a usage error carrying the underlying error, so main exits 2 as it does for
    // a malformed script.
    auto text = plat::readFile(path, kMaxScriptBytes);
    if (!text)
        return agent_error(ErrorCode::usage, "cannot read the script " + path.string())
            .withUnderlying(text.error());
    return parse_script(*text);
}

} // namespace cantovela::wallpaper_agent
