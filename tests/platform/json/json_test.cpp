#include "platform/json/json.hpp"

#include <gtest/gtest.h>

namespace pj = plat::json;

TEST(Json, KindsAreToldApart) {
    struct Row {
        const char* text;
        pj::Kind kind;
    } rows[] = {
        {"null", pj::Kind::null},       {"true", pj::Kind::boolean}, {"1", pj::Kind::integer},
        {"-1", pj::Kind::integer},      {"1.0", pj::Kind::real},     {"1e2", pj::Kind::real},
        {"\"1\"", pj::Kind::string},    {"[]", pj::Kind::array},     {"{}", pj::Kind::object},
        {"18446744073709551615", pj::Kind::integer},
    };
    for (const auto& r : rows) {
        auto v = pj::parse(r.text);
        ASSERT_TRUE(v.ok()) << r.text;
        EXPECT_EQ(pj::kindOf(*v), r.kind) << r.text;
    }
}

TEST(Json, TypedReadsRefuseOtherKinds) {
    auto v = pj::parse(R"({"i":3,"r":3.5,"whole":2.0,"s":"x","b":false,"n":null,"neg":-4,"big":18446744073709551615})");
    ASSERT_TRUE(v.ok());
    const auto& o = *v;
    EXPECT_EQ(pj::asInt64(*pj::member(o, "i")), 3);
    EXPECT_FALSE(pj::asInt64(*pj::member(o, "r")));
    EXPECT_FALSE(pj::asInt64(*pj::member(o, "whole")));
    EXPECT_FALSE(pj::asInt64(*pj::member(o, "s")));
    EXPECT_FALSE(pj::asInt64(*pj::member(o, "big")));
    EXPECT_EQ(pj::asUInt64(*pj::member(o, "big")), 18446744073709551615ull);
    EXPECT_FALSE(pj::asUInt64(*pj::member(o, "neg")));
    EXPECT_EQ(pj::asDouble(*pj::member(o, "i")), 3.0);
    EXPECT_EQ(pj::asDouble(*pj::member(o, "r")), 3.5);
    EXPECT_FALSE(pj::asDouble(*pj::member(o, "b")));
    EXPECT_EQ(pj::asBool(*pj::member(o, "b")), false);
    EXPECT_FALSE(pj::asBool(*pj::member(o, "n")));
    ASSERT_NE(pj::asString(*pj::member(o, "s")), nullptr);
    EXPECT_EQ(*pj::asString(*pj::member(o, "s")), "x");
    EXPECT_EQ(pj::asString(*pj::member(o, "i")), nullptr);
    EXPECT_EQ(pj::member(o, "missing"), nullptr);
    EXPECT_EQ(pj::member(*pj::member(o, "i"), "x"), nullptr);
}

TEST(Json, MalformedTextIsAnError) {
    for (const char* text : {"", "{", "[1,]", "{\"a\":1,}", "nul", "01", "\"\xff\"", "// c\n1", "1 2"}) {
        auto v = pj::parse(text);
        ASSERT_FALSE(v.ok()) << text;
        EXPECT_EQ(v.error().code, static_cast<std::int64_t>(pj::ErrorCode::syntax)) << text;
    }
}

TEST(Json, DepthLimitRefusesDeepInputBeforeParsing) {
    auto nested = [](std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    EXPECT_TRUE(pj::parse(nested(64)).ok());
    auto deep = pj::parse(nested(65));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error().code, static_cast<std::int64_t>(pj::ErrorCode::tooDeep));
    // Brackets inside strings do not count; escaped quotes do not end a string.
    EXPECT_TRUE(pj::parse(R"(["[[[[\"[[[[", {"a":"}}}}"}])", 2).ok());
    EXPECT_FALSE(pj::parse(R"([{"a":[]}])", 2).ok());
    // A million open brackets is refused quickly instead of recursing.
    EXPECT_FALSE(pj::parse(std::string(1'000'000, '[')).ok());
}

TEST(Json, WritesCompactWithSortedKeys) {
    pj::Value v = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"mid", "t\"x"}};
    EXPECT_EQ(pj::write(v), R"({"alpha":{"a":null,"b":true},"mid":"t\"x","zeta":1})");
    auto back = pj::parse(pj::write(v));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, v);
}
