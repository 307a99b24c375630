/*
 * Converts each library error case to and from a plat::Error whose domain names the enumeration,
 * whose code is the case's number and whose description is the case's message. message() builds
 * that description from kCases' prefix plus the case's payload, and from() reads the same shape
 * back: it checks the prefix and then parses the rest. So message() and from() must change
 * together. describe() and describeError() give the case-and-payload form, and quotedLiteral()
 * escapes the text payloads inside it.
 */
#include "deskward/errors.hpp"

#include <charconv>
#include <cstdio>

namespace deskward {
namespace {

using Case = DeskwardError::Case;

// One row per case: name is the case spelled as in the code, and prefix is the text that message()
// starts with and that from() looks for.
struct CaseText {
    std::string_view name;
    std::string_view prefix; // message before the payload; the whole message without one
};

// Rows are indexed by case number minus one, so their order must match the Case enum's declaration
// order exactly; inserting a case means inserting its row at the same place.
constexpr CaseText kCases[] = {
    {"unsupportedOperation", "Unsupported operation: "},
    {"fileNotFound", "File not found: "},
    {"permissionDenied", "Permission denied: "},
    {"invalidConfiguration", "Invalid configuration: "},
    {"plistReadError", "Failed to read plist: "},
    {"plistWriteError", "Failed to write plist: "},
    {"screensaverNotFound", "Screensaver not found: "},
    {"displayNotFound", "Display "},
    {"spaceNotFoundOnDisplay", "Space "},
    {"unknownError", "Unknown error: "},
    {"spaceNotFound", "Space not found"},
    {"sonomaRequired", "This feature requires macOS 14.0 (Sonoma) or later"},
    {"invalidScreenIdentifier", "Invalid screen identifier provided"},
    {"systemVersionDetectionFailed", "Failed to detect macOS version"},
};

// Case numbering starts at 1, hence the minus one: plistReadError (5) reads kCases[4].
const CaseText& textOf(Case c) {
    return kCases[static_cast<std::size_t>(c) - 1];
}

// The six cases whose payload is free text appended unchanged after the prefix; their from() takes
// the whole remainder as the text, so any text round-trips.
bool hasTextPayload(Case c) {
    switch (c) {
    case Case::unsupportedOperation:
    case Case::permissionDenied:
    case Case::invalidConfiguration:
    case Case::plistReadError:
    case Case::plistWriteError:
    case Case::screensaverNotFound:
        return true;
    default:
        return false;
    }
}

// The path a URL shows in messages: its path without a folder's trailing "/".
std::string shownPath(const Url& url) {
    std::string path = url.path;
    // "/a/b/" shows as "/a/b"; a lone "/" is kept because the loop stops at one character.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// Accepts only a whole optional-minus decimal: "12" gives 12, while "12x", "+3", "" and anything
// beyond int64 give nullopt, because trailing characters or any from_chars error reject the text.
std::optional<std::int64_t> parseInt(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

} // namespace

std::string_view caseName(DeskwardError::Case c) {
    return textOf(c).name;
}

// These factories start from an empty text payload, so text() stays empty for cases that carry a
// URL, numbers or a wrapped error.
DeskwardError DeskwardError::fileNotFound(Url url) {
    DeskwardError e(Case::fileNotFound, {});
    e.url_ = std::move(url);
    return e;
}

DeskwardError DeskwardError::displayNotFound(std::int64_t displayNumber) {
    DeskwardError e(Case::displayNotFound, {});
    e.first_ = displayNumber;
    return e;
}

DeskwardError DeskwardError::spaceNotFoundOnDisplay(std::int64_t displayNumber, std::int64_t spaceNumber) {
    DeskwardError e(Case::spaceNotFoundOnDisplay, {});
    e.first_ = displayNumber;
    e.second_ = spaceNumber;
    return e;
}

DeskwardError DeskwardError::unknownError(plat::Error error) {
    DeskwardError e(Case::unknownError, {});
    e.wrapped_ = std::make_shared<const plat::Error>(std::move(error));
    return e;
}

std::string DeskwardError::message() const {
    const CaseText& t = textOf(case_);
    std::string out(t.prefix);
    if (hasTextPayload(case_)) {
        out += text_;
    } else if (case_ == Case::fileNotFound) {
        if (url_) out += shownPath(*url_);
    } else if (case_ == Case::displayNotFound) {
        // displayNotFound(3) reads "Display 3 not found".
        out += std::to_string(first_) + " not found";
    } else if (case_ == Case::spaceNotFoundOnDisplay) {
        // spaceNotFoundOnDisplay(1, 2) reads "Space 2 not found on Display 1": the space comes
        // first in the text although the factory takes the display first.
        out += std::to_string(second_) + " not found on Display " + std::to_string(first_);
    } else if (case_ == Case::unknownError) {
        // The wrapped error's text is looked up down its underlying chain, so a wrapped error with
        // an empty description still shows its cause.
        if (wrapped_) out += localizedDescription(*wrapped_);
    }
    return out;
}

std::string DeskwardError::describe() const {
    std::string out(textOf(case_).name);
    if (hasTextPayload(case_)) {
        out += "(" + quotedLiteral(text_) + ")";
    } else if (case_ == Case::fileNotFound) {
        out += "(" + (url_ ? url_->absoluteString() : std::string()) + ")";
    } else if (case_ == Case::displayNotFound) {
        out += "(" + std::to_string(first_) + ")";
    } else if (case_ == Case::spaceNotFoundOnDisplay) {
        out +=
            "(displayNumber: " + std::to_string(first_) + ", spaceNumber: " + std::to_string(second_) + ")";
    } else if (case_ == Case::unknownError) {
        out += "(" + (wrapped_ ? describeError(*wrapped_) : std::string()) + ")";
    }
    return out;
}

// Only unknownError carries an underlying error; from() relies on it to rebuild the wrapped value,
// since the message text is not parsed back.
plat::Error DeskwardError::toError() const {
    plat::Error e(std::string(kDeskwardErrorDomain), static_cast<std::int64_t>(case_), message());
    if (case_ == Case::unknownError && wrapped_) e.underlying = wrapped_;
    return e;
}

std::optional<DeskwardError> DeskwardError::from(const plat::Error& error) {
    if (error.domain != kDeskwardErrorDomain) return std::nullopt;
    // Codes outside 1 to the last case are rejected before the cast, so textOf never indexes past
    // kCases.
    if (error.code < 1 || error.code > static_cast<std::int64_t>(Case::systemVersionDetectionFailed))
        return std::nullopt;
    const auto c = static_cast<Case>(error.code);
    const std::string_view prefix = textOf(c).prefix;
    const std::string_view description = error.description;
    // A description edited elsewhere, or one built from a different prefix, yields nullopt rather
    // than a guessed case.
    if (!description.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = description.substr(prefix.size());
    if (hasTextPayload(c)) return DeskwardError(c, std::string(rest));
    switch (c) {
    case Case::fileNotFound:
        return fileNotFound(Url::fromFileSystemPath(std::string(rest)));
    case Case::displayNotFound: {
        constexpr std::string_view kTail = " not found";
        if (!rest.ends_with(kTail)) return std::nullopt;
        // "Display 3 not found" leaves "3" once the tail is cut; "Display x not found" fails
        // parseInt and gives nullopt.
        const auto n = parseInt(rest.substr(0, rest.size() - kTail.size()));
        if (!n) return std::nullopt;
        return displayNotFound(*n);
    }
    case Case::spaceNotFoundOnDisplay: {
        constexpr std::string_view kMiddle = " not found on Display ";
        // The first occurrence splits the text: "2 not found on Display 1" gives space 2 and
        // display 1, which are then passed display first.
        const std::size_t at = rest.find(kMiddle);
        if (at == std::string_view::npos) return std::nullopt;
        const auto space = parseInt(rest.substr(0, at));
        const auto display = parseInt(rest.substr(at + kMiddle.size()));
        if (!space || !display) return std::nullopt;
        return spaceNotFoundOnDisplay(*display, *space);
    }
    case Case::unknownError:
        // Without an underlying error the result wraps a default plat::Error instead of staying
        // empty.
        return unknownError(error.underlying ? *error.underlying : plat::Error());
    default:
        // For the payload-free cases the prefix is the whole message, so any trailing text means
        // the description was not made by toError().
        if (!rest.empty()) return std::nullopt;
        return DeskwardError(c, {});
    }
}

bool operator==(const DeskwardError& a, const DeskwardError& b) {
    if (a.case_ != b.case_ || a.text_ != b.text_ || a.url_ != b.url_ || a.first_ != b.first_ ||
        a.second_ != b.second_)
        return false;
    // Two absent wrapped errors are equal and one absent one is not; otherwise the wrapped errors
    // are compared by value, not by pointer.
    if (!a.wrapped_ || !b.wrapped_) return !a.wrapped_ && !b.wrapped_;
    return *a.wrapped_ == *b.wrapped_;
}

std::string PluginkitError::message() const {
    return (case_ == Case::commandFailed ? "pluginkit command failed: " : "Extension not found: ") + text_;
}

std::string PluginkitError::describe() const {
    return std::string(case_ == Case::commandFailed ? "commandFailed" : "extensionNotFound") + "(" +
           quotedLiteral(text_) + ")";
}

plat::Error PluginkitError::toError() const {
    return plat::Error(std::string(kPluginkitErrorDomain), static_cast<std::int64_t>(case_), message());
}

std::optional<PluginkitError> PluginkitError::from(const plat::Error& error) {
    if (error.domain != kPluginkitErrorDomain) return std::nullopt;
    for (Case c : {Case::commandFailed, Case::extensionNotFound}) {
        if (error.code != static_cast<std::int64_t>(c)) continue;
        // The prefix is taken from message() with an empty text, so it tracks any change to the
        // message strings.
        const std::string prefix = PluginkitError(c, {}).message();
        if (!error.description.starts_with(prefix)) return std::nullopt;
        return PluginkitError(c, error.description.substr(prefix.size()));
    }
    return std::nullopt;
}

std::string localizedDescription(const plat::Error& error) {
    // Walks the underlying chain from the outermost error and stops at the first non-empty
    // description; an empty string when every description is empty.
    for (const plat::Error* e = &error; e; e = e->underlying.get())
        if (!e->description.empty()) return e->description;
    return {};
}

std::string describeError(const plat::Error& error) {
    // Library errors are tried first so they print as cases; any other error gets the generic
    // form, and its underlying chain nests as one more brace level per error.
    if (auto d = DeskwardError::from(error)) return d->describe();
    if (auto p = PluginkitError::from(error)) return p->describe();
    std::string out = "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " " +
                      quotedLiteral(error.description);
    if (error.underlying) out += " {" + describeError(*error.underlying) + "}";
    return out;
}

std::string quotedLiteral(std::string_view text) {
    std::string out = "\"";
    for (char ch : text) {
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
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
        case '\0':
            out += "\\0";
            break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7F) {
                char buffer[16];
                std::snprintf(buffer, sizeof buffer, "\\u{%X}",
                              static_cast<unsigned>(static_cast<unsigned char>(ch)));
                out += buffer;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
    return out;
}

} // namespace deskward
