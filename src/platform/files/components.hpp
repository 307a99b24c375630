#pragma once
// Internal to plat::files: a path's components as text.

#include <string>
#include <string_view>
#include <vector>

namespace plat::files::detail {

// Appends the non-empty components of path to out, in order.
template <class Out> void splitInto(std::string_view path, Out& out) {
    std::size_t i = 0;
    while (i < path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) out.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
}

// "/" followed by the components joined by "/"; "/" for none.
inline std::string joinAbsolute(const std::vector<std::string>& parts) {
    if (parts.empty()) return "/";
    std::string out;
    for (const auto& part : parts) {
        out += '/';
        out += part;
    }
    return out;
}

} // namespace plat::files::detail
