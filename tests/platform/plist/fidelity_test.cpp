// The fidelity table: each row written by us and read by Python's plistlib,
// written by plistlib and read by us, in both formats; and our own output
// through libplist and back.

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <plist/plist.h>

#include "platform/core/encoding.hpp"
#include "platform/plist/plist.hpp"
#include "platform/plist/plist_test_support.hpp"
#include "support/temp_dir.hpp"

namespace pl = plat::plist;
using plat::Bytes;
using plist_test::describe;
using plist_test::identical;

namespace {

#ifndef CANTOVELA_PYTHON3
#define CANTOVELA_PYTHON3 "python3-NOTFOUND"
#endif

// The rows in Python. "read BINARY XML" prints each top-level entry of the
// two files as format TAB name TAB canonical text; "write BINARY XML" writes
// every row plistlib can write in each format, and prints format TAB name
// for those it refuses.
constexpr const char* kScript = R"PY(
import datetime, hashlib, plistlib, sys

def canon(v):
    if isinstance(v, bool): return "bool:%s" % v
    if isinstance(v, int): return "int:%d" % v
    if isinstance(v, float): return "real:%r" % v
    if isinstance(v, str): return "string:%s" % ascii(v)
    if isinstance(v, bytes): return "data:%d:%s" % (len(v), hashlib.sha256(v).hexdigest()[:16])
    if isinstance(v, datetime.datetime): return "date:" + v.isoformat()
    if isinstance(v, plistlib.UID): return "uid:%d" % v.data
    if isinstance(v, list): return "[" + ",".join(canon(x) for x in v) + "]"
    if isinstance(v, dict): return "{" + ",".join(canon(k) + "=" + canon(x) for k, x in v.items()) + "}"
    return "unknown:" + type(v).__name__

ROWS = {
    "int_zero": 0,
    "int_minus_one": -1,
    "int64_min": -2**63,
    "int64_max": 2**63 - 1,
    "int_2_63": 2**63,
    "uint64_max": 2**64 - 1,
    "int_2_53_plus_1": 2**53 + 1,
    "real_tenth": 0.1,
    "real_minus_zero": -0.0,
    "real_tiny": 1e-300,
    "real_2_53_plus_1": float(2**53 + 1),
    "date_minus_half": datetime.datetime(2000, 12, 31, 23, 59, 59, 500000),
    "date_fraction": datetime.datetime(2032, 9, 9, 1, 46, 40, 123457),
    "date_year_1": datetime.datetime(1, 1, 1),
    "date_year_4001": datetime.datetime(4001, 1, 1),
    "string_nul": "a\x00b",
    "string_pairs": "x\U0001F600y\U0001D11E\u00e9",
    "data_empty": b"",
    "data_1mb": bytes(i % 251 for i in range(1 << 20)),
    "uid_small": plistlib.UID(5),
    "uid_big": plistlib.UID(2**40),
    "key_order": {"zeta": 1, "alpha": 2, "Mid": 3},
}

if sys.argv[1] == "read":
    for label, path in (("binary", sys.argv[2]), ("xml", sys.argv[3])):
        with open(path, "rb") as f:
            for name, value in plistlib.load(f).items():
                print(label + "\t" + name + "\t" + canon(value))
else:
    for label, path, fmt in (("binary", sys.argv[2], plistlib.FMT_BINARY), ("xml", sys.argv[3], plistlib.FMT_XML)):
        rows = {}
        for name, value in ROWS.items():
            try:
                plistlib.dumps({name: value}, fmt=fmt)
                rows[name] = value
            except (TypeError, ValueError, OverflowError):
                print(label + "\t" + name)
        with open(path, "wb") as f:
            plistlib.dump(rows, f, fmt=fmt, sort_keys=False)
)PY";

