#include "platform/machine/url.hpp"

#include <cctype>

#include "platform/core/encoding.hpp"
#include "platform/files/paths.hpp"

namespace plat::machine {
namespace {

std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hexDigitValue(text[i + 1]), lo = hexDigitValue(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

bool isSchemeText(std::string_view s) {
    if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    return true;
}

bool staysLiteralInPath(unsigned char c) {
    if (c < 0x80 && std::isalnum(c)) return true;
    constexpr std::string_view kLiteral = "-._~!$&'()*+,;=:@/";
    return kLiteral.find(static_cast<char>(c)) != std::string_view::npos;
}

// The path split at its last component: folder part (with its "/"), the
// component, and the trailing "/" (if any).
struct PathParts {
    std::string_view folder;
    std::string_view name;
    std::string_view trailer;
};

PathParts splitLast(std::string_view path) {
    PathParts parts;
    std::size_t end = path.size();
    while (end > 0 && path[end - 1] == '/')
        --end;
    if (end == 0) {
        parts.folder = path; // "", "/" or "//..."
        return parts;
    }
    const std::size_t slash = path.rfind('/', end - 1);
    const std::size_t start = slash == std::string_view::npos ? 0 : slash + 1;
    parts.folder = path.substr(0, start);
    parts.name = path.substr(start, end - start);
    parts.trailer = path.substr(end);
    return parts;
}

Url withPath(const Url& url, std::string path) {
    Url out = url;
    out.path = std::move(path);
    return out;
}

} // namespace

std::string percentEncodePath(std::string_view path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(path.size());
    for (char ch : path) {
        const auto c = static_cast<unsigned char>(ch);
        if (staysLiteralInPath(c)) {
            out += ch;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0x0F];
        }
    }
    return out;
}

std::optional<std::filesystem::path> Url::fileSystemPath() const {
    if (!isFile()) return std::nullopt;
    if (!host.empty() && host != "localhost") return std::nullopt;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    std::string_view p = path;
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    return std::filesystem::path(std::string(p));
}

std::string Url::absoluteString() const {
    std::string out;
    if (!scheme.empty()) {
        out = scheme + ":";
        if (isFile() || !host.empty()) out += "//" + host;
    }
    out += percentEncodePath(path);
    return out;
}

std::string Url::lastPathComponent() const {
    const PathParts parts = splitLast(path);
    if (parts.name.empty()) return path.empty() ? std::string() : std::string("/");
    return std::string(parts.name);
}

std::string Url::pathExtension() const {
    return std::string(files::pathExtension(splitLast(path).name));
}

Url Url::appendingPathComponent(std::string_view component, bool isDirectory) const {
    std::string p = path;
    if (p.empty() || p.back() != '/') p += '/';
    p += component;
    if (isDirectory && p.back() != '/') p += '/';
    return withPath(*this, std::move(p));
}

Url Url::deletingLastPathComponent() const {
    const PathParts parts = splitLast(path);
    if (parts.name.empty()) return *this;
    std::string folder(parts.folder);
    if (folder.empty()) folder = path[0] == '/' ? "/" : "./";
    return withPath(*this, std::move(folder));
}

Url Url::appendingPathExtension(std::string_view extension) const {
    const PathParts parts = splitLast(path);
    if (parts.name.empty()) return *this;
    std::string p(parts.folder);
    p += parts.name;
    p += '.';
    p += extension;
    p += parts.trailer;
    return withPath(*this, std::move(p));
}

Url Url::deletingPathExtension() const {
    const PathParts parts = splitLast(path);
    const std::size_t dot = parts.name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return *this;
    std::string p(parts.folder);
    p += parts.name.substr(0, dot);
    p += parts.trailer;
    return withPath(*this, std::move(p));
}

Url Url::standardized() const {
    if (path.empty() || path[0] != '/') return *this;
    std::string p = files::standardizePath(path);
    if (hasDirectoryPath() && p != "/") p += '/';
    return withPath(*this, std::move(p));
}

Url Url::parse(std::string_view text) {
    Url url;
    std::string_view rest = text;
    std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && isSchemeText(text.substr(0, colon))) {
        for (char c : text.substr(0, colon))
            url.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = text.substr(colon + 1);
    }
    if (rest.starts_with("//")) {
        rest.remove_prefix(2);
        std::size_t slash = rest.find('/');
        url.host = std::string(rest.substr(0, slash));
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    std::size_t end = rest.find_first_of("?#");
    if (end != std::string_view::npos) rest = rest.substr(0, end);
    url.path = percentDecode(rest).value_or(std::string());
    return url;
}

Url Url::fromFileSystemPath(const std::filesystem::path& p, bool isDirectory) {
    std::string text = p.string();
    if (isDirectory && (text.empty() || text.back() != '/')) text += '/';
    return Url{"file", std::move(text), {}};
}

} // namespace plat::machine
