#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "platform/plist/plist.hpp"
#include "platform/plist/plist_test_support.hpp"
#include "support/temp_dir.hpp"

namespace pl = plat::plist;
using plat::Bytes;
using plist_test::describe;
using plist_test::identical;

namespace {

std::string writeXml(const pl::Value& v) {
    auto bytes = pl::write(v, pl::Format::xml);
    EXPECT_TRUE(bytes.ok()) << (bytes.ok() ? "" : bytes.error().debugDescription());
    return bytes.ok() ? std::string(bytes->begin(), bytes->end()) : std::string();
}

std::string document(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n" + body + "\n</plist>\n";
}

double xmlDecimal(const char* text) {
    return std::strtod(text, nullptr);
}

} // namespace

TEST(PlistXml, WriterLayout) {
    pl::Value v = pl::Dictionary{{"b", true},
                                 {"i", -5},
                                 {"u", UINT64_MAX},
                                 {"r", 0.5},
                                 {"z", -0.0},
                                 {"s", "<a & b>\r\n\t\"q'"},
                                 {"d", pl::Date{-0.5}},
                                 {"data", Bytes(60, 'x')},
                                 {"e", Bytes{}},
                                 {"uid", pl::Uid{7}},
                                 {"a", pl::Array{}},
                                 {"n", pl::Dictionary{}},
                                 {"nested", pl::Array{1, std::numeric_limits<double>::infinity()}}};
    EXPECT_EQ(writeXml(v), R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>b</key>
	<true/>
	<key>i</key>
	<integer>-5</integer>
	<key>u</key>
	<integer>18446744073709551615</integer>
	<key>r</key>
	<real>0.5</real>
	<key>z</key>
	<real>-0</real>
	<key>s</key>
	<string>&lt;a &amp; b&gt;&#13;
	"q'</string>
	<key>d</key>
	<date>2000-12-31T23:59:59Z</date>
	<key>data</key>
	<data>
	eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4
	eHh4eHh4eHh4
	</data>
	<key>e</key>
	<data></data>
	<key>uid</key>
	<dict>
		<key>CF$UID</key>
		<integer>7</integer>
	</dict>
	<key>a</key>
	<array/>
	<key>n</key>
	<dict/>
	<key>nested</key>
	<array>
		<integer>1</integer>
		<real>+infinity</real>
	</array>
</dict>
</plist>
)");
}

TEST(PlistXml, RoundTripKeepsWhatTheFormatHolds) {
    const double nan = std::bit_cast<double>(0x7FF8000000000000ull);
    struct Row {
        const char* name;
        pl::Value value;
        pl::Value back; // what XML keeps
    } rows[] = {
        {"integers", pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX},
         pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX}},
        {"reals",
         pl::Array{0.1, -0.0, 1e-300, 9007199254740992.0, std::numeric_limits<double>::denorm_min(), 1e308},
         pl::Array{0.1, -0.0, 1e-300, 9007199254740992.0, std::numeric_limits<double>::denorm_min(), 1e308}},
        {"infinities and NaN",
         pl::Array{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), nan,
                   std::bit_cast<double>(0xFFF8000000000042ull)},
         pl::Array{std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), nan,
                   nan}},
        {"whole-second dates", pl::Array{pl::Date{0}, pl::Date{-63113904000.0}, pl::Date{63113904000.0}},
         pl::Array{pl::Date{0}, pl::Date{-63113904000.0}, pl::Date{63113904000.0}}},
        {"fractional dates drop to the second below",
         pl::Array{pl::Date{-0.5}, pl::Date{1e9 + 0.123456789}, pl::Date{0.999}, pl::Date{-0.0}},
         pl::Array{pl::Date{-1}, pl::Date{1e9}, pl::Date{0}, pl::Date{0}}},
        {"strings",
         pl::Array{"", " padded \t", "line\nbreak", "cr\rlf\r\n", "x\xF0\x9F\x98\x80y\xF0\x9D\x84\x9E",
                   "&<>\"'", "]]>", "\xEF\xBF\xBF"},
         pl::Array{"", " padded \t", "line\nbreak", "cr\rlf\r\n", "x\xF0\x9F\x98\x80y\xF0\x9D\x84\x9E",
                   "&<>\"'", "]]>", "\xEF\xBF\xBF"}},
        {"data", pl::Array{Bytes{}, Bytes{0}, Bytes(1000, 0xAB)},
         pl::Array{Bytes{}, Bytes{0}, Bytes(1000, 0xAB)}},
        {"UIDs", pl::Array{pl::Uid{0}, pl::Uid{UINT64_MAX}}, pl::Array{pl::Uid{0}, pl::Uid{UINT64_MAX}}},
        {"key order", pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}, {"", 4}, {"k&<", 5}},
         pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}, {"", 4}, {"k&<", 5}}},
        {"booleans and empties", pl::Array{true, false, pl::Array{}, pl::Dictionary{}},
         pl::Array{true, false, pl::Array{}, pl::Dictionary{}}},
    };
    for (const auto& r : rows) {
        const std::string text = writeXml(r.value);
        pl::Format format = pl::Format::binary;
        auto back = pl::read(text, {}, &format);
        ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().debugDescription() << "\n" << text;
        EXPECT_EQ(format, pl::Format::xml);
        EXPECT_TRUE(identical(*back, r.back)) << r.name << ": " << describe(*back) << "\n" << text;
    }
}

