#include "platform/plist/value.hpp"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

namespace pl = plat::plist;

TEST(PlistValue, IntegersKeepSignedAndUnsignedApart) {
    pl::Value minusOne(-1);
    pl::Value maxUnsigned(UINT64_MAX);
    EXPECT_FALSE(minusOne == maxUnsigned);
    EXPECT_FALSE(minusOne.isUnsignedInteger());
    EXPECT_TRUE(maxUnsigned.isUnsignedInteger());
    // An unsigned value that fits a signed integer is stored signed.
    pl::Value small(std::uint64_t{7});
    EXPECT_FALSE(small.isUnsignedInteger());
    EXPECT_EQ(small.asInt64(), 7);

    EXPECT_EQ(minusOne.asInt64(), -1);
    EXPECT_FALSE(minusOne.asUInt64());
    EXPECT_EQ(maxUnsigned.asUInt64(), UINT64_MAX);
    EXPECT_FALSE(maxUnsigned.asInt64());
    EXPECT_EQ(pl::Value(INT64_MAX).asUInt64(), static_cast<std::uint64_t>(INT64_MAX));
    EXPECT_FALSE(pl::Value(1.0).asInt64()) << "a real is not an integer";
    EXPECT_EQ(pl::Value(3).asNumber(), 3.0);
    EXPECT_EQ(pl::Value(2.5).asNumber(), 2.5);
    EXPECT_FALSE(pl::Value(true).asNumber()) << "booleans are not numbers";
    EXPECT_FALSE(pl::Value(3).asReal());
}

TEST(PlistValue, NumbersCompareByMathematicalValue) {
    const double two53 = 9007199254740992.0;
    struct Row {
        pl::Value a, b;
        bool equal;
    } rows[] = {
        {1, 1.0, true},
        {std::uint64_t{1}, 1.0, true},
        {-1, -1.0, true},
        {1, 1.5, false},
        {0, -0.0, true},
        {0.0, -0.0, true},
        {INT64_MIN, -9223372036854775808.0, true},
        // INT64_MAX is not a double; the nearest one is 2^63.
        {INT64_MAX, 9223372036854775808.0, false},
        {std::uint64_t{1} << 63, 9223372036854775808.0, true},
        {UINT64_MAX, 18446744073709551616.0, false},
        {(std::int64_t{1} << 53) + 1, two53, false},
        {std::int64_t{1} << 53, two53, true},
        {-1, UINT64_MAX, false},
        {std::uint64_t{1} << 63, INT64_MIN, false},
        {std::nan(""), std::nan(""), false},
        {1, std::nan(""), false},
        {std::numeric_limits<double>::infinity(), UINT64_MAX, false},
        {true, 1, false},
        {false, 0.0, false},
        {"1", 1, false},
        {pl::Date{1}, 1.0, false},
        {pl::Uid{1}, 1, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.a == r.b, r.equal) << pl::typeName(r.a.type()) << " vs " << pl::typeName(r.b.type());
        EXPECT_EQ(r.b == r.a, r.equal) << "symmetric";
    }
}

TEST(PlistValue, DeepEqualityOfContainers) {
    pl::Value a =
        pl::Dictionary{{"x", 1}, {"list", pl::Array{1, "two", plat::Bytes{3}}}, {"when", pl::Date{0.5}}};
    pl::Value b =
        pl::Dictionary{{"when", pl::Date{0.5}}, {"list", pl::Array{1.0, "two", plat::Bytes{3}}}, {"x", 1.0}};
    EXPECT_TRUE(a == b) << "dictionaries compare as key sets, numbers by value";
    pl::Value c =
        pl::Dictionary{{"when", pl::Date{0.5}}, {"list", pl::Array{"two", 1, plat::Bytes{3}}}, {"x", 1}};
    EXPECT_FALSE(a == c) << "arrays compare in order";
    pl::Value d = pl::Dictionary{{"x", 1}, {"list", pl::Array{1, "two", plat::Bytes{3}}}};
    EXPECT_FALSE(a == d);
    pl::Value e =
        pl::Dictionary{{"X", 1}, {"list", pl::Array{1, "two", plat::Bytes{3}}}, {"when", pl::Date{0.5}}};
    EXPECT_FALSE(a == e) << "keys compare exactly";
    EXPECT_FALSE(pl::Value(pl::Array{}) == pl::Value(pl::Dictionary{}));
    EXPECT_FALSE(pl::Value(pl::Date{1}) == pl::Value(pl::Date{2}));
    EXPECT_TRUE(pl::Value(pl::Uid{4}) == pl::Value(pl::Uid{4}));
}

