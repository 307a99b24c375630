#pragma once
// Bundles: a folder of code and resources.
//
// An application or extension bundle has the layout
//   <Name>.app/Contents/MacOS/<executable>
//   <Name>.app/Contents/Resources/...            resources
//   <Name>.app/Contents/Resources/en.lproj/...   English resources and strings
//   <Name>.app/Contents/Info.plist
// (".appex" alike). A folder without "Contents" is a flat bundle: its
// resources are the folder itself.
//
// The main bundle is the bundle of the running executable: the .app or
// .appex folder when the executable sits at <bundle>/Contents/MacOS/<name>,
// else the folder holding the executable. Tests and tools may set another.
//
// Strings files are UTF-8 text in the old-style strings format:
//   /* comment */  // comment
//   "key" = "value";
//   "key";                      (the value is the key)
// Quoted strings take the escapes \" \\ \n \t \r \' and \Uxxxx / \uxxxx
// (UTF-16 code units, surrogate pairs joined). A table that cannot be read
// or parsed, or is larger than kMaxStringsFileBytes, counts as empty.
//
// The information dictionary is the property list Info.plist (binary or
// XML, at most kMaxInfoPlistBytes, a dictionary at the top). The first
// successful read is kept for the life of the Bundle object; a failed read
// is tried again on the next call.

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace plat {

class Bundle {
  public:
    static constexpr std::string_view kDevelopmentLocalization = "en";
    static constexpr std::string_view kDefaultTable = "Localizable";
    static constexpr std::size_t kMaxStringsFileBytes = std::size_t{1} << 20;
    static constexpr std::size_t kMaxInfoPlistBytes = std::size_t{1} << 20;

    // Keys of the information dictionary.
    static constexpr std::string_view kIdentifierKey = "CFBundleIdentifier";
    static constexpr std::string_view kExecutableKey = "CFBundleExecutable";
    static constexpr std::string_view kNameKey = "CFBundleName";
    static constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
    static constexpr std::string_view kVersionKey = "CFBundleVersion";
    static constexpr std::string_view kPrincipalClassKey = "NSPrincipalClass";
    static constexpr std::string_view kExtensionKey = "NSExtension";

    explicit Bundle(std::filesystem::path path);

    // The main bundle; made once from /proc/self/exe unless set for testing.
    static std::shared_ptr<const Bundle> main();
    // The running executable's path (/proc/self/exe, links resolved).
    static Result<std::filesystem::path> runningExecutablePath();
    // Makes the bundle at `path` the main bundle; nothing restores the
    // bundle of the executable.
    static void setMainForTesting(std::optional<std::filesystem::path> path);
    // The bundle an executable belongs to by the rule above.
    static std::filesystem::path bundlePathForExecutable(const std::filesystem::path& executable);

    const std::filesystem::path& path() const { return path_; }
    // "app", "appex", or whatever the folder name ends in ("" for none).
    std::string pathExtension() const;
    // <bundle>/Contents/Resources, or the bundle folder itself when flat.
    std::filesystem::path resourcesDirectory() const;
    // <bundle>/Contents/Info.plist, or <bundle>/Info.plist when flat.
    std::filesystem::path infoPlistPath() const;

    // Reads Info.plist now. Fails with the file error, the property-list
    // error (Cocoa 3840 for malformed or oversized content), or Cocoa 3840
    // when the top level is not a dictionary.
    Result<plist::Dictionary> readInfoDictionary() const;
    // The information dictionary (kept after the first successful read);
    // empty when Info.plist cannot be read.
    std::shared_ptr<const plist::Dictionary> infoDictionary() const;
    // One value of the information dictionary.
    std::optional<plist::Value> objectForInfoDictionaryKey(std::string_view key) const;
    // A text value of the information dictionary; nothing when absent or
    // not a text.
    std::optional<std::string> infoString(std::string_view key) const;
    // CFBundleIdentifier.
    std::optional<std::string> bundleIdentifier() const;
    // CFBundleExecutable when it is one plain path component.
    std::optional<std::string> executableName() const;
    // <bundle>/Contents/MacOS/<executable name> (<bundle>/<name> when flat).
    std::optional<std::filesystem::path> executablePath() const;

    // The file "<name>.<extension>" (just "<name>" for an empty extension)
    // in the resources, looked up in the optional subdirectory of the
    // resources folder, then of "en.lproj", then of "Base.lproj". Nothing
    // when it is missing or a name leaves the resources (empty, ".", "..",
    // a "/" in name or extension, or such a subdirectory component).
    std::optional<std::filesystem::path> urlForResource(std::string_view name, std::string_view extension,
                                                        std::string_view subdirectory = {}) const;

    // The string for `key` in the strings table `table` ("Localizable" when
    // empty) of "en.lproj", then "Base.lproj", then the resources folder.
    // Without an entry: `value` when it is not empty, else the key itself.
    std::string localizedString(std::string_view key, std::string_view value = {},
                                std::string_view table = {}) const;

    // Parses strings-file text; nothing when it is malformed.
    static std::optional<std::map<std::string, std::string, std::less<>>> parseStrings(std::string_view text);

  private:
    using Table = std::map<std::string, std::string, std::less<>>;
    struct Tables {
        std::mutex mutex;
        std::map<std::string, std::shared_ptr<const Table>, std::less<>> loaded;
        std::shared_ptr<const plist::Dictionary> info;
    };
    std::shared_ptr<const Table> table(std::string_view name) const;

    std::filesystem::path path_;
    std::shared_ptr<Tables> tables_ = std::make_shared<Tables>();
};

} // namespace plat