TEST(PlistXml, WriterRefusesWhatXmlCannotHold) {
    struct Row {
        const char* name;
        pl::Value value;
        const char* message;
    } rows[] = {
        {"NUL in a string", std::string("a\0b", 3), "U+0000"},
        {"control character in a key", pl::Dictionary{{"a\x01", 1}}, "U+0001"},
        {"invalid UTF-8", "\xC3", "UTF-8"},
        {"year 0", pl::Date{-63113904000.0 - 86400.0 * 366}, "years 1 to 9999"},
        {"year 10000", pl::Date{253402300800.0 - 978307200.0}, "years 1 to 9999"},
        {"NaN date", pl::Date{std::nan("")}, "years 1 to 9999"},
    };
    for (const auto& r : rows) {
        auto out = pl::write(r.value, pl::Format::xml);
        ASSERT_FALSE(out.ok()) << r.name;
        EXPECT_TRUE(out.error().is(plat::kCocoaErrorDomain, pl::kWriteInvalidError)) << r.name;
        EXPECT_NE(out.error().description.find(r.message), std::string::npos)
            << r.name << ": " << out.error().description;
    }
    // The last second of 9999 is fine.
    EXPECT_NE(writeXml(pl::Date{253402300799.0 - 978307200.0}).find("9999-12-31T23:59:59Z"),
              std::string::npos);
}

