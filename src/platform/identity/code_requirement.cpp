/*
 * Implements the code-signing service on top of processSigningInfo. Requirement text is read by a
 * small hand-written parser into a CodeRequirement. A guest is built from 32 token bytes and
 * checked alive once. checkValidity reads the process's signing information again and compares it
 * with the requirement. Failures travel as Error values in the OSStatus domain, built by
 * statusError, so that osStatus can recover the number. A GuestCode holds only its token, so every
 * checkValidity call verifies again, through processSigningInfo, that the same process instance is
 * still running.
 */
#include "platform/identity/code_requirement.hpp"

#include <cctype>
#include <cerrno>

#include "platform/identity/code_signing.hpp"

namespace plat::identity {

namespace {

// Wraps a status number as an Error in the OSStatus domain; osStatus() reverses this.
Error statusError(OSStatus status) {
    return Error(std::string(kOSStatusErrorDomain), status);
}

class RequirementParser {
  public:
    explicit RequirementParser(std::string_view text) : text_(text) {}

    // Reads one clause, then more while "and" follows, and requires nothing but whitespace after
    // the last one. A trailing "and" makes the next clause fail, so the whole text is refused.
    std::optional<CodeRequirement> parse() {
        CodeRequirement requirement;
        do {
            if (!clause(requirement)) return std::nullopt;
        } while (word("and"));
        skipSpace();
        if (pos_ != text_.size()) return std::nullopt;
        return requirement;
    }

  private:
    // "anchor trusted" may repeat harmlessly because it only sets a flag, while each quoted clause
    // is refused the second time by quoted().
    bool clause(CodeRequirement& requirement) {
        if (word("anchor")) {
            if (!word("trusted")) return false;
            requirement.anchorTrusted = true;
            return true;
        }
        if (word("identifier")) return quoted(requirement.signingIdentifier);
        if (word("certificate")) {
            return literal("leaf[subject.OU]") && literal("=") && quoted(requirement.teamIdentifier);
        }
        return false;
    }

    void skipSpace() {
        while (pos_ < text_.size() && std::isspace(static_cast<unsigned char>(text_[pos_])))
            ++pos_;
    }

    bool literal(std::string_view expected) {
        skipSpace();
        if (text_.substr(pos_, expected.size()) != expected) return false;
        pos_ += expected.size();
        return true;
    }

    // A keyword followed by a space, a quote or the end.
    bool word(std::string_view expected) {
        const std::size_t start = pos_;
        if (!literal(expected)) return false;
        if (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) ||
                                    text_[pos_] == '.' || text_[pos_] == '[')) {
            pos_ = start;
            return false;
        }
        return true;
    }

    bool quoted(std::optional<std::string>& out) {
        // Rejects a second identifier or certificate clause rather than letting the later value
        // win.
        if (out) return false; // each clause at most once
        skipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') return false;
        ++pos_;
        std::string value;
        while (pos_ < text_.size()) {
            char c = text_[pos_++];
            if (c == '"') {
                out = std::move(value);
                return true;
            }
            if (c == '\\') {
                if (pos_ >= text_.size()) return false;
                c = text_[pos_++];
                if (c != '"' && c != '\\') return false;
            }
            if (c == '\0') return false;
            value.push_back(c);
        }
        // The text ended before a closing quote.
        return false;
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

} // namespace

// A code of 0 in the OSStatus domain, or any error from another domain, maps to guestInvalid. This
// way a failure never reads as success.
OSStatus osStatus(const Error& error) {
    if (error.domain == kOSStatusErrorDomain && error.code != 0) return static_cast<OSStatus>(error.code);
    return cs_status::guestInvalid;
}

Result<CodeRequirement> createRequirement(std::string_view text) {
    auto requirement = RequirementParser(text).parse();
    if (!requirement) return statusError(cs_status::requirementInvalid);
    return *requirement;
}

// Inverse of quoted()'s escaping. For example, a"b\c becomes "a\"b\\c".
std::string quoteRequirementString(std::string_view text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') out.push_back('\\');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

Result<GuestCode> copyGuestWithAuditToken(std::span<const std::uint8_t> auditToken) {
    if (auditToken.size() != AuditToken::kSize) return statusError(cs_status::invalidAttributeValues);
    // first<kSize>() gives the fixed-extent span fromBytes needs; the size was checked just above.
    GuestCode guest{AuditToken::fromBytes(auditToken.first<AuditToken::kSize>())};
    // Only checks that the process is alive now; checkValidity checks again later through
    // processSigningInfo.
    if (!verifyAuditToken(guest.token)) return statusError(cs_status::noSuchCode);
    return guest;
}

OSStatus checkValidity(const GuestCode& guest, const CodeRequirement& requirement) {
    auto info = processSigningInfo(guest.token.pid(), &guest.token);
    // ESRCH means the token's process is gone or its pid was reused. Any other error, such as
    // EACCES or a read failure, counts as an unreadable guest.
    if (!info) return info.error().code == ESRCH ? cs_status::noSuchCode : cs_status::guestInvalid;
    if ((info->status & kStatusSigned) == 0) return cs_status::unsignedCode;
    // Signed but neither valid nor ad hoc means a malformed block or a signature that does not
    // verify.
    if ((info->status & (kStatusValid | kStatusAdhoc)) == 0) return cs_status::signatureFailed;
    // "anchor trusted" needs a signature that verifies under a trusted team key; an ad hoc
    // signature that verifies still fails the requirement.
    if (requirement.anchorTrusted &&
        ((info->status & kStatusValid) == 0 || (info->status & kStatusAdhoc) != 0))
        return cs_status::requirementFailed;
    // Identifiers are compared exactly. An absent identifier in the signing info is an empty
    // string, so it matches no required value except "".
    if (requirement.signingIdentifier && *requirement.signingIdentifier != info->signingIdentifier)
        return cs_status::requirementFailed;
    if (requirement.teamIdentifier && *requirement.teamIdentifier != info->teamIdentifier)
        return cs_status::requirementFailed;
    return cs_status::success;
}

} // namespace plat::identity