// Runs the script with python3 and returns what it printed; fails the test
// on a non-zero exit.
std::string runPython(const std::filesystem::path& script, std::vector<std::string> args) {
    const std::string python = CANTOVELA_PYTHON3;
    if (python.find("NOTFOUND") != std::string::npos) {
        ADD_FAILURE()
            << "python3 was not found when the build was configured (scripts/bootstrap installs it)";
        return {};
    }
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe failed";
        return {};
    }
    args.insert(args.begin(), {python, script.string()});
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], STDOUT_FILENO);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "python exited with status " << status;
    return text;
}

// Lines "format TAB name[ TAB text]" by (format, name).
std::map<std::pair<std::string, std::string>, std::string> linesByName(const std::string& text) {
    std::map<std::pair<std::string, std::string>, std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const auto first = line.find('\t');
        if (first == std::string::npos) continue;
        const auto second = line.find('\t', first + 1);
        const std::string name =
            line.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
        lines[{line.substr(0, first), name}] = second == std::string::npos ? "" : line.substr(second + 1);
    }
    return lines;
}

const char* label(pl::Format format) {
    return format == pl::Format::binary ? "binary" : "xml";
}

void writeFile(const std::filesystem::path& path, const Bytes& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

Bytes megabyte() {
    Bytes b(1 << 20);
    for (std::size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<std::uint8_t>(i % 251);
    return b;
}

std::string dataCanon(const Bytes& b) {
    return "data:" + std::to_string(b.size()) + ":" +
           plat::sha256Hex(std::span<const std::uint8_t>(b))->substr(0, 16);
}

double decimal(const char* text) {
    return std::strtod(text, nullptr);
}

const pl::Date kDateFraction{1e9 + 0.123456789};

class PlistFidelity : public ::testing::Test {
  protected:
    cantovela::testing::TempDir dir_{"plist-fidelity"};
    std::filesystem::path script_ = dir_ / "rows.py";
    void SetUp() override { std::ofstream(script_) << kScript; }
};

} // namespace

TEST_F(PlistFidelity, PythonReadsWhatWeWrite) {
    struct Row {
        const char* name;
        pl::Value value;
        std::string fromBinary;
        std::optional<std::string> fromXml; // nothing: our XML writer refuses the row
    };
    const Bytes mb = megabyte();
    const std::vector<Row> rows = {
        {"int_zero", 0, "int:0", "int:0"},
        {"int_minus_one", -1, "int:-1", "int:-1"},
        {"int64_min", INT64_MIN, "int:-9223372036854775808", "int:-9223372036854775808"},
        {"int64_max", INT64_MAX, "int:9223372036854775807", "int:9223372036854775807"},
        {"int_2_63", std::uint64_t{1} << 63, "int:9223372036854775808", "int:9223372036854775808"},
        {"uint64_max", UINT64_MAX, "int:18446744073709551615", "int:18446744073709551615"},
        {"int_2_53_plus_1", (std::int64_t{1} << 53) + 1, "int:9007199254740993", "int:9007199254740993"},
        {"real_tenth", 0.1, "real:0.1", "real:0.1"},
        {"real_minus_zero", -0.0, "real:-0.0", "real:-0.0"},
        {"real_tiny", 1e-300, "real:1e-300", "real:1e-300"},
        {"real_2_53", 9007199254740992.0, "real:9007199254740992.0", "real:9007199254740992.0"},
        // Binary keeps the double; plistlib rounds to microseconds. XML
        // keeps whole seconds.
        {"date_minus_half", pl::Date{-0.5}, "date:2000-12-31T23:59:59.500000", "date:2000-12-31T23:59:59"},
        {"date_fraction", kDateFraction, "date:2032-09-09T01:46:40.123457", "date:2032-09-09T01:46:40"},
        {"date_year_1", pl::Date{-63113904000.0}, "date:0001-01-01T00:00:00", "date:0001-01-01T00:00:00"},
        {"date_year_4001", pl::Date{63113904000.0}, "date:4001-01-01T00:00:00", "date:4001-01-01T00:00:00"},
        {"string_nul", std::string("a\0b", 3), "string:'a\\x00b'", std::nullopt},
        {"string_pairs", "x\xF0\x9F\x98\x80y\xF0\x9D\x84\x9E\xC3\xA9",
         "string:'x\\U0001f600y\\U0001d11e\\xe9'", "string:'x\\U0001f600y\\U0001d11e\\xe9'"},
        {"data_empty", Bytes{}, dataCanon({}), dataCanon({})},
        {"data_1mb", mb, dataCanon(mb), dataCanon(mb)},
        // plistlib reads an XML UID as the dictionary it is written as.
        {"uid_small", pl::Uid{5}, "uid:5", "{string:'CF$UID'=int:5}"},
        {"uid_big", pl::Uid{1ull << 40}, "uid:1099511627776", "{string:'CF$UID'=int:1099511627776}"},
        {"key_order", pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}},
         "{string:'zeta'=int:1,string:'alpha'=int:2,string:'Mid'=int:3}",
         "{string:'zeta'=int:1,string:'alpha'=int:2,string:'Mid'=int:3}"},
    };
    const auto binaryPath = dir_ / "ours.bplist";
    const auto xmlPath = dir_ / "ours.xml";
    for (auto format : {pl::Format::binary, pl::Format::xml}) {
        pl::Dictionary all;
        for (const auto& r : rows) {
            if (format == pl::Format::xml && !r.fromXml) {
                auto refused = pl::write(r.value, format);
                ASSERT_FALSE(refused.ok()) << r.name;
                EXPECT_TRUE(refused.error().is(plat::kCocoaErrorDomain, pl::kWriteInvalidError)) << r.name;
                continue;
            }
            all.appendUnchecked(r.name, r.value);
        }
        auto bytes = pl::write(pl::Value(all), format);
        ASSERT_TRUE(bytes.ok()) << bytes.error().debugDescription();
        writeFile(format == pl::Format::binary ? binaryPath : xmlPath, *bytes);
    }

    const auto seen = linesByName(runPython(script_, {"read", binaryPath.string(), xmlPath.string()}));
    for (auto format : {pl::Format::binary, pl::Format::xml}) {
        for (const auto& r : rows) {
            const auto expected = format == pl::Format::binary ? std::optional(r.fromBinary) : r.fromXml;
            auto it = seen.find({label(format), r.name});
            if (!expected) {
                EXPECT_EQ(it, seen.end()) << r.name;
                continue;
            }
            ASSERT_NE(it, seen.end()) << r.name << " missing from Python's reading of our " << label(format);
            EXPECT_EQ(it->second, *expected) << r.name << " (" << label(format) << ")";
        }
    }
}