TEST(PlistValue, LargeDictionariesCompareAsKeySets) {
    // Large enough for the hashed comparison; one in reverse order.
    pl::Dictionary forward, backward;
    const int n = 5000;
    for (int i = 0; i < n; ++i)
        forward.appendUnchecked("key" + std::to_string(i), i);
    for (int i = n - 1; i >= 0; --i)
        backward.appendUnchecked("key" + std::to_string(i), static_cast<double>(i));
    EXPECT_TRUE(forward == backward);
    backward.set("key17", 18);
    EXPECT_FALSE(forward == backward);
    backward.set("key17", 17);
    backward.erase("key99");
    backward.appendUnchecked("key99x", 99);
    EXPECT_FALSE(forward == backward);
}

TEST(PlistValue, DictionaryKeepsInsertionOrderAndExactKeys) {
    pl::Dictionary d;
    EXPECT_TRUE(d.insert("b", 1));
    EXPECT_TRUE(d.insert("a", 2));
    EXPECT_FALSE(d.insert("b", 3)) << "insert never replaces";
    EXPECT_EQ(d.find("b")->asInt64(), 1);
    d.set("b", 4);
    d.set("c", 5);
    ASSERT_EQ(d.size(), 3u);
    EXPECT_EQ(d.entries()[0].first, "b") << "set replaces in place";
    EXPECT_EQ(d.entries()[0].second.asInt64(), 4);
    EXPECT_EQ(d.entries()[2].first, "c");
    EXPECT_EQ(d.find("B"), nullptr);
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_EQ(d.entries()[1].first, "c");

    pl::Dictionary literal{{"z", 1}, {"y", 2}, {"z", 3}};
    ASSERT_EQ(literal.size(), 2u) << "a repeated key in a literal keeps its first place and its last value";
    EXPECT_EQ(literal.entries()[0].first, "z");
    EXPECT_EQ(literal.find("z")->asInt64(), 3);

    pl::Value v = std::move(literal);
    EXPECT_EQ(v.find("y")->asInt64(), 2);
    EXPECT_EQ(v.find("missing"), nullptr);
    EXPECT_EQ(pl::Value(1).find("y"), nullptr);
}

TEST(PlistValue, TypesAndTypedReads) {
    struct Row {
        pl::Value v;
        pl::Value::Type type;
        const char* name;
    } rows[] = {
        {false, pl::Value::Type::boolean, "boolean"},
        {-3, pl::Value::Type::integer, "integer"},
        {UINT64_MAX, pl::Value::Type::integer, "integer"},
        {0.5f, pl::Value::Type::real, "real"},
        {"s", pl::Value::Type::string, "string"},
        {plat::Bytes{}, pl::Value::Type::data, "data"},
        {pl::Date{}, pl::Value::Type::date, "date"},
        {pl::Uid{2}, pl::Value::Type::uid, "uid"},
        {pl::Array{}, pl::Value::Type::array, "array"},
        {pl::Dictionary{}, pl::Value::Type::dictionary, "dictionary"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(r.v.type(), r.type) << r.name;
        EXPECT_STREQ(pl::typeName(r.v.type()), r.name);
        EXPECT_EQ(r.v.asBool().has_value(), r.type == pl::Value::Type::boolean) << r.name;
        EXPECT_EQ(r.v.asString() != nullptr, r.type == pl::Value::Type::string) << r.name;
        EXPECT_EQ(r.v.asData() != nullptr, r.type == pl::Value::Type::data) << r.name;
        EXPECT_EQ(r.v.asDate().has_value(), r.type == pl::Value::Type::date) << r.name;
        EXPECT_EQ(r.v.asUid().has_value(), r.type == pl::Value::Type::uid) << r.name;
        EXPECT_EQ(r.v.asArray() != nullptr, r.type == pl::Value::Type::array) << r.name;
        EXPECT_EQ(r.v.asDictionary() != nullptr, r.type == pl::Value::Type::dictionary) << r.name;
    }
    EXPECT_TRUE(pl::Value().isBool()) << "a default value is false";
    EXPECT_EQ(pl::Value().asBool(), false);
}
