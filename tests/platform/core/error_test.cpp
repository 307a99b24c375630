#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

#include <cerrno>

#include <gtest/gtest.h>

using plat::Error;
using plat::FileOperation;

TEST(Error, FileErrorMapping) {
    constexpr auto R = FileOperation::read, W = FileOperation::write, O = FileOperation::other;
    const std::string cocoa(plat::kCocoaErrorDomain), posix(plat::kPosixErrorDomain);
    struct Row {
        int err;
        FileOperation op;
        const std::string& domain;
        std::int64_t code;
        bool posixUnderneath;
    } rows[] = {
        {ENOENT, R, cocoa, 260, true},   {ENOENT, W, cocoa, 4, true},     {ENOENT, O, cocoa, 4, true},
        {EACCES, R, cocoa, 257, true},   {EACCES, W, cocoa, 513, true},   {EACCES, O, cocoa, 513, true},
        {EPERM, R, cocoa, 257, true},    {EPERM, W, cocoa, 513, true},    {EPERM, O, cocoa, 513, true},
        {ENOSPC, W, cocoa, 640, true},   {ENOSPC, R, cocoa, 640, true},   {EEXIST, W, cocoa, 516, true},
        {EEXIST, O, cocoa, 516, true},   {EIO, R, posix, EIO, false},     {EISDIR, W, posix, EISDIR, false},
        {ELOOP, O, posix, ELOOP, false}, {EXDEV, W, posix, EXDEV, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.err) + " op " + std::to_string(static_cast<int>(r.op)));
        Error e = plat::fileError(r.err, r.op);
        EXPECT_EQ(e.domain, r.domain);
        EXPECT_EQ(e.code, r.code);
        EXPECT_FALSE(e.description.empty());
        if (r.posixUnderneath) {
            ASSERT_TRUE(e.underlying);
            EXPECT_TRUE(e.underlying->is(plat::kPosixErrorDomain, r.err));
            EXPECT_FALSE(e.underlying->underlying);
        } else {
            EXPECT_FALSE(e.underlying);
        }
    }
    // A given description is kept on the outer error.
    Error e = plat::fileError(ENOSPC, W, "The disk is full");
    EXPECT_EQ(e.description, "The disk is full");
    EXPECT_TRUE(e.root().is(plat::kPosixErrorDomain, ENOSPC));
}

TEST(Error, ChainHelpers) {
    Error inner = Error::posix(EACCES);
    Error middle = Error("Cantovela.Background", 3, "staging failed").withUnderlying(inner);
    Error outer = Error("Outer", 1, "outer").withUnderlying(middle);

    EXPECT_EQ(&outer.root(), outer.underlying->underlying.get());
    EXPECT_TRUE(outer.root().is(plat::kPosixErrorDomain, EACCES));
    EXPECT_EQ(&inner.root(), &inner);
    EXPECT_EQ(outer.debugDescription(),
              "Outer 1: outer <- Cantovela.Background 3: staging failed <- NSPOSIXErrorDomain " +
                  std::to_string(EACCES) + ": " + inner.description);

    // withUnderlying copies: the original stays without a chain.
    Error plain("D", 1);
    Error chained = plain.withUnderlying(inner);
    EXPECT_FALSE(plain.underlying);
    EXPECT_NE(plain, chained);
    EXPECT_EQ(chained, Error("D", 1).withUnderlying(Error::posix(EACCES)));
    EXPECT_NE(chained, Error("D", 1).withUnderlying(Error::posix(EPERM)));
    EXPECT_EQ(Error("D", 1).debugDescription(), "D 1");
}

TEST(Error, FilePathIsKeptComparedAndDescribed) {
    const Error inner = plat::fileError(ENOENT, plat::FileOperation::read, "missing");
    const Error plain = Error("D", 4, "not there").withUnderlying(inner);
    const Error named = plain.withFilePath("/Users/user/a b.mov");

    // withFilePath copies; errors without a path have none.
    EXPECT_FALSE(plain.filePath);
    EXPECT_FALSE(Error::posix(EIO).filePath);
    ASSERT_TRUE(named.filePath);
    EXPECT_EQ(*named.filePath, "/Users/user/a b.mov");
    EXPECT_EQ(named.underlying, plain.underlying);

    EXPECT_NE(named, plain);
    EXPECT_EQ(named, Error("D", 4, "not there").withUnderlying(inner).withFilePath("/Users/user/a b.mov"));
    EXPECT_NE(named, plain.withFilePath("/Users/user/other.mov"));
    // An empty path is still a path.
    EXPECT_NE(plain.withFilePath(""), plain);
    // Paths deeper in the chain count too.
    EXPECT_NE(Error("O", 1).withUnderlying(named), Error("O", 1).withUnderlying(plain));

    EXPECT_EQ(named.debugDescription(),
              "D 4: not there [/Users/user/a b.mov] <- " + inner.debugDescription());
    EXPECT_EQ(Error("D", 1).withFilePath("/x").debugDescription(), "D 1 [/x]");
}

TEST(Error, ResultCarriesValueOrError) {
    plat::Result<std::string> ok = std::string("x");
    plat::Result<std::string> bad = Error::posix(EIO);
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(*ok, "x");
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().code, EIO);
    EXPECT_EQ(bad.valueOr("fallback"), "fallback");
    EXPECT_FALSE(std::move(bad).toOptional());
    plat::Result<void> v = plat::success();
    EXPECT_TRUE(v.ok());
}
