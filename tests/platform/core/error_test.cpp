/*
 * Tests how platform errors are built, described, compared and chained. fileError maps an errno
 * and the kind of file operation either to a Cocoa-domain error with the POSIX error beneath or,
 * outside its mapping, to a plain POSIX error, and writes a one-sentence description naming the
 * file. fileFormatError and fileErrorNaming build errors of the same shape, and paths under the
 * folder in MACHINE_ROOT are reported as the macOS paths they stand for. Result carries either a
 * value or an Error.
 */
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"

#include <cerrno>
#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

using plat::Error;
using plat::FileOperation;

TEST(Error, FileErrorMapping) {
    constexpr auto R = FileOperation::read, W = FileOperation::write, O = FileOperation::other;
    const std::string cocoa(plat::kCocoaErrorDomain), posix(plat::kPosixErrorDomain);
    // The same errno can map differently by operation: ENOENT gives 260 on read but 4 otherwise,
    // and EACCES or EPERM give 257 on read but 513 otherwise, while ENOSPC and EEXIST give one
    // code for any operation.
    struct Row {
        int err;
        FileOperation op;
        // A reference is enough because rows only point at the two named strings above, which
        // outlive the loop.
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
    // Errnos outside the mapping, such as EIO or EXDEV, stay in the POSIX domain with the errno
    // itself as code and nothing beneath; mapped ones carry exactly one POSIX level beneath.
    for (const auto& r : rows) {
        // The trace names errno and operation so a failing row can be found.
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
}

// Each description is one sentence in Foundation's words: the file once, by
// its name, and the reason once; the POSIX error beneath keeps the system's
// text.
TEST(Error, FileErrorDescriptions) {
    constexpr auto R = FileOperation::read, W = FileOperation::write, O = FileOperation::other;
    const struct Row {
        int err;
        FileOperation op;
        std::string_view path;
        std::string_view description;
    } rows[] = {
        {ENOENT, R, "/A/Contents/Info.plist",
         "The file “Info.plist” couldn’t be opened because there is no such file."},
        {ENOENT, W, "/p/plan.plist", "The file “plan.plist” doesn’t exist."},
        {ENOENT, O, "/p/plan.plist", "The file “plan.plist” doesn’t exist."},
        {EACCES, R, "/p/Index.plist",
         "The file “Index.plist” couldn’t be opened because you don’t have permission to view it."},
        {EPERM, W, "/p/Index.plist",
         "The file “Index.plist” couldn’t be saved because you don’t have permission."},
        {ENOSPC, W, "/p/a.mov", "The file “a.mov” couldn’t be saved because there isn’t enough space."},
        {EEXIST, W, "/p/a.mov",
         "The file “a.mov” couldn’t be saved because a file with the same name already exists."},
        // Outside the mapping the reason follows the sentence's head.
        {ENOTDIR, R, "/p/snapshot.plist/inside.plist",
         "The file “inside.plist” couldn’t be opened: Not a directory."},
        {ELOOP, R, "/p/loop", "The file “loop” couldn’t be opened: Too many levels of symbolic links."},
        {EROFS, W, "/p/a", "The file “a” couldn’t be saved: Read-only file system."},
        // A folder is named without its trailing separator.
        {EACCES, R, "/p/Folder/",
         "The file “Folder” couldn’t be opened because you don’t have permission to view it."},
        // Without a path the sentence names no file.
        {ENOENT, R, "", "The file couldn’t be opened because there is no such file."},
        {EIO, W, "", "The file couldn’t be saved: Input/output error."},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " " + std::to_string(r.err));
        const Error e = plat::fileError(r.err, r.op, r.path);
        EXPECT_EQ(e.description, r.description);
        if (e.underlying) {
            // Where an underlying error exists it must equal the plain POSIX error, so its
            // description keeps the system text rather than the sentence above.
            EXPECT_EQ(*e.underlying, Error::posix(r.err));
        }
        // filePath is absent, not empty, when no path was given.
        if (r.path.empty()) {
            EXPECT_FALSE(e.filePath);
        } else {
            EXPECT_EQ(e.filePath, std::string(r.path));
        }
    }
}

// A reason of the caller's stands in for the system's text.
TEST(Error, FileErrorWithAReason) {
    const Error e = plat::fileError(EFBIG, FileOperation::read, "/p/big", "Larger than 10 bytes");
    // The caller's reason takes the place of the system text and gains the final full stop; EFBIG
    // is unmapped, so the error stays in the POSIX domain.
    EXPECT_EQ(e, Error::posix(EFBIG, "The file “big” couldn’t be opened: Larger than 10 bytes.")
                     .withFilePath("/p/big"));
}

// A file whose content is not in its format: Cocoa 3840 in Foundation's
// words, the file's path kept as the other file errors keep it, the
// parser's detail beneath.
TEST(Error, FileFormatErrors) {
    namespace fs = std::filesystem;
    const cantovela::testing::TempDir base("error-test");
    // Points MACHINE_ROOT at the temporary folder, so the second row's real path under it is
    // reported as /Users/user/Index.plist.
    const cantovela::testing::ScopedEnv root("MACHINE_ROOT", base.path().c_str());
    const Error detail(std::string(plat::kCocoaErrorDomain), 3840, "Malformed XML property list at byte 50");
    const struct Row {
        std::string path;
        std::optional<std::string> filePath;
    } rows[] = {
        {"/A/Contents/Info.plist", "/A/Contents/Info.plist"},
        {(base / "Users/user/Index.plist").string(), "/Users/user/Index.plist"},
        {"", std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // Each row expects the same Cocoa format error with the parser's detail beneath; only
        // filePath differs.
        Error expected = Error(std::string(plat::kCocoaErrorDomain), plat::cocoa::kPropertyListReadCorrupt,
                               "The data couldn’t be read because it isn’t in the correct format.")
                             .withUnderlying(detail);
        // Assigning the optional directly leaves the expected error without a path for the empty
        // row.
        expected.filePath = r.filePath;
        EXPECT_EQ(plat::fileFormatError(r.path, detail), expected);
    }
}

// An error of a link's target, named as the file asked for: the same error
// a failure at the asked path would give.
TEST(Error, FileErrorsNameTheFileAskedFor) {
    constexpr auto R = FileOperation::read;
    const Error detail(std::string(plat::kCocoaErrorDomain), 3840, "Not a binary or XML property list");
    const struct Row {
        const char* name;
        Error target;
        Error asked;
    } rows[] = {
        {"missing", plat::fileError(ENOENT, R, "/A/Contents/nonexistent"),
         plat::fileError(ENOENT, R, "/A/Contents/Info.plist")},
        {"a reason", plat::fileError(EFBIG, R, "/B/huge", "Larger than 10 bytes"),
         plat::fileError(EFBIG, R, "/A/Contents/Info.plist", "Larger than 10 bytes")},
        {"a folder", plat::fileError(EACCES, R, "/B/Folder/"),
         plat::fileError(EACCES, R, "/A/Contents/Info.plist")},
        {"wrong format", plat::fileFormatError("/B/other.plist", detail),
         plat::fileFormatError("/A/Contents/Info.plist", detail)},
        // Errors that name no file stay as they are.
        {"no file", plat::fileError(ENOENT, R), plat::fileError(ENOENT, R)},
        {"POSIX", Error::posix(EIO), Error::posix(EIO)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // fileErrorNaming rebuilds the error as if it had happened at the given path: description
        // and filePath follow the asked path while any caller reason or format detail is kept, and
        // errors that named no file come back unchanged.
        EXPECT_EQ(plat::fileErrorNaming(r.target, "/A/Contents/Info.plist"), r.asked)
            << plat::fileErrorNaming(r.target, "/A/Contents/Info.plist").debugDescription();
    }
}

// A real path under the machine root is named by the macOS path it stands
// for, also when the root is named through a link or the path reaches it
// through one.
TEST(Error, FileErrorsNameMacOSPaths) {
    namespace fs = std::filesystem;
    const cantovela::testing::TempDir base("error-test");
    // The tree holds a real machine folder, an absolute link to it and a relative link to its
    // Users folder, so roots and paths can each be reached directly or through a link.
    fs::create_directories(base / "machine");
    fs::create_symlink(base / "machine", base / "link");
    fs::create_directories(base / "machine/Users");
    fs::create_symlink("machine/Users", base / "users");
    const struct Row {
        fs::path root;
        std::string path;
        std::string macPath;
    } rows[] = {
        {base / "machine", (base / "machine/Users/user/a.plist").string(), "/Users/user/a.plist"},
        {base / "machine", (base / "machine").string(), "/"},
        {base / "machine", (base / "machine//Users/./user/a.plist").string(), "/Users/user/a.plist"},
        {base / "link", (base / "link/Library/x").string(), "/Library/x"},
        {base / "link", (base / "machine/Library/x").string(), "/Library/x"},
        // A path that reaches the root through a link.
        {base / "machine", (base / "link/Library/x").string(), "/Library/x"},
        {base / "link", (base / "users/user/a.plist").string(), "/Users/user/a.plist"},
        // Outside the root, and macOS paths, stay as given.
        {base / "machine", (base / "machinery/a").string(), (base / "machinery/a").string()},
        {base / "machine", "/Users/user/a.plist", "/Users/user/a.plist"},
    };
    // The direct mapping and the filePath that fileError stores must agree for every row.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        // The root differs between rows, so the environment is set inside the loop.
        const cantovela::testing::ScopedEnv root("MACHINE_ROOT", r.root.c_str());
        EXPECT_EQ(plat::macPathOfRealPath(r.path), r.macPath);
        EXPECT_EQ(plat::fileError(ENOENT, FileOperation::read, r.path).filePath, r.macPath);
    }
    // With MACHINE_ROOT cleared, paths are returned unchanged.
    const cantovela::testing::ScopedEnv none("MACHINE_ROOT", nullptr);
    EXPECT_EQ(plat::macPathOfRealPath((base / "machine/a").string()), (base / "machine/a").string());
}

TEST(Error, ChainHelpers) {
    Error inner = Error::posix(EACCES);
    Error middle = Error("Cantovela.Background", 3, "staging failed").withUnderlying(inner);
    Error outer = Error("Outer", 1, "outer").withUnderlying(middle);

    // root() follows underlying to the last error of the chain and returns a reference to it, not
    // a copy; an error with no chain is its own root.
    EXPECT_EQ(&outer.root(), outer.underlying->underlying.get());
    EXPECT_TRUE(outer.root().is(plat::kPosixErrorDomain, EACCES));
    EXPECT_EQ(&inner.root(), &inner);
    // debugDescription joins each level as domain, code and description, outer to inner, with " <-
    // " between them.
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
    // An empty description leaves out the colon and text.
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
    // withFilePath keeps the very same underlying object: the pointers compare equal.
    EXPECT_EQ(named.underlying, plain.underlying);

    EXPECT_NE(named, plain);
    EXPECT_EQ(named, Error("D", 4, "not there").withUnderlying(inner).withFilePath("/Users/user/a b.mov"));
    EXPECT_NE(named, plain.withFilePath("/Users/user/other.mov"));
    // An empty path is still a path.
    EXPECT_NE(plain.withFilePath(""), plain);
    // Paths deeper in the chain count too.
    EXPECT_NE(Error("O", 1).withUnderlying(named), Error("O", 1).withUnderlying(plain));

    // The path appears in square brackets after the description, before the arrow to the
    // underlying error.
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
    // valueOr returns the fallback for an error, and toOptional on an rvalue gives an empty
    // optional.
    EXPECT_EQ(bad.valueOr("fallback"), "fallback");
    EXPECT_FALSE(std::move(bad).toOptional());
    // Result<void> holds no value; success() builds its ok state.
    plat::Result<void> v = plat::success();
    EXPECT_TRUE(v.ok());
}