TEST_F(PlistFidelity, WeReadWhatPythonWrites) {
    struct Row {
        const char* name;
        pl::Value fromBinary;
        std::optional<pl::Value> fromXml; // nothing: plistlib refuses to write it as XML
    };
    const std::vector<Row> rows = {
        {"int_zero", 0, 0},
        {"int_minus_one", -1, -1},
        {"int64_min", INT64_MIN, INT64_MIN},
        {"int64_max", INT64_MAX, INT64_MAX},
        {"int_2_63", std::uint64_t{1} << 63, std::uint64_t{1} << 63},
        {"uint64_max", UINT64_MAX, UINT64_MAX},
        {"int_2_53_plus_1", (std::int64_t{1} << 53) + 1, (std::int64_t{1} << 53) + 1},
        {"real_tenth", 0.1, 0.1},
        {"real_minus_zero", -0.0, -0.0},
        {"real_tiny", 1e-300, 1e-300},
        {"real_2_53_plus_1", 9007199254740992.0, 9007199254740992.0},
        {"date_minus_half", pl::Date{-0.5}, pl::Date{-1}},
        // plistlib holds microseconds: 1e9 + 0.123457 exactly rounded.
        {"date_fraction", pl::Date{decimal("1000000000.123457")}, pl::Date{1e9}},
        {"date_year_1", pl::Date{-63113904000.0}, pl::Date{-63113904000.0}},
        {"date_year_4001", pl::Date{63113904000.0}, pl::Date{63113904000.0}},
        {"string_nul", std::string("a\0b", 3), std::nullopt},
        {"string_pairs", "x\xF0\x9F\x98\x80y\xF0\x9D\x84\x9E\xC3\xA9",
         "x\xF0\x9F\x98\x80y\xF0\x9D\x84\x9E\xC3\xA9"},
        {"data_empty", Bytes{}, Bytes{}},
        {"data_1mb", megabyte(), megabyte()},
        {"uid_small", pl::Uid{5}, std::nullopt},
        {"uid_big", pl::Uid{1ull << 40}, std::nullopt},
        {"key_order", pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}},
         pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}}},
    };
    const auto binaryPath = dir_ / "python.bplist";
    const auto xmlPath = dir_ / "python.xml";
    const auto refused = linesByName(runPython(script_, {"write", binaryPath.string(), xmlPath.string()}));
    std::map<std::pair<std::string, std::string>, std::string> expectedRefused;
    for (const auto& r : rows)
        if (!r.fromXml) expectedRefused[{"xml", r.name}] = "";
    EXPECT_EQ(refused, expectedRefused) << "rows plistlib refuses to write";

    for (auto format : {pl::Format::binary, pl::Format::xml}) {
        pl::Format found = format == pl::Format::binary ? pl::Format::xml : pl::Format::binary;
        auto read = pl::readFile(format == pl::Format::binary ? binaryPath : xmlPath, {}, &found);
        ASSERT_TRUE(read.ok()) << read.error().debugDescription();
        EXPECT_EQ(found, format);
        const pl::Dictionary* top = read->asDictionary();
        ASSERT_NE(top, nullptr);
        std::size_t expectedCount = 0;
        for (const auto& r : rows) {
            const auto expected = format == pl::Format::binary ? std::optional(r.fromBinary) : r.fromXml;
            if (!expected) continue;
            ++expectedCount;
            const pl::Value* v = top->find(r.name);
            ASSERT_NE(v, nullptr) << r.name;
            EXPECT_TRUE(identical(*v, *expected)) << r.name << " (" << label(format) << "): " << describe(*v)
                                                  << " expected " << describe(*expected);
        }
        EXPECT_EQ(top->size(), expectedCount);
        ASSERT_GE(top->size(), 3u);
        EXPECT_EQ(top->entries()[0].first, "int_zero") << "plistlib wrote the rows in order";
    }
}

