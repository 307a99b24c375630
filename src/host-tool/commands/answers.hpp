#pragma once
// The program's answers: words on standard output, the diagnostic and
// message lines on standard error, and the exit.

#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"

namespace cantovela::host_tool {

inline constexpr std::string_view kInvalidCommandMessage = "Invalid CantovelaLiveWallpaper command.";

// Phase words of the diagnostic line.
namespace phase {
inline constexpr std::string_view inspect = "inspect";
inline constexpr std::string_view registerProvider = "register_provider";
inline constexpr std::string_view prepareBackground = "prepare_background";
inline constexpr std::string_view rendererReady = "renderer_ready";
} // namespace phase

// The domain word of the diagnostic line: the domain itself when it is one
// of "CantovelaWallpaperRegistration", "Cantovela.Background",
// "NSCocoaErrorDomain", "NSPOSIXErrorDomain" and "NSOSStatusErrorDomain";
// "other" for any other.
std::string_view diagnosticDomain(std::string_view domain);
// "CANTOVELA_DIAGNOSTIC_V1 {...}\n" for the error (the storage-full error in
// its chain when there is one); nothing when the line cannot be made.
std::optional<std::string> diagnosticLine(const plat::Error& error, std::string_view phase);
// Writes diagnosticLine() to standard error, when there is one.
void emitDiagnostic(const plat::Error& error, std::string_view phase);
// "CANTOVELA_REFRESH_V1 <word>\n" on standard output.
void printRefreshResult(std::string_view word);
// The text and a newline, on standard output or standard error.
void printLine(std::string_view text);
void printErrorLine(std::string_view text);
// Flushes both streams and ends the process with the status at once (no
// static destructors run while other threads may still work).
[[noreturn]] void exitProcess(int status);

} // namespace cantovela::host_tool
