#pragma once
// The code-signing service: guest code named by an audit token, code
// requirements, and validity checks, answering with OSStatus numbers.
//
// Requirement text: clauses joined by "and", each one of
//   anchor trusted                          signature valid under a trusted team key
//   identifier "<text>"                     signing identifier equals text
//   certificate leaf[subject.OU] = "<text>" team identifier equals text
// Quoted text may escape '"' and '\' with a backslash.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/identity/audit_token.hpp"

namespace plat::identity {

using OSStatus = std::int32_t;

inline constexpr std::string_view kOSStatusErrorDomain = "NSOSStatusErrorDomain";

// The code-signing service's status numbers used here.
namespace cs_status {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus invalidAttributeValues = -67066; // guest attributes malformed (token size)
inline constexpr OSStatus noSuchCode = -67065;             // no process for the token (gone, pid reused)
inline constexpr OSStatus guestInvalid = -67063;           // the process's code cannot be read
inline constexpr OSStatus unsignedCode = -67062;           // no signature at all
inline constexpr OSStatus signatureFailed = -67061;        // a signature that does not verify
inline constexpr OSStatus requirementInvalid = -67052;     // requirement text that does not parse
inline constexpr OSStatus requirementFailed = -67050;      // valid signature, requirement not met
} // namespace cs_status

// The status an error of this service carries (its code in the OSStatus
// domain); guestInvalid for an error of another domain.
OSStatus osStatus(const Error& error);

// A compiled requirement.
struct CodeRequirement {
    bool anchorTrusted = false;
    std::optional<std::string> signingIdentifier;
    std::optional<std::string> teamIdentifier;
};

// Compiles requirement text; requirementInvalid when it does not parse.
Result<CodeRequirement> createRequirement(std::string_view text);

// Quotes text for requirement text.
std::string quoteRequirementString(std::string_view text);

// A process as the service names it: the one instance its token describes.
struct GuestCode {
    AuditToken token;
};

// The guest whose audit attribute is the given 32 bytes. invalidAttributeValues
// when it is not 32 bytes long; noSuchCode when that process is gone.
Result<GuestCode> copyGuestWithAuditToken(std::span<const std::uint8_t> auditToken);

// Checks the guest's signature and the requirement: success, or unsignedCode,
// signatureFailed, requirementFailed, noSuchCode (the process is gone) or
// guestInvalid (its executable cannot be read).
OSStatus checkValidity(const GuestCode& guest, const CodeRequirement& requirement);

} // namespace plat::identity
