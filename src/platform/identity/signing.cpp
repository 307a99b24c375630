/*
 * Signs executables, removes their signatures and checks them, using OpenSSL Ed25519 keys and the
 * block format from signature_block.hpp. Signing and removal both go through rewriteFile. It
 * locates any existing block, then copies the content before it into a temporary file while
 * hashing it. It then appends what a Tail callback builds from the digest and renames the copy
 * over the file. Inspection reuses locateBlock and hashContent on an open descriptor and verifies
 * the block against the public key it carries. Every OpenSSL-facing entry point first calls
 * loadCrypto, except sign, which needs a key that was already made.
 */
#include "platform/identity/signing.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/lazy/lazy.hpp"

namespace plat::identity {

namespace fs = std::filesystem;

namespace {

// Files are hashed and copied in 256 KiB reads, so memory use stays the same whatever the file
// size.
constexpr std::size_t kChunkSize = 256 * 1024;

Error identityError(ErrorCode code, std::string description) {
    return Error(std::string(kErrorDomain), static_cast<std::int64_t>(code), std::move(description));
}

// Clearing the OpenSSL error queue keeps this failure's entries from showing up in a later,
// unrelated OpenSSL call on this thread.
Error cryptoError(std::string description) {
    ERR_clear_error();
    return identityError(ErrorCode::cryptoFailure, std::move(description));
}

struct PkeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Any key type other than Ed25519, such as an RSA PEM, yields nothing. So do keys whose raw form
// is not exactly 32 bytes.
std::optional<PublicKey> rawPublicKey(EVP_PKEY* key) {
    if (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return std::nullopt;
    PublicKey raw{};
    std::size_t size = raw.size();
    if (EVP_PKEY_get_raw_public_key(key, raw.data(), &size) != 1 || size != raw.size()) {
        ERR_clear_error();
        return std::nullopt;
    }
    return raw;
}

// BIO_get_mem_data returns the buffered length; an empty or failed buffer gives an empty string.
std::string bioText(BIO* bio) {
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

// Fills a temporary file next to target (with the given permission bits)
// through write and renames it over target. The temporary file is removed
// when anything fails.
Result<void> replaceFile(const fs::path& target, mode_t mode, const std::function<Result<void>(int)>& write) {
    // mkostemp replaces the trailing XXXXXX in place, so the temporary file sits in target's own
    // folder and rename stays within one filesystem.
    std::string temp = target.string() + ".sign-XXXXXX";
    UniqueFd fd(::mkostemp(temp.data(), O_CLOEXEC));
    if (!fd.valid()) return fileError(errno, FileOperation::write, temp);
    auto result = [&]() -> Result<void> {
        // mkostemp creates the file with mode 0600; the final bits, including setuid and sticky
        // from the caller's mask, are set before any data is written.
        if (::fchmod(fd.get(), mode) != 0) return Error::posix(errno);
        if (auto w = write(fd.get()); !w) return w;
        // release() hands the descriptor over first, so UniqueFd does not close it a second time.
        // Checking close catches write errors that are reported only at close.
        if (::close(fd.release()) != 0) return Error::posix(errno);
        if (::rename(temp.c_str(), target.c_str()) != 0)
            return fileError(errno, FileOperation::write, target.string());
        return success();
    }();
    // The temporary file is unlinked only on failure; after a successful rename it already is the
    // target.
    if (!result) ::unlink(temp.c_str());
    return result;
}

Result<void> replaceFile(const fs::path& target, mode_t mode, std::string_view data) {
    return replaceFile(target, mode, [&](int fd) { return writeAll(fd, data.data(), data.size()); });
}

// state is never intact here; broken means only that a block parsed, and its signature has not
// been checked yet.
struct LocatedBlock {
    SignatureState state = SignatureState::none; // none, malformed, or broken for a parsed block
    std::uint64_t contentSize = 0;               // bytes before the block
    std::optional<SignatureBlock> block;
};

// Finds the block from the file's last bytes. Every length read from the file
// is bounded by kMaxBlockSize and the file's size before it is used.
Result<LocatedBlock> locateBlock(int fd, std::uint64_t fileSize) {
    LocatedBlock located;
    located.contentSize = fileSize;
    // A file shorter than the 12-byte trailer cannot hold one and counts as unsigned, with all its
    // bytes as content.
    if (fileSize < kBlockTrailerSize) return located;
    std::array<std::uint8_t, kBlockTrailerSize> trailer{};
    if (auto r = readExactlyAt(fd, fileSize - kBlockTrailerSize, trailer.data(), trailer.size()); !r)
        return r.error();
    const auto length = trailerBlockLength(trailer);
    if (!length) return located;
    // Once the trailer magic matches, any later failure leaves the state malformed rather than
    // none.
    located.state = SignatureState::malformed;
    // The announced length must lie within 124 and 1402 bytes and fit in the file before it is
    // allocated or read. For example, T = 5 and I = 10 give 124 + 15 = 139.
    if (*length < kMinBlockSize || *length > kMaxBlockSize || *length > fileSize) return located;
    std::vector<std::uint8_t> bytes(*length);
    if (auto r = readExactlyAt(fd, fileSize - *length, bytes.data(), bytes.size()); !r) return r.error();
    located.block = parseSignatureBlock(bytes);
    if (!located.block) return located;
    located.state = SignatureState::broken;
    // For a 1000-byte file ending in a 139-byte block, the content is the first 861 bytes.
    located.contentSize = fileSize - *length;
    return located;
}

// SHA-256 of the first size bytes of fd, optionally copying them to out.
Result<Sha256Digest> hashContent(int fd, std::uint64_t size, int out = -1) {
    Sha256Hasher hasher;
    std::vector<std::uint8_t> buffer(kChunkSize);
    std::uint64_t offset = 0;
    // A 600 KiB content is read as 256, 256 and 88 KiB; a size of zero skips the loop and yields
    // the digest of no bytes.
    while (offset < size) {
        const std::size_t want =
            static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - offset));
        if (auto r = readExactlyAt(fd, offset, buffer.data(), want); !r) return r.error();
        hasher.update(std::span(buffer.data(), want));
        // Each chunk is written to out right after it is hashed, so the digest covers exactly the
        // bytes that were copied.
        if (out >= 0)
            if (auto w = writeAll(out, buffer.data(), want); !w) return w.error();
        offset += want;
    }
    return hasher.finish();
}

// Produces the bytes that follow the content, from the content's digest.
using Tail = std::function<Result<Bytes>(const Sha256Digest&)>;

// Rewrites file as its content (without any block) followed by tail, through a
// temporary file in the same folder that is renamed over it, keeping the
// permission bits. Returns whether the file had a block. A malformed block is
// refused rather than buried under a new one.
Result<bool> rewriteFile(const fs::path& file, const Tail& tail) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in.valid()) return fileError(errno, FileOperation::read, file.string());
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return Error::posix(errno);
    if (!S_ISREG(st.st_mode)) return Error::posix(EINVAL, file.string());
    auto located = locateBlock(in.get(), static_cast<std::uint64_t>(st.st_size));
    if (!located) return located.error();
    if (located->state == SignatureState::malformed)
        return identityError(ErrorCode::malformedBlock, "Unreadable signature block in " + file.string());
    // A parsed block (state broken) is what counts as having one; malformed was refused just
    // above.
    const bool hadBlock = located->state != SignatureState::none;
    // Removing a signature from an unsigned file writes nothing and reports false.
    if (!hadBlock && !tail) return false;