// libplist 2.2 reading our binary output and writing it back: the double of
// a date survives (only its API and XML cut dates to microseconds), a NUL
// cuts a string, and a UID above 32 bits makes the file unreadable.
TEST(PlistLibplist, ReadsOurBinaryWithinItsModel) {
    struct Row {
        const char* name;
        pl::Value value;
        std::optional<pl::Value> back; // nothing: libplist refuses the file
    } rows[] = {
        {"integers", pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX},
         pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX}},
        {"reals", pl::Array{0.1, -0.0, 1e-300, 9007199254740992.0},
         pl::Array{0.1, -0.0, 1e-300, 9007199254740992.0}},
        {"dates", pl::Array{pl::Date{-0.5}, kDateFraction, pl::Date{-63113904000.0}, pl::Date{63113904000.0}},
         pl::Array{pl::Date{-0.5}, kDateFraction, pl::Date{-63113904000.0}, pl::Date{63113904000.0}}},
        {"NUL cuts the string", std::string("a\0b", 3), pl::Value("a")},
        {"surrogate pairs", "x\xF0\x9F\x98\x80y", pl::Value("x\xF0\x9F\x98\x80y")},
        {"data and 32-bit UIDs", pl::Array{Bytes{}, megabyte(), pl::Uid{5}, pl::Uid{UINT32_MAX}},
         pl::Array{Bytes{}, megabyte(), pl::Uid{5}, pl::Uid{UINT32_MAX}}},
        {"UID above 32 bits", pl::Array{pl::Uid{1ull << 40}}, std::nullopt},
        {"key order", pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}},
         pl::Dictionary{{"zeta", 1}, {"alpha", 2}, {"Mid", 3}}},
    };
    for (const auto& r : rows) {
        auto ours = pl::write(r.value, pl::Format::binary);
        ASSERT_TRUE(ours.ok());
        plist_t node = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(ours->data()), static_cast<std::uint32_t>(ours->size()),
                       &node);
        if (!r.back) {
            EXPECT_EQ(node, nullptr) << r.name;
            plist_free(node);
            continue;
        }
        ASSERT_NE(node, nullptr) << r.name;
        char* bin = nullptr;
        std::uint32_t length = 0;
        plist_to_bin(node, &bin, &length);
        plist_free(node);
        ASSERT_NE(bin, nullptr) << r.name;
        const Bytes theirs(bin, bin + length);
        plist_to_bin_free(bin);
        auto back = pl::read(std::span<const std::uint8_t>(theirs));
        ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().debugDescription();
        EXPECT_TRUE(identical(*back, *r.back)) << r.name << ": " << describe(*back);
    }
}

