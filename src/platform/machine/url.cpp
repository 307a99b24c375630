#include "platform/machine/url.hpp"

#include <cctype>

#include "platform/core/encoding.hpp"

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

} // namespace

std::optional<std::filesystem::path> Url::fileSystemPath() const {
    if (!isFile()) return std::nullopt;
    if (!host.empty() && host != "localhost") return std::nullopt;
    if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) return std::nullopt;
    return std::filesystem::path(path);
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

} // namespace plat::machine
