#pragma once
// Ed25519 signing keys and the signatures of executable files: what codesign
// writes and what a reader finds in a file.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/identity/signature_block.hpp"

namespace plat::identity {

inline constexpr std::string_view kErrorDomain = "plat.identity";
enum class ErrorCode : std::int64_t {
    invalidKey = 1,        // a key file that is not an Ed25519 key in PEM form
    invalidIdentifier = 2, // an identifier too long or holding a NUL byte
    cryptoFailure = 3,     // the crypto library refused an operation
    malformedBlock = 4,    // the file ends in a signature trailer whose block cannot be read
};

// Key files are read up to this size.
inline constexpr std::size_t kMaxKeyFileBytes = 16 * 1024;

// An Ed25519 private key.
class SigningKey {
  public:
    static Result<SigningKey> generate();
    // A PEM private key file (PKCS#8).
    static Result<SigningKey> load(const std::filesystem::path& privateKeyFile);

    // Writes the private key (mode 0600) and the public key (mode 0644) as
    // PEM files, each replaced atomically.
    Result<void> save(const std::filesystem::path& privateKeyFile,
                      const std::filesystem::path& publicKeyFile) const;

    const PublicKey& publicKey() const { return publicKey_; }
    Result<Signature> sign(std::span<const std::uint8_t> message) const;

  private:
    struct Key;
    std::shared_ptr<Key> key_;
    PublicKey publicKey_{};
};

// A PEM public key ("BEGIN PUBLIC KEY") holding an Ed25519 key.
std::optional<PublicKey> parsePublicKeyPem(std::string_view pem);
std::string publicKeyPem(const PublicKey& key);

bool verifySignature(const PublicKey& key, std::span<const std::uint8_t> message, const Signature& signature);

struct SigningRequest {
    std::string teamIdentifier;
    std::string signingIdentifier;
    std::uint32_t flags = 0;
};

// Signs the file in place: its content (without any earlier block) gets a new
// block. The file is rewritten through a temporary file in its folder and
// renamed over the original, keeping its permission bits.
Result<void> signFile(const std::filesystem::path& file, const SigningRequest& request,
                      const SigningKey& key);
// Signs with a fresh throwaway key and kBlockFlagAdhoc set.
Result<void> signFileAdHoc(const std::filesystem::path& file, SigningRequest request);
// Removes the block; false when the file had none.
Result<bool> removeSignature(const std::filesystem::path& file);

enum class SignatureState {
    none,      // no signature trailer at the end of the file
    malformed, // a trailer whose block is out of bounds or unreadable
    broken,    // a block whose signature does not verify with its own key
    intact,    // a block whose signature verifies with its own key
};

struct FileSignature {
    SignatureState state = SignatureState::none;
    std::optional<SignatureBlock> block; // for broken and intact
};

// Reads and checks the signature of the open file of the given size (the
// content is hashed in full).
Result<FileSignature> inspectSignature(int fd, std::uint64_t fileSize);
Result<FileSignature> inspectSignature(const std::filesystem::path& file);

} // namespace plat::identity