    // The mode comes from the fstat of the original, masked to permission and special bits so the
    // file type bits are not passed to fchmod.
    auto replaced = replaceFile(file, st.st_mode & 07777, [&](int out) -> Result<void> {
        // The original descriptor stays open while the copy is made. The content is read from it
        // and written to out, stopping before the old block, so the old block never reaches the
        // new file.
        auto digest = hashContent(in.get(), located->contentSize, out);
        if (!digest) return digest.error();
        if (!tail) return success();
        auto bytes = tail(*digest);
        if (!bytes) return bytes.error();
        return writeAll(out, bytes->data(), bytes->size());
    });
    if (!replaced) return replaced.error();
    return hadBlock;
}

Result<void> writeSignedFile(const fs::path& file, const SigningRequest& request, const SigningKey& key) {
    // The identifiers are checked before the file is opened, so a bad request leaves the file
    // untouched.
    if (!blockIdentifiersFit(request.teamIdentifier, request.signingIdentifier))
        return identityError(ErrorCode::invalidIdentifier, "Identifier too long or holding a NUL byte");
    auto done = rewriteFile(file, [&](const Sha256Digest& digest) -> Result<Bytes> {
        SignatureBlock block;
        block.flags = request.flags;
        block.teamIdentifier = request.teamIdentifier;
        block.signingIdentifier = request.signingIdentifier;
        block.publicKey = key.publicKey();
        // The tail is built after the content has been copied, so the signature covers the digest
        // of exactly those bytes, preceded by this block's fields.
        auto signature = key.sign(block.signedMessage(digest));
        if (!signature) return signature.error();
        block.signature = *signature;
        return block.encode();
    });
    if (!done) return done.error();
    return success();
}

// libcrypto is opened on first use; a key, once made, has it.
Result<void> loadCrypto() {
    return lazy::load(lazy::Library::crypto);
}

} // namespace

struct SigningKey::Key {
    PkeyPtr pkey;
};

Result<SigningKey> SigningKey::generate() {
    if (auto loaded = loadCrypto(); !loaded) return loaded.error();
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    EVP_PKEY* raw = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &raw) != 1)
        return cryptoError("Ed25519 key generation failed");
    SigningKey key;
    // The EVP_PKEY is owned by the shared Key from here on. If the public key cannot be read,
    // returning drops key and frees it.
    key.key_ = std::make_shared<Key>(Key{PkeyPtr(raw)});
    auto pub = rawPublicKey(raw);
    if (!pub) return cryptoError("Ed25519 public key unavailable");
    key.publicKey_ = *pub;
    return key;
}

