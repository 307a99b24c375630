#pragma once
// The library's two error enumerations, DeskwardError and PluginkitError.
//
// Failures travel as plat::Error values: each case becomes an error of the
// enumeration's domain whose code is the case's number and whose
// description is the case's message (its localized description); an
// unknownError keeps the error it wraps underneath. from() gives the case
// and its payload back, so a caller can tell cases apart and describe() an
// error the way it was raised: `plistReadError("/p")`.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/machine/url.hpp"

namespace deskward {

using plat::machine::Url;

inline constexpr std::string_view kDeskwardErrorDomain = "DeskwardKit.DeskwardError";
inline constexpr std::string_view kPluginkitErrorDomain = "DeskwardKit.PluginkitError";

class DeskwardError {
  public:
    enum class Case : std::int64_t {
        unsupportedOperation = 1,
        fileNotFound,
        permissionDenied,
        invalidConfiguration,
        plistReadError,
        plistWriteError,
        screensaverNotFound,
        displayNotFound,
        spaceNotFoundOnDisplay,
        unknownError,
        spaceNotFound,
        sonomaRequired,
        invalidScreenIdentifier,
        systemVersionDetectionFailed,
    };

    static DeskwardError unsupportedOperation(std::string text) {
        return {Case::unsupportedOperation, std::move(text)};
    }
    static DeskwardError fileNotFound(Url url);
    static DeskwardError permissionDenied(std::string text) {
        return {Case::permissionDenied, std::move(text)};
    }
    static DeskwardError invalidConfiguration(std::string text) {
        return {Case::invalidConfiguration, std::move(text)};
    }
    static DeskwardError plistReadError(std::string text) { return {Case::plistReadError, std::move(text)}; }
    static DeskwardError plistWriteError(std::string text) {
        return {Case::plistWriteError, std::move(text)};
    }
    static DeskwardError screensaverNotFound(std::string text) {
        return {Case::screensaverNotFound, std::move(text)};
    }
    static DeskwardError displayNotFound(std::int64_t displayNumber);
    static DeskwardError spaceNotFoundOnDisplay(std::int64_t displayNumber, std::int64_t spaceNumber);
    static DeskwardError unknownError(plat::Error error);
    static DeskwardError spaceNotFound() { return {Case::spaceNotFound, {}}; }
    static DeskwardError sonomaRequired() { return {Case::sonomaRequired, {}}; }
    static DeskwardError invalidScreenIdentifier() { return {Case::invalidScreenIdentifier, {}}; }
    static DeskwardError systemVersionDetectionFailed() { return {Case::systemVersionDetectionFailed, {}}; }

    Case which() const { return case_; }
    // The text payload (empty for the cases without one).
    const std::string& text() const { return text_; }
    // fileNotFound's URL.
    const std::optional<Url>& url() const { return url_; }
    // displayNotFound's number; spaceNotFoundOnDisplay's display number.
    std::int64_t displayNumber() const { return first_; }
    // spaceNotFoundOnDisplay's space number.
    std::int64_t spaceNumber() const { return second_; }
    // unknownError's wrapped error.
    const plat::Error* wrapped() const { return wrapped_.get(); }

    // The localized description: "Failed to read plist: /p".
    std::string message() const;
    // The case and its payload: plistReadError("/p").
    std::string describe() const;
    // As a plat::Error of kDeskwardErrorDomain.
    plat::Error toError() const;
    // The case an error of kDeskwardErrorDomain was made from; nothing for
    // any other error.
    static std::optional<DeskwardError> from(const plat::Error& error);

    friend bool operator==(const DeskwardError& a, const DeskwardError& b);

  private:
    DeskwardError(Case c, std::string text) : case_(c), text_(std::move(text)) {}

    Case case_;
    std::string text_;
    std::optional<Url> url_;
    std::int64_t first_ = 0;
    std::int64_t second_ = 0;
    std::shared_ptr<const plat::Error> wrapped_;
};

// The name of a case as the code spells it ("plistReadError").
std::string_view caseName(DeskwardError::Case c);

class PluginkitError {
  public:
    enum class Case : std::int64_t { commandFailed = 1, extensionNotFound };

    static PluginkitError commandFailed(std::string text) { return {Case::commandFailed, std::move(text)}; }
    static PluginkitError extensionNotFound(std::string text) {
        return {Case::extensionNotFound, std::move(text)};
    }

    Case which() const { return case_; }
    const std::string& text() const { return text_; }

    // "pluginkit command failed: " + text, "Extension not found: " + text.
    std::string message() const;
    // commandFailed("...").
    std::string describe() const;
    plat::Error toError() const;
    static std::optional<PluginkitError> from(const plat::Error& error);

    friend bool operator==(const PluginkitError&, const PluginkitError&) = default;

  private:
    PluginkitError(Case c, std::string text) : case_(c), text_(std::move(text)) {}

    Case case_;
    std::string text_;
};

// The localized description of any error the library passes on: its
// description (the message of the library's own cases; a platform error's
// one sentence), else the first description beneath it.
std::string localizedDescription(const plat::Error& error);

// The plain textual description of any error: describe() for the library's
// own cases, "Error Domain=D Code=N \"description\"" (with the underlying
// error in braces) for others.
std::string describeError(const plat::Error& error);

// A text as a quoted literal with backslash escapes: "a\"b\n".
std::string quotedLiteral(std::string_view text);

} // namespace deskward
