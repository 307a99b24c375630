#include "platform/machine/bundle.hpp"

#include <cstdint>
#include <system_error>

#include "platform/core/encoding.hpp"
#include "platform/core/file_io.hpp"
#include "platform/core/unicode.hpp"
#include "platform/machine/machine.hpp"
#include "platform/plist/plist.hpp"

namespace plat {

namespace fs = std::filesystem;

namespace {

std::mutex mainMutex;
std::shared_ptr<const Bundle> mainBundle;

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(p, ec);
}

bool isDirectory(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

class StringsParser {
  public:
    explicit StringsParser(std::string_view text) : s_(text) {}

    std::optional<std::map<std::string, std::string, std::less<>>> parse() {
        std::map<std::string, std::string, std::less<>> table;
        if (s_.starts_with("\xEF\xBB\xBF")) i_ = 3;
        for (;;) {
            if (!skipSpace()) return std::nullopt;
            if (i_ == s_.size()) return table;
            auto key = string();
            if (!key || !skipSpace() || i_ == s_.size()) return std::nullopt;
            std::string value;
            if (s_[i_] == '=') {
                ++i_;
                if (!skipSpace()) return std::nullopt;
                auto v = string();
                if (!v || !skipSpace() || i_ == s_.size()) return std::nullopt;
                value = std::move(*v);
            } else {
                value = *key;
            }
            if (s_[i_] != ';') return std::nullopt;
            ++i_;
            table.insert_or_assign(std::move(*key), std::move(value));
        }
    }

  private:
    // Skips white space and comments; false on an unterminated comment.
    bool skipSpace() {
        while (i_ < s_.size()) {
            const char c = s_[i_];
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
                ++i_;
            } else if (s_.substr(i_, 2) == "/*") {
                const auto end = s_.find("*/", i_ + 2);
                if (end == std::string_view::npos) return false;
                i_ = end + 2;
            } else if (s_.substr(i_, 2) == "//") {
                const auto end = s_.find('\n', i_);
                i_ = end == std::string_view::npos ? s_.size() : end + 1;
            } else {
                break;
            }
        }
        return true;
    }

    static bool isBareChar(char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
               c == '$' || c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
    }

    std::optional<std::uint32_t> hex4() {
        if (s_.size() - i_ < 4) return std::nullopt;
        std::uint32_t v = 0;
        for (int k = 0; k < 4; ++k) {
            const int digit = hexDigitValue(s_[i_++]);
            if (digit < 0) return std::nullopt;
            v = v << 4 | static_cast<std::uint32_t>(digit);
        }
        return v;
    }

    std::optional<std::string> string() {
        if (i_ < s_.size() && s_[i_] != '"') {
            const std::size_t start = i_;
            while (i_ < s_.size() && isBareChar(s_[i_]))
                ++i_;
            if (i_ == start) return std::nullopt;
            return std::string(s_.substr(start, i_ - start));
        }
        ++i_;
        std::string out;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return out;
            if (c != '\\') {
                out += c;
                continue;
            }
            if (i_ == s_.size()) return std::nullopt;
            const char e = s_[i_++];
            switch (e) {
            case 'n':
                out += '\n';
                break;
            case 't':
                out += '\t';
                break;
            case 'r':
                out += '\r';
                break;
            case '"':
            case '\\':
            case '\'':
                out += e;
                break;
            case 'U':
            case 'u': {
                auto unit = hex4();
                if (!unit) return std::nullopt;
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (s_.substr(i_, 2) != "\\U" && s_.substr(i_, 2) != "\\u") return std::nullopt;
                    i_ += 2;
                    auto low = hex4();
                    if (!low || *low < 0xDC00 || *low > 0xDFFF) return std::nullopt;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                unicode::appendUtf8(out, cp);
                break;
            }
            default:
                return std::nullopt;
            }
        }
        return std::nullopt;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

} // namespace

Bundle::Bundle(fs::path path) : path_(std::move(path)) {}

fs::path Bundle::bundlePathForExecutable(const fs::path& executable) {
    const fs::path macos = executable.parent_path();
    const fs::path contents = macos.parent_path();
    const fs::path bundle = contents.parent_path();
    if (macos.filename() == "MacOS" && contents.filename() == "Contents" &&
        (bundle.extension() == ".app" || bundle.extension() == ".appex") && bundle.stem() != "")
        return bundle;
    return macos;
}

Result<fs::path> Bundle::runningExecutablePath() {
    std::error_code ec;
    fs::path executable = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Error::posix(ec.value(), "Cannot find the running executable");
    fs::path resolved = fs::weakly_canonical(executable, ec);
    return ec ? executable : resolved;
}

std::shared_ptr<const Bundle> Bundle::main() {
    std::lock_guard lock(mainMutex);
    if (!mainBundle) {
        std::error_code ec;
        auto exe = runningExecutablePath();
        fs::path folder = !exe ? fs::current_path(ec) : bundlePathForExecutable(*exe);
        mainBundle = std::make_shared<const Bundle>(std::move(folder));
    }
    return mainBundle;
}

void Bundle::setMainForTesting(std::optional<fs::path> path) {
    std::lock_guard lock(mainMutex);
    if (path)
        mainBundle = std::make_shared<const Bundle>(std::move(*path));
    else
        mainBundle.reset();
}

std::string Bundle::pathExtension() const {
    const std::string ext = path_.filename().extension().string();
    return ext.empty() ? ext : ext.substr(1);
}

fs::path Bundle::resourcesDirectory() const {
    if (isDirectory(path_ / "Contents")) return path_ / "Contents" / "Resources";
    return path_;
}

fs::path Bundle::infoPlistPath() const {
    if (isDirectory(path_ / "Contents")) return path_ / "Contents" / "Info.plist";
    return path_ / "Info.plist";
}

Result<plist::Dictionary> Bundle::readInfoDictionary() const {
    plist::ReadOptions options;
    options.maxBytes = kMaxInfoPlistBytes;
    auto value = plist::readFile(infoPlistPath(), options);
    if (!value) return value.error();
    auto* dict = value->asDictionary();
    if (!dict)
        return Error(std::string(kCocoaErrorDomain), plist::kReadCorruptError,
                     infoPlistPath().string() + " is not a dictionary");
    return std::move(*dict);
}

std::shared_ptr<const plist::Dictionary> Bundle::infoDictionary() const {
    {
        std::lock_guard lock(tables_->mutex);
        if (tables_->info) return tables_->info;
    }
    auto read = readInfoDictionary();
    if (!read) return std::make_shared<const plist::Dictionary>();
    auto info = std::make_shared<const plist::Dictionary>(std::move(read).value());
    std::lock_guard lock(tables_->mutex);
    if (!tables_->info) tables_->info = std::move(info);
    return tables_->info;
}

std::optional<plist::Value> Bundle::objectForInfoDictionaryKey(std::string_view key) const {
    const auto info = infoDictionary();
    if (const plist::Value* v = info->find(key)) return *v;
    return std::nullopt;
}

std::optional<std::string> Bundle::infoString(std::string_view key) const {
    const auto info = infoDictionary();
    if (const plist::Value* v = info->find(key))
        if (const std::string* text = v->asString()) return *text;
    return std::nullopt;
}

std::optional<std::string> Bundle::bundleIdentifier() const {
    return infoString(kIdentifierKey);
}

std::optional<std::string> Bundle::executableName() const {
    auto name = infoString(kExecutableKey);
    if (!name || !machine::isPathComponent(*name)) return std::nullopt;
    return name;
}

std::optional<fs::path> Bundle::executablePath() const {
    auto name = executableName();
    if (!name) return std::nullopt;
    if (isDirectory(path_ / "Contents")) return path_ / "Contents" / "MacOS" / *name;
    return path_ / *name;
}

std::optional<fs::path> Bundle::urlForResource(std::string_view name, std::string_view extension,
                                               std::string_view subdirectory) const {
    if (!machine::isPathComponent(name)) return std::nullopt;
    if (!extension.empty() && !machine::isPathComponent(extension)) return std::nullopt;
    fs::path sub;
    for (std::size_t start = 0; start < subdirectory.size();) {
        auto end = subdirectory.find('/', start);
        if (end == std::string_view::npos) end = subdirectory.size();
        const auto part = subdirectory.substr(start, end - start);
        if (!part.empty()) {
            if (!machine::isPathComponent(part)) return std::nullopt;
            sub /= fs::path(std::string(part));
        }
        start = end + 1;
    }
    std::string file(name);
    if (!extension.empty()) (file += '.') += extension;
    const fs::path resources = resourcesDirectory();
    const fs::path folders[] = {resources, resources / (std::string(kDevelopmentLocalization) + ".lproj"),
                                resources / "Base.lproj"};
    for (const auto& folder : folders) {
        fs::path candidate = folder / sub / file;
        if (pathExists(candidate)) return candidate;
    }
    return std::nullopt;
}

std::shared_ptr<const Bundle::Table> Bundle::table(std::string_view name) const {
    std::lock_guard lock(tables_->mutex);
    if (auto it = tables_->loaded.find(name); it != tables_->loaded.end()) return it->second;
    auto loaded = std::make_shared<Table>();
    if (machine::isPathComponent(name)) {
        const std::string file = std::string(name) + ".strings";
        const fs::path resources = resourcesDirectory();
        const fs::path candidates[] = {resources / (std::string(kDevelopmentLocalization) + ".lproj") / file,
                                       resources / "Base.lproj" / file, resources / file};
        for (const auto& candidate : candidates) {
            if (!pathExists(candidate)) continue;
            if (auto text = readFile(candidate, kMaxStringsFileBytes))
                if (auto parsed = parseStrings(*text)) *loaded = std::move(*parsed);
            break;
        }
    }
    tables_->loaded.emplace(std::string(name), loaded);
    return loaded;
}

std::string Bundle::localizedString(std::string_view key, std::string_view value,
                                    std::string_view tableName) const {
    const auto strings = table(tableName.empty() ? kDefaultTable : tableName);
    if (auto it = strings->find(key); it != strings->end()) return it->second;
    return std::string(value.empty() ? key : value);
}

std::optional<std::map<std::string, std::string, std::less<>>> Bundle::parseStrings(std::string_view text) {
    return StringsParser(text).parse();
}

} // namespace plat