// libplist 2.2 writing XML from our binary output, read back by our XML
// reader: what its XML writer gets wrong is why XML is written by our own
// code.
TEST(PlistLibplist, ItsXmlWriterLosesWhatOursKeeps) {
    struct Row {
        const char* name;
        pl::Value value;
        std::optional<pl::Value> back; // nothing: its text is not a valid plist
    } rows[] = {
        {"integers", pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX},
         pl::Array{0, -1, INT64_MIN, INT64_MAX, std::uint64_t{1} << 63, UINT64_MAX}},
        {"reals", pl::Array{0.1, 1e-300, 9007199254740992.0}, pl::Array{0.1, 1e-300, 9007199254740992.0}},
        {"minus zero loses its sign", -0.0, pl::Value(0.0)},
        {"dates cut to the second toward zero",
         pl::Array{pl::Date{-0.5}, kDateFraction, pl::Date{63113904000.0}},
         pl::Array{pl::Date{0}, pl::Date{1e9}, pl::Date{63113904000.0}}},
        {"year 1 written without four digits", pl::Date{-63113904000.0}, std::nullopt},
        {"NUL cuts the string", std::string("a\0b", 3), pl::Value("a")},
        {"carriage return written raw", "a\rb", pl::Value("a\nb")},
        {"data, UIDs, key order",
         pl::Dictionary{{"zeta", Bytes{}}, {"alpha", megabyte()}, {"Mid", pl::Uid{5}}},
         pl::Dictionary{{"zeta", Bytes{}}, {"alpha", megabyte()}, {"Mid", pl::Uid{5}}}},
    };
    for (const auto& r : rows) {
        auto ours = pl::write(r.value, pl::Format::binary);
        ASSERT_TRUE(ours.ok());
        plist_t node = nullptr;
        plist_from_bin(reinterpret_cast<const char*>(ours->data()), static_cast<std::uint32_t>(ours->size()),
                       &node);
        ASSERT_NE(node, nullptr) << r.name;
        char* xml = nullptr;
        std::uint32_t length = 0;
        plist_to_xml(node, &xml, &length);
        plist_free(node);
        ASSERT_NE(xml, nullptr) << r.name;
        const std::string text(xml, length);
        plist_to_xml_free(xml);
        auto back = pl::read(text);
        if (!r.back) {
            EXPECT_FALSE(back.ok()) << r.name << ":\n" << text;
            continue;
        }
        ASSERT_TRUE(back.ok()) << r.name << ": " << back.error().debugDescription() << "\n" << text;
        EXPECT_TRUE(identical(*back, *r.back)) << r.name << ": " << describe(*back) << "\n" << text;
    }
}