TEST(PlistXml, ReaderAcceptsTheFormsOfTheFormat) {
    struct Row {
        const char* name;
        std::string text;
        pl::Value expected;
    } rows[] = {
        {"no declaration", "<plist><true/></plist>", true},
        {"BOM, whitespace, DOCTYPE, comments, PIs",
         "\xEF\xBB\xBF \n<?xml version=\"1.0\"?>\n<!-- c -->\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST "
         "1.0//EN\" "
         "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<?pi x?><plist version='1.0'>\n<!-- c "
         "--><false/>"
         "<!-- c --></plist><!-- after -->\n",
         false},
        {"bare root value", "<?xml version=\"1.0\"?><array><integer>1</integer></array>", pl::Array{1}},
        {"entities, character references, CDATA, comments in text",
         document("<string>&lt;&gt;&amp;&quot;&apos;&#65;&#x1F600;<![CDATA[<&>]]>a<!-- x -->b</string>"),
         "<>&\"'A\xF0\x9F\x98\x80<&>ab"},
        {"line ends", document("<array><string>a\r\nb\rc\n</string><string>&#13;&#10;</string></array>"),
         pl::Array{"a\nb\nc\n", "\r\n"}},
        {"integer forms",
         document(
             "<array><integer> 42 </integer><integer>+7</integer><integer>-0</integer><integer>0x1F</integer>"
             "<integer>-0X10</integer><integer>0xFFFFFFFFFFFFFFFF</integer>"
             "<integer>-9223372036854775808</integer><integer>007</integer></array>"),
         pl::Array{42, 7, 0, 31, -16, UINT64_MAX, INT64_MIN, 7}},
        {"real forms",
         document("<array><real>1</real><real> -2.5e3 </real><real>.5</real><real>5.</real><real>1E-2</real>"
                  "<real>+infinity</real><real>-INF</real><real>1e400</real><real>1e-400</real>"
                  "<real>9007199254740993</real><real>-0.0</real></array>"),
         pl::Array{1.0, -2500.0, 0.5, 5.0, 0.01, std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity(), 0.0,
                   9007199254740992.0, -0.0}},
        {"dates",
         document("<array><date>2001-01-01T00:00:00Z</date><date>2001-01-01T00:00:00.5Z</date>"
                  "<date>2000-12-31T23:59:59.5Z</date><date>0001-01-01T00:00:00Z</date>"
                  "<date>4001-01-01T00:00:00Z</date><date> 2032-09-09T01:46:40.123456789Z </date>"
                  "<date>1999-12-31T23:59:59.999999999Z</date><date>2000-02-29T12:00:00.000Z</date></array>"),
         pl::Array{pl::Date{0}, pl::Date{0.5}, pl::Date{-0.5}, pl::Date{-63113904000.0},
                   pl::Date{63113904000.0}, pl::Date{xmlDecimal("1000000000.123456789")},
                   pl::Date{xmlDecimal("-31622400.000000001")}, pl::Date{-26481600.0}}},
        {"data with whitespace",
         document("<array><data>\n\tAAEC\n\tAwQ=\n</data><data/><data>  </data></array>"),
         pl::Array{Bytes{0, 1, 2, 3, 4}, Bytes{}, Bytes{}}},
        {"data with a comment and a reference", document("<array><data>AA<!-- c -->E&#67;</data></array>"),
         pl::Array{Bytes{0, 1, 2}}},
        {"empty forms", document("<array><string/><true></true><false> </false><dict/><array/></array>"),
         pl::Array{"", true, false, pl::Dictionary{}, pl::Array{}}},
        {"UID dictionary", document("<dict><key>CF$UID</key><integer>12</integer></dict>"), pl::Uid{12}},
        {"not a UID",
         document("<array><dict><key>CF$UID</key><integer>-1</integer></dict>"
                  "<dict><key>CF$UID</key><string>1</string></dict></array>"),
         pl::Array{pl::Dictionary{{"CF$UID", -1}}, pl::Dictionary{{"CF$UID", "1"}}}},
        {"whitespace around elements", document("<dict>\n\t<key>k</key>\n\t<string>v</string>\n</dict >"),
         pl::Dictionary{{"k", "v"}}},
    };
    for (const auto& r : rows) {
        auto v = pl::read(r.text);
        ASSERT_TRUE(v.ok()) << r.name << ": " << v.error().debugDescription();
        EXPECT_TRUE(identical(*v, r.expected)) << r.name << ": " << describe(*v);
    }
}

