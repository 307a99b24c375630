/*
 * Gives each message a list of duplicated descriptors and publishes it through a thread-local
 * pointer, so coding hooks inside an AttachmentScope reach it via current().
 */
#include "platform/xpc/attachments.hpp"

#include <cerrno>
#include <fcntl.h>

namespace plat::xpc {
namespace {

thread_local Attachments* currentList = nullptr;

} // namespace

Attachments* Attachments::current() {
    return currentList;
}

std::optional<std::int64_t> Attachments::attach(int fd) {
    // Indices run from 0 to 7; a ninth attach, or a negative fd, gets nothing.
    if (fds_.size() >= kMaxMessageDescriptors || fd < 0) return std::nullopt;
    UniqueFd copy(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!copy) return std::nullopt;
    fds_.push_back(std::move(copy));
    return static_cast<std::int64_t>(fds_.size() - 1);
}

Result<UniqueFd> Attachments::take(std::int64_t index) const {
    if (index < 0 || static_cast<std::uint64_t>(index) >= fds_.size())
        return Error(std::string(kCocoaErrorDomain), 4864,
                     "The message carries no descriptor " + std::to_string(index) + ".");
    // Duplicates again, so one index can be taken more than once; the list keeps its own copy
    // until it is destroyed.
    UniqueFd copy(::fcntl(fds_[static_cast<std::size_t>(index)].get(), F_DUPFD_CLOEXEC, 0));
    if (!copy) return Error::posix(errno, "Cannot duplicate an attached descriptor");
    return copy;
}

// Restoring previous_ lets nested scopes on one thread return the outer message's list.
AttachmentScope::AttachmentScope(Attachments& list) : previous_(currentList) {
    currentList = &list;
}

AttachmentScope::~AttachmentScope() {
    currentList = previous_;
}

} // namespace plat::xpc
