/*
 * Builds the tool's answers and writes them out: refresh words and plain lines go to standard
 * output, diagnostic and error lines to standard error. Each answer is assembled as one whole
 * string, newline included, before a single write. The diagnostic line is a fixed word followed by
 * a JSON object with the error's code, a domain reduced to a short allowed list, and the phase.
 * When the error's chain holds a storage-full error, that error is reported instead. exitProcess
 * flushes both streams itself because _Exit need not flush them.
 */
#include "host-tool/commands/answers.hpp"

#include <array>
#include <cstdio>
#include <cstdlib>

#include "host-tool/commands/extension_registration.hpp"
#include "host-tool/staging/staging_errors.hpp"
#include "platform/core/unicode.hpp"
#include "platform/json/json.hpp"

namespace cantovela::host_tool {

namespace {

constexpr std::string_view kDiagnosticWord = "CANTOVELA_DIAGNOSTIC_V1 ";
constexpr std::string_view kRefreshWord = "CANTOVELA_REFRESH_V1 ";

// The domains the diagnostic line names; any other is "other".
constexpr std::array<std::string_view, 5> kReportedDomains = {
    kRegistrationErrorDomain, staging::kBackgroundErrorDomain, plat::kCocoaErrorDomain,
    plat::kPosixErrorDomain,  "NSOSStatusErrorDomain",
};

// Writing nothing for empty text keeps fwrite from being called with a zero size; callers always
// pass a whole line, so each answer goes out in one call.
void writeTo(std::FILE* stream, std::string_view text) {
    if (!text.empty()) std::fwrite(text.data(), 1, text.size(), stream);
}

} // namespace

// Returns the listed entry rather than the argument, so the view points at static storage and
// stays valid after the caller's string is gone.
std::string_view diagnosticDomain(std::string_view domain) {
    for (const auto listed : kReportedDomains)
        if (domain == listed) return listed;
    return "other";
}

std::optional<std::string> diagnosticLine(const plat::Error& error, std::string_view phase) {
    const std::optional<plat::Error> outOfSpace = staging::outOfSpaceError(error);
    const plat::Error& reported = outOfSpace ? *outOfSpace : error;
    // A phase that is not valid UTF-8 gives no line at all, so the JSON only ever holds valid
    // text.
    if (!plat::unicode::isValidUtf8(phase)) return std::nullopt;
    plat::json::Value object = plat::json::Value::object();
    object["code"] = reported.code;
    object["domain"] = std::string(diagnosticDomain(reported.domain));
    object["phase"] = std::string(phase);
    std::string line(kDiagnosticWord);
    line += plat::json::write(object);
    line += '\n';
    return line;
}

void emitDiagnostic(const plat::Error& error, std::string_view phase) {
    if (auto line = diagnosticLine(error, phase)) writeTo(stderr, *line);
}

void printRefreshResult(std::string_view word) {
    std::string line(kRefreshWord);
    line += word;
    line += '\n';
    writeTo(stdout, line);
}

void printLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeTo(stdout, line);
}

void printErrorLine(std::string_view text) {
    std::string line(text);
    line += '\n';
    writeTo(stderr, line);
}

// Flushing before _Exit matters because output built by printLine or printRefreshResult may still
// sit in the stdio buffers.
void exitProcess(int status) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}

} // namespace cantovela::host_tool