Result<SigningKey> SigningKey::load(const fs::path& privateKeyFile) {
    if (auto loaded = loadCrypto(); !loaded) return loaded.error();
    auto text = readFile(privateKeyFile, kMaxKeyFileBytes);
    if (!text) return text.error();
    // The BIO only reads from text, which is declared first and so outlives it.
    BioPtr bio(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
    PkeyPtr pkey(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
        ERR_clear_error();
        return identityError(ErrorCode::invalidKey, "Not a PEM private key: " + privateKeyFile.string());
    }
    auto pub = rawPublicKey(pkey.get());
    if (!pub) return identityError(ErrorCode::invalidKey, "Not an Ed25519 key: " + privateKeyFile.string());
    SigningKey key;
    key.key_ = std::make_shared<Key>(Key{std::move(pkey)});
    key.publicKey_ = *pub;
    return key;
}

Result<void> SigningKey::save(const fs::path& privateKeyFile, const fs::path& publicKeyFile) const {
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio ||
        PEM_write_bio_PrivateKey(bio.get(), key_->pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return cryptoError("Private key encoding failed");
    const std::string publicText = publicKeyPem(publicKey_);
    if (publicText.empty()) return cryptoError("Public key encoding failed");
    // The private key file is written first. If the public key write then fails, the private file
    // has already been replaced.
    if (auto r = replaceFile(privateKeyFile, 0600, bioText(bio.get())); !r) return r;
    return replaceFile(publicKeyFile, 0644, publicText);
}

// Ed25519 is signed in one shot with no separate digest, which is why the digest arguments are
// null and EVP_DigestSign is used rather than an update loop.
Result<Signature> SigningKey::sign(std::span<const std::uint8_t> message) const {
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    Signature signature{};
    std::size_t size = signature.size();
    if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_->pkey.get()) != 1 ||
        EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) != 1 ||
        size != signature.size())
        return cryptoError("Ed25519 signing failed");
    return signature;
}

std::optional<PublicKey> parsePublicKeyPem(std::string_view pem) {
    // Oversized input is refused before any crypto work, the same cap key files get when read.
    if (pem.size() > kMaxKeyFileBytes || !loadCrypto()) return std::nullopt;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    PkeyPtr pkey(bio ? PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!pkey) {
        ERR_clear_error();
        return std::nullopt;
    }
    return rawPublicKey(pkey.get());
}

std::string publicKeyPem(const PublicKey& key) {
    if (!loadCrypto()) return {};
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!pkey || !bio || PEM_write_bio_PUBKEY(bio.get(), pkey.get()) != 1) {
        ERR_clear_error();
        return {};
    }
    return bioText(bio.get());
}

bool verifySignature(const PublicKey& key, std::span<const std::uint8_t> message,
                     const Signature& signature) {
    if (!loadCrypto()) return false;
    // The key is rebuilt from its 32 raw bytes. Any failure along the way, including libcrypto not
    // loading, makes the check false.
    PkeyPtr pkey(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    const bool ok =
        pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
        EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    if (!ok) ERR_clear_error();
    return ok;
}

Result<void> signFile(const fs::path& file, const SigningRequest& request, const SigningKey& key) {
    return writeSignedFile(file, request, key);
}

Result<void> signFileAdHoc(const fs::path& file, SigningRequest request) {
    auto key = SigningKey::generate();
    if (!key) return key.error();
    // request is a copy, so setting the ad hoc flag does not reach the caller's request.
    request.flags |= kBlockFlagAdhoc;
    return writeSignedFile(file, request, *key);
}

Result<bool> removeSignature(const fs::path& file) {
    // An empty Tail makes rewriteFile copy the content alone, dropping the block.
    return rewriteFile(file, Tail());
}

Result<FileSignature> inspectSignature(int fd, std::uint64_t fileSize) {
    auto located = locateBlock(fd, fileSize);
    if (!located) return located.error();
    FileSignature result;
    result.state = located->state;
    // Only a block that parsed is worth hashing for; none and malformed are returned as found,
    // without a block.
    if (located->state != SignatureState::broken) return result;
    auto digest = hashContent(fd, located->contentSize);
    if (!digest) return digest.error();
    const auto& block = *located->block;
    // Verification uses the key inside the block itself, so intact says nothing about whether that
    // key is trusted.
    if (verifySignature(block.publicKey, block.signedMessage(*digest), block.signature))
        result.state = SignatureState::intact;
    result.block = std::move(located->block);
    return result;
}

Result<FileSignature> inspectSignature(const fs::path& file) {
    UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) return fileError(errno, FileOperation::read, file.string());
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return Error::posix(errno);
    return inspectSignature(fd.get(), static_cast<std::uint64_t>(st.st_size));
}

} // namespace plat::identity