TEST(PlistXml, MalformedInputFailsWithCocoa3840) {
    auto nested = [](std::size_t depth) {
        std::string s;
        for (std::size_t i = 0; i < depth; ++i)
            s += i % 2 ? "<array>" : "<dict><key>k</key>";
        for (std::size_t i = depth; i-- > 0;)
            s += i % 2 ? "</array>" : "</dict>";
        return document(s);
    };
    struct Row {
        const char* name;
        std::string text;
        const char* message;
    } rows[] = {
        {"depth 257", nested(257), "deeper than 256"},
        {"duplicate key", document("<dict><key>a</key><true/><key>b</key><true/><key>a</key><false/></dict>"),
         "key \"a\" twice"},
        {"not a plist", "<?xml version=\"1.0\"?><html><body/></html>", "unknown element <html>"},
        {"ASCII plist", "{ a = b; }", "Not a binary or XML"},
        {"ASCII plist array", "(1, 2)", "Not a binary or XML"},
        {"JSON", "{\"a\": 1}", "Not a binary or XML"},
        {"empty", "", "Not a binary or XML"},
        {"UTF-16 XML", std::string("<\0?\0x\0m\0l\0", 10), "Not a binary or XML"},
        {"key without value", document("<dict><key>a</key></dict>"), "without a value"},
        {"two keys", document("<dict><key>a</key><key>b</key><true/></dict>"), "without a value"},
        {"value without key", document("<dict><true/></dict>"), "where a dictionary key was expected"},
        {"key outside a dictionary", document("<array><key>a</key></array>"), "outside a dictionary"},
        {"text in a dictionary", document("<dict>text<key>a</key><true/></dict>"), "text inside a container"},
        {"element in a string", document("<string>a<b/>c</string>"), "element inside <string>"},
        {"unknown element", document("<set/>"), "unknown element <set>"},
        {"integer 2^64", document("<integer>18446744073709551616</integer>"), "integer"},
        {"integer below INT64_MIN", document("<integer>-9223372036854775809</integer>"), "integer"},
        {"integer words", document("<integer>abc</integer>"), "integer"},
        {"integer empty", document("<integer/>"), "integer"},
        {"integer fraction", document("<integer>1.5</integer>"), "integer"},
        {"real words", document("<real>abc</real>"), "malformed real"},
        {"real empty", document("<real></real>"), "malformed real"},
        {"real hex", document("<real>0x10</real>"), "malformed real"},
        {"date month 13", document("<date>2001-13-01T00:00:00Z</date>"), "malformed date"},
        {"date 29 February 2001", document("<date>2001-02-29T00:00:00Z</date>"), "malformed date"},
        {"date without Z", document("<date>2001-01-01T00:00:00</date>"), "malformed date"},
        {"date with offset", document("<date>2001-01-01T00:00:00+02:00</date>"), "malformed date"},
        {"date year 0", document("<date>0000-01-01T00:00:00Z</date>"), "malformed date"},
        {"date year 10000", document("<date>10000-01-01T00:00:00Z</date>"), "malformed date"},
        {"date only", document("<date>2001-01-01</date>"), "malformed date"},
        {"date empty fraction", document("<date>2001-01-01T00:00:00.Z</date>"), "malformed date"},
        {"base64 bad character", document("<data>AA!=</data>"), "base64"},
        {"base64 without padding", document("<data>AAE</data>"), "base64"},
        {"text in a boolean", document("<true>yes</true>"), "boolean"},
        {"NUL reference", document("<string>a&#0;b</string>"), "not an XML character"},
        {"surrogate reference", document("<string>&#xD800;</string>"), "not an XML character"},
        {"unknown entity", document("<string>&nbsp;</string>"), "unknown entity"},
        {"bare ampersand", document("<string>a & b</string>"), "entity"},
        {"raw control character", document(std::string("<string>a\x01</string>")), "control character"},
        {"raw NUL", document(std::string("<string>a\0</string>", 19)), "control character"},
        {"invalid UTF-8", document("<string>\xC3\x28</string>"), "not valid UTF-8"},
        {"unterminated string", "<plist><string>abc", "unterminated <string>"},
        {"unterminated document", "<plist><array><true/>", "ends inside a container"},
        {"unterminated comment", "<plist><!-- <true/></plist>", "unterminated comment"},
        {"mismatched end tag", document("<array></dict>"), "expected </array>"},
        {"two values", document("<true/><false/>"), "more than one value"},
        {"no value", "<plist></plist>", "without a value"},
        {"empty plist element", "<plist/>", "without a value"},
        {"content after the plist", document("<true/>") + "<true/>", "content after"},
        {"text after the plist", document("<true/>") + "x", "content after"},
        {"DOCTYPE with internal subset",
         "<?xml version=\"1.0\"?><!DOCTYPE plist [<!ENTITY a \"b\">]><plist><string>&a;</string></plist>",
         "internal subset"},
        {"malformed attribute", "<plist version=1.0><true/></plist>", "unquoted attribute"},
    };
    for (const auto& r : rows) {
        auto v = pl::read(r.text);
        ASSERT_FALSE(v.ok()) << r.name << " was read as " << describe(*v);
        EXPECT_TRUE(v.error().is(plat::kCocoaErrorDomain, pl::kReadCorruptError))
            << r.name << ": " << v.error().debugDescription();
        EXPECT_NE(v.error().description.find(r.message), std::string::npos)
            << r.name << ": " << v.error().description;
    }
    EXPECT_TRUE(pl::read(nested(256)).ok()) << "256 levels are allowed";
}

