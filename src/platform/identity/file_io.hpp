#pragma once
// Descriptor ownership and bounded reads shared by the identity module.

#include <cstddef>
#include <cstdint>
#include <string>
#include <sys/types.h>
#include <unistd.h>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::identity::detail {

using plat::UniqueFd;

// Reads the whole file behind fd from its current offset, at most maxBytes;
// a longer file fails with EFBIG.
Result<std::string> readAll(int fd, std::size_t maxBytes);

// Reads exactly size bytes at offset; a short file fails with EIO.
Result<void> readExactly(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all of size bytes, retrying on EINTR and short writes.
Result<void> writeAll(int fd, const void* buffer, std::size_t size);

} // namespace plat::identity::detail
