#pragma once
// Shared pieces of the connection tests: socket pairs, a test protocol, an
// exported object made of a function, handler counters and a one-shot box
// to wait for a value from another thread.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/connection.hpp"
#include "support/eventually.hpp"

namespace plat::xpc::testing {

namespace pl = plat::plist;
using namespace std::chrono_literals;
using cantovela::testing::eventually;

inline constexpr std::chrono::milliseconds kWait =
    std::chrono::duration_cast<std::chrono::milliseconds>(cantovela::testing::WAIT);

struct SocketPair {
    SocketPair() {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
        a.reset(fds[0]);
        b.reset(fds[1]);
    }
    UniqueFd a, b;
};

inline ArgumentSpec objectOf(std::string className) {
    return {ArgumentSpec::Kind::object, std::move(className)};
}
inline ArgumentSpec flag() {
    return {ArgumentSpec::Kind::boolean, {}};
}

// What the serving side exports.
inline const Protocol& testProtocol() {
    static const Protocol protocol{
        "XCTestProtocol",
        {
            {"echo:flag:reply:", {objectOf("NSString"), flag()}, std::vector{objectOf("NSString"), flag()}},
            {"data:reply:", {objectOf("NSData")}, std::vector{objectOf("NSData"), objectOf("NSError")}},
            {"note:", {objectOf("NSString")}, std::nullopt},
            {"box:reply:", {objectOf("FdBox")}, std::vector{objectOf("FdBox"), objectOf("NSError")}},
        }};
    return protocol;
}

// The calling side's view where it differs from what is served: wrong
// kinds and counts, and a method the server does not have.
inline const Protocol& skewedProtocol() {
    static const Protocol protocol{
        "XCTestProtocol",
        {
            {"echo:flag:reply:",
             {objectOf("NSString"), objectOf("NSString")},
             std::vector{objectOf("NSString"), flag()}},
            {"data:reply:",
             {objectOf("NSData"), objectOf("NSData")},
             std::vector{objectOf("NSData"), objectOf("NSError")}},
            {"shout:reply:", {objectOf("NSString")}, std::vector{objectOf("NSError")}},
            {"note:", {objectOf("NSNumber")}, std::nullopt},
        }};
    return protocol;
}

using InvokeFunction =
    std::function<void(const MethodSignature&, std::vector<Argument>, std::optional<ReplyBlock>)>;

class FunctionObject final : public ExportedObject {
  public:
    explicit FunctionObject(InvokeFunction function) : function_(std::move(function)) {}
    void invoke(const MethodSignature& method, std::vector<Argument> arguments,
                std::optional<ReplyBlock> reply) override {
        function_(method, std::move(arguments), std::move(reply));
    }

  private:
    InvokeFunction function_;
};

// A value set once by another thread.
template <class T> class Box {
  public:
    void set(T value) {
        std::lock_guard lock(mutex_);
        value_.emplace(std::move(value));
        ready_.notify_all();
    }
    std::optional<T> wait(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return value_;
    }
    // The value moved out (for values that cannot be copied).
    std::optional<T> take(std::chrono::milliseconds timeout = kWait) {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, timeout, [&] { return value_.has_value(); });
        return std::move(value_);
    }

  private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<T> value_;
};

struct HandlerCounts {
    std::atomic<int> invalidated{0};
    std::atomic<int> interrupted{0};
};

// Installs counting handlers.
inline void countHandlers(Connection& connection, const std::shared_ptr<HandlerCounts>& counts) {
    connection.setInvalidationHandler([counts] { ++counts->invalidated; });
    connection.setInterruptionHandler([counts] { ++counts->interrupted; });
}

inline std::string stringOf(const Argument& value) {
    const auto* object = std::get_if<pl::ObjectPtr>(&value);
    const auto* text = object ? dynamic_cast<const pl::StringObject*>(object->get()) : nullptr;
    return text ? text->value() : "<no string>";
}

inline pl::ObjectPtr string(std::string text) {
    return std::make_shared<pl::StringObject>(std::move(text));
}

} // namespace plat::xpc::testing
