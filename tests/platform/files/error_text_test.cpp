// The texts file operations fail with: one sentence naming the file once, by
// its name, and the reason once; the error's file path is the macOS path,
// never the real path under the machine root.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files_support.hpp"
#include "platform/core/file_io.hpp"
#include "platform/files/files.hpp"
#include "platform/files/lease.hpp"
#include "platform/files/listing.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace files_test;
namespace pf = plat::files;

TEST(FileErrorTexts, OperationsNameTheFileOnceWithTheReason) {
    cantovela::testing::TempMachineRoot root("files-texts");
    const fs::path home = root / "Users/user";
    fs::create_directories(home / "Folder");
    writeText(home / "big.plist", std::string(64, 'x'));
    writeText(home / "file", "x");
    struct Row {
        const char* name;
        std::function<plat::Error()> fail;
        std::string description;
        std::string macPath;
    };
    const std::vector<Row> rows = {
        {"read a missing file", [&] { return plat::readFileBytes(home / "missing.plist", 1024).error(); },
         "The file “missing.plist” couldn’t be opened because there is no such file.",
         "/Users/user/missing.plist"},
        {"read a folder", [&] { return plat::readFileBytes(home / "Folder", 1024).error(); },
         "The file “Folder” couldn’t be opened: Not a regular file.", "/Users/user/Folder"},
        {"read past the cap", [&] { return plat::readFileBytes(home / "big.plist", 10).error(); },
         "The file “big.plist” couldn’t be opened: Larger than 10 bytes.", "/Users/user/big.plist"},
        {"write into a missing folder",
         [&] { return pf::writeFileAtomically(home / "none/a.plist", std::string_view("x")).error(); },
         "The file “a.plist” doesn’t exist.", "/Users/user/none/a.plist"},
        {"lease on a folder", [&] { return pf::FileLease::acquire(home / "Folder").error(); },
         "The file “Folder” couldn’t be opened: Not a regular file.", "/Users/user/Folder"},
        {"list a file", [&] { return pf::directoryEntries(home / "file").error(); },
         "The file “file” couldn’t be opened: Not a directory.", "/Users/user/file"},
        {"copy a folder", [&] { return pf::copyItem(home / "Folder", home / "Copy").error(); },
         "The file “Folder” couldn’t be opened: Folders are not copied.", "/Users/user/Folder"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const plat::Error error = row.fail();
        EXPECT_EQ(error.description, row.description) << error.debugDescription();
        EXPECT_EQ(error.filePath, row.macPath);
        EXPECT_EQ(error.debugDescription().find(root.path().string()), std::string::npos)
            << error.debugDescription();
    }
}

} // namespace