TEST(PlistXml, CapsFollowTheOptions) {
    std::string many = "<array>";
    for (int i = 0; i < 99; ++i)
        many += "<true/>";
    const std::string text = document(many + "</array>");
    pl::ReadOptions options;
    options.maxNodes = 100;
    EXPECT_TRUE(pl::read(text, options).ok());
    options.maxNodes = 99;
    auto capped = pl::read(text, options);
    ASSERT_FALSE(capped.ok());
    EXPECT_NE(capped.error().description.find("more than 99 values"), std::string::npos);

    options = {};
    options.maxDepth = 1;
    EXPECT_TRUE(pl::read(text, options).ok());
    EXPECT_FALSE(pl::read(document("<array><array/></array>"), options).ok());

    options = {};
    options.maxBytes = text.size() - 1;
    EXPECT_FALSE(pl::read(text, options).ok());
}

TEST(PlistFile, ReadFileFindsTheFormatAndKeepsFileErrors) {
    cantovela::testing::TempDir dir("plist");
    const pl::Value value = pl::Dictionary{{"a", pl::Array{1, "b"}}};
    for (auto format : {pl::Format::binary, pl::Format::xml}) {
        auto bytes = pl::write(value, format);
        ASSERT_TRUE(bytes.ok());
        const auto path = dir / "file.plist";
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes->data()), static_cast<std::streamsize>(bytes->size()));
        pl::Format found = format == pl::Format::xml ? pl::Format::binary : pl::Format::xml;
        auto v = pl::readFile(path, {}, &found);
        ASSERT_TRUE(v.ok()) << v.error().debugDescription();
        EXPECT_EQ(found, format);
        EXPECT_TRUE(identical(*v, value));

        pl::ReadOptions small;
        small.maxBytes = bytes->size() - 1;
        auto tooBig = pl::readFile(path, small);
        ASSERT_FALSE(tooBig.ok());
        EXPECT_TRUE(tooBig.error().is(plat::kPosixErrorDomain, EFBIG)) << tooBig.error().debugDescription();
    }
    auto missing = pl::readFile(dir / "missing.plist");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(plat::kCocoaErrorDomain, plat::cocoa::kFileReadNoSuchFile));

    // Content that is no property list: Cocoa 3840, the parser's
    // error beneath.
    std::ofstream(dir / "text.plist") << "{ a = b; }";
    auto ascii = pl::readFile(dir / "text.plist");
    ASSERT_FALSE(ascii.ok());
    EXPECT_EQ(ascii.error(),
              plat::fileFormatError((dir / "text.plist").string(), pl::read("{ a = b; }").error()));
    EXPECT_EQ(ascii.error().description, "The data couldn’t be read because it isn’t in the correct format.");
}
