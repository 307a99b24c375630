#pragma once
// Descriptors that travel with one message (SCM_RIGHTS). While a message is
// encoded or decoded on a thread, Attachments::current() is that message's
// list, so an object's coding hook can attach a descriptor (an IOSurface)
// and record its index, and the receiving hook can take it back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/core/unique_fd.hpp"

namespace plat::xpc {

inline constexpr std::size_t kMaxMessageDescriptors = 8;

class Attachments {
  public:
    // The list of the message being coded on this thread; nullptr outside.
    static Attachments* current();

    // Encoding: keeps a duplicate of fd; its index, or nothing when the
    // message already holds kMaxMessageDescriptors or fd cannot be duplicated.
    std::optional<std::int64_t> attach(int fd);
    // Decoding: a duplicate of the descriptor at index (the caller owns it);
    // fails (Cocoa 4864) for an index the message does not carry.
    Result<UniqueFd> take(std::int64_t index) const;

    std::vector<UniqueFd>& descriptors() { return fds_; }
    const std::vector<UniqueFd>& descriptors() const { return fds_; }

  private:
    std::vector<UniqueFd> fds_;
};

// Makes list the current one on this thread for the scope's life.
class AttachmentScope {
  public:
    explicit AttachmentScope(Attachments& list);
    ~AttachmentScope();
    AttachmentScope(const AttachmentScope&) = delete;
    AttachmentScope& operator=(const AttachmentScope&) = delete;

  private:
    Attachments* previous_;
};

} // namespace plat::xpc
