// Strict JSON text: parsing under the depth cap, the typed reads, and
// writing.
#include "platform/json/json.hpp"
#include "fuzz/fuzz_target.hpp"

namespace {

using cantovela::fuzz::require;
namespace json = plat::json;

// Reads every value as each kind; a kind's own read always answers.
void readAll(const json::Value& v) {
    const json::Kind kind = json::kindOf(v);
    const auto b = json::asBool(v);
    const auto i = json::asInt64(v);
    const auto u = json::asUInt64(v);
    const auto d = json::asDouble(v);
    const auto* s = json::asString(v);
    require(b.has_value() == (kind == json::Kind::boolean), "asBool answers booleans only");
    require(!(i || u) || kind == json::Kind::integer, "integer reads answer integers only");
    require(kind != json::Kind::integer || i || u, "an integer fits one of the integer reads");
    require(d.has_value() == (kind == json::Kind::integer || kind == json::Kind::real),
            "asDouble answers numbers");
    require((s != nullptr) == (kind == json::Kind::string), "asString answers strings only");
    if (kind == json::Kind::array) {
        for (const json::Value& e : v)
            readAll(e);
    } else if (kind == json::Kind::object) {
        for (auto it = v.begin(); it != v.end(); ++it) {
            require(json::member(v, it.key()) != nullptr, "every key is a member");
            readAll(it.value());
        }
    }
}

} // namespace

void cantovela::fuzz::json(Input data) {
    const std::string_view text = asText(data);
    const std::size_t depth = plat::json::nestingDepth(text, plat::json::kDefaultMaxDepth);
    auto value = plat::json::parse(text);
    if (depth > plat::json::kDefaultMaxDepth) require(!value.ok(), "text nested too deeply is refused");
    (void)plat::json::parse(text, 2);
    if (!value) return;
    readAll(*value);
    // What is written parses back to the same value.
    const std::string written = plat::json::write(*value);
    const auto again = plat::json::parse(written);
    require(again.ok() && *again == *value, "written JSON parses back to the same value");
    require(plat::json::write(*again) == written, "writing is stable");
}
