// Property-list equality as the wallpaper store comparisons rely on it:
// strings by code units, data by bytes, dates by instant, numbers by value,
// dictionaries by keys and values in any order, arrays in order.

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/plist.hpp"
#include "platform/plist/value.hpp"

namespace {

namespace pl = plat::plist;

TEST(PlistEquality, ScalarsTable) {
    struct Row {
        const char* name;
        pl::Value a, b;
        bool equal;
    };
    const Row rows[] = {
        {"same string", "Crop", "Crop", true},
        {"strings are case-sensitive", "Crop", "crop", false},
        {"composed and decomposed are different code units", "\xC3\xA9", "e\xCC\x81", false},
        {"string with NUL", pl::Value(std::string("a\0b", 3)), pl::Value(std::string("a\0c", 3)), false},
        {"empty strings", "", "", true},
        {"same bytes", plat::Bytes{1, 2, 3}, plat::Bytes{1, 2, 3}, true},
        {"other bytes", plat::Bytes{1, 2, 3}, plat::Bytes{1, 2, 4}, false},
        {"shorter bytes", plat::Bytes{1, 2}, plat::Bytes{1, 2, 0}, false},
        {"string and data of the same bytes", "ab", plat::Bytes{'a', 'b'}, false},
        {"same instant", pl::Date{7.5e8}, pl::Date{7.5e8}, true},
        {"another instant", pl::Date{7.5e8}, pl::Date{7.5e8 + 0.001}, false},
        {"date and its number", pl::Date{5}, 5.0, false},
        {"integer and real of one value", 1, 1.0, true},
        {"unsigned and signed of one value", std::uint64_t{42}, std::int64_t{42}, true},
        {"real components", 0.0, -0.0, true},
        {"boolean and integer", true, 1, false},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(r.a == r.b, r.equal) << r.name;
        EXPECT_EQ(r.b == r.a, r.equal) << r.name << " (swapped)";
    }
}

TEST(PlistEquality, StoreShapedTrees) {
    // A slot's "Content" as the store holds it, built in two key orders.
    const pl::Dictionary choice{{"Provider", "com.apple.wallpaper.choice.image"},
                                {"Configuration", plat::Bytes{0x62, 0x70}},
                                {"Files", pl::Array{}}};
    const pl::Dictionary a{{"Choices", pl::Array{choice}}, {"Shuffle", "$null"}, {"When", pl::Date{100}}};
    const pl::Dictionary b{{"When", pl::Date{100}}, {"Shuffle", "$null"}, {"Choices", pl::Array{choice}}};
    EXPECT_EQ(a, b);

    pl::Dictionary otherChoiceOrder = a;
    otherChoiceOrder.set("Choices", pl::Array{choice, pl::Dictionary{}});
    pl::Dictionary swapped = a;
    swapped.set("Choices", pl::Array{pl::Dictionary{}, choice});
    EXPECT_NE(otherChoiceOrder, swapped) << "arrays compare in order";

    pl::Dictionary extraKey = a;
    extraKey.set("Extra", 1);
    EXPECT_NE(a, extraKey);
    EXPECT_NE(extraKey, a);

    pl::Dictionary nested = a;
    nested.find("Choices")->asArray()->front().asDictionary()->set("Provider", "default");
    EXPECT_NE(a, nested) << "a difference deep inside counts";

    // A tree written and read back, binary and XML (dates to the second),
    // equals the one in memory.
    for (pl::Format format : {pl::Format::binary, pl::Format::xml}) {
        auto bytes = pl::write(pl::Value(a), format);
        ASSERT_TRUE(bytes);
        auto back = pl::read(*bytes);
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, pl::Value(b));
    }
}

} // namespace
