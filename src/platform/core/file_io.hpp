#pragma once
// Whole-buffer reads and writes on descriptors, and bounded whole-file reads.
// Interrupted calls are retried.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "platform/core/encoding.hpp"
#include "platform/core/result.hpp"

namespace plat {

// Reads fd from its current offset to its end, at most maxBytes. More data
// fails with POSIX EFBIG; a failed read with its errno (POSIX domain).
Result<std::string> readAll(int fd, std::size_t maxBytes);

// Reads the regular file at path whole, at most maxBytes. Opening never
// blocks on a FIFO or device and never takes a controlling terminal.
// Errors: the file error of a failed open, stat or read
// (fileError(errno, FileOperation::read), so ENOENT is Cocoa 260 with POSIX
// ENOENT underneath); POSIX EINVAL for anything but a regular file; POSIX
// EFBIG for a file larger than maxBytes (refused from its size before
// anything is read, and again if it grows while being read).
Result<std::string> readFile(const std::filesystem::path& path, std::size_t maxBytes);
Result<Bytes> readFileBytes(const std::filesystem::path& path, std::size_t maxBytes);

// Reads exactly size bytes at offset; a file that ends first fails with EIO.
Result<void> readExactlyAt(int fd, std::uint64_t offset, void* buffer, std::size_t size);

// Writes all of size bytes, retrying short writes.
Result<void> writeAll(int fd, const void* buffer, std::size_t size);

} // namespace plat
