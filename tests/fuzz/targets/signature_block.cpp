// Signature blocks: one block parsed on its own, and the input as a whole
// file whose signature is located, parsed and verified.
#include <algorithm>

#include <sys/mman.h>

#include "fuzz/fuzz_target.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/unique_fd.hpp"
#include "platform/identity/signature_block.hpp"
#include "platform/identity/signing.hpp"

namespace id = plat::identity;

namespace {

using cantovela::fuzz::Input;
using cantovela::fuzz::require;

// The input as the content of an in-memory file.
plat::UniqueFd memoryFile(Input data) {
    plat::UniqueFd fd(::memfd_create("fuzz-signature", MFD_CLOEXEC));
    require(fd.valid(), "memfd_create");
    require(plat::writeAll(fd.get(), data.data(), data.size()).ok(), "writing the in-memory file");
    return fd;
}

} // namespace

void cantovela::fuzz::signature_block(Input data) {
    if (const auto block = id::parseSignatureBlock(data)) {
        const plat::Bytes encoded = block->encode();
        require(std::equal(encoded.begin(), encoded.end(), data.begin(), data.end()),
                "a block encodes back to its bytes");
        require(id::blockIdentifiersFit(block->teamIdentifier, block->signingIdentifier),
                "a parsed block's identifiers fit");
    }
    if (data.size() >= id::kBlockTrailerSize)
        (void)id::trailerBlockLength(data.last<id::kBlockTrailerSize>());

    const plat::UniqueFd file = memoryFile(data);
    const auto signature = id::inspectSignature(file.get(), data.size());
    require(signature.ok(), "an in-memory file is always readable");
    const bool parsed =
        signature->state == id::SignatureState::broken || signature->state == id::SignatureState::intact;
    require(parsed == signature->block.has_value(), "broken and intact signatures carry their block");
}
