// The binary property-list format ("bplist00"): an 8-byte header, the
// objects, a table of object offsets and a 32-byte trailer (5 unused bytes,
// the sort version, the offset size, the reference size, then the object
// count, the top object and the offset table's offset as 8-byte big-endian
// integers). Each object starts with a marker byte: its type in the high
// nibble, a small length or size in the low one.

#include <algorithm>
#include <bit>
#include <cstring>
#include <unordered_map>

#include "platform/plist/internal.hpp"

namespace plat::plist::detail {

namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr std::size_t kTrailerSize = 32;

enum Kind : std::uint8_t {
    kSimple = 0x0, // 0x08 false, 0x09 true
    kInteger = 0x1,
    kReal = 0x2,
    kDate = 0x3,
    kData = 0x4,
    kAscii = 0x5,
    kUtf16 = 0x6,
    kUid = 0x8,
    kArray = 0xA,
    kDictionary = 0xD,
};

inline std::uint64_t loadUInt(const std::uint8_t* p, unsigned n) {
    switch (n) {
    case 1:
        return p[0];
    case 2:
        return static_cast<std::uint64_t>(p[0]) << 8 | p[1];
    case 4:
        return static_cast<std::uint64_t>(p[0]) << 24 | static_cast<std::uint64_t>(p[1]) << 16 |
               static_cast<std::uint64_t>(p[2]) << 8 | p[3];
    default: {
        std::uint64_t v = 0;
        for (unsigned i = 0; i < n; ++i)
            v = v << 8 | p[i];
        return v;
    }
    }
}

std::string hexByte(std::uint8_t b) {
    static constexpr char digits[] = "0123456789abcdef";
    return std::string("0x") + digits[b >> 4] + digits[b & 0xF];
}

// ---------------------------------------------------------------------------
// Reader

class BinaryReader {
  public:
    BinaryReader(std::span<const std::uint8_t> bytes, const ReadOptions& options)
        : data_(bytes.data()), size_(bytes.size()) {
        maxDepth_ = std::min(options.maxDepth, kDepthLimit);
        nodeCap_ = std::min<std::uint64_t>(options.maxNodes, UINT32_MAX - 1);
        byteCap_ = std::min<std::uint64_t>(options.maxValueBytes, UINT32_MAX - 1);
    }

    Result<Value> run() {
        if (!readTrailer() || !measure()) return error();
        Value top = build(top_);
        if (failed_) return error();
        return top;
    }

  private:
    // Where one object's content lies. length counts bytes, UTF-16 units or
    // references, after the marker and any extended length.
    struct Object {
        std::uint8_t marker = 0;
        std::uint64_t content = 0;
        std::uint64_t length = 0;
        std::uint8_t kind() const { return marker >> 4; }
    };

    // What the first pass learnt about an object: the values and the bytes
    // of string and data content it expands to (both saturating), and the
    // nesting levels of containers it holds.
    enum State : std::uint8_t { kUnseen, kActive, kDone };
    struct Memo {
        std::uint32_t nodes = 0;
        std::uint32_t bytes = 0;
        std::uint16_t height = 0;
        std::uint8_t state = kUnseen;
        std::uint8_t kind = 0;
    };

    struct Frame {
        std::uint64_t object;
        std::uint64_t refs;
        std::uint64_t count; // entries; a dictionary has 2 * count references
        std::uint64_t next = 0;
        bool dictionary;
        std::uint64_t nodes = 1;
        std::uint64_t bytes = 0;
        std::uint32_t height = 1;
    };

    Error error() const { return corrupt("Malformed binary property list: " + message_); }

    bool fail(std::string message) {
        if (!failed_) {
            failed_ = true;
            message_ = std::move(message);
        }
        return false;
    }

    bool readTrailer() {
        if (size_ < kHeaderSize + 1 + 1 + kTrailerSize)
            return fail("file of " + std::to_string(size_) + " bytes is too short");
        const std::uint8_t* t = data_ + size_ - kTrailerSize;
        offsetSize_ = t[6];
        refSize_ = t[7];
        numObjects_ = loadUInt(t + 8, 8);
        top_ = loadUInt(t + 16, 8);
        tableOffset_ = loadUInt(t + 24, 8);
        if (offsetSize_ < 1 || offsetSize_ > 8)
            return fail("offset size " + std::to_string(offsetSize_) + " is not 1 to 8 bytes");
        if (refSize_ < 1 || refSize_ > 8)
            return fail("reference size " + std::to_string(refSize_) + " is not 1 to 8 bytes");
        if (numObjects_ == 0) return fail("no objects");
        if (refSize_ < 8 && numObjects_ > (std::uint64_t{1} << (8 * refSize_)))
            return fail(std::to_string(numObjects_) + " objects cannot be referenced with " +
                        std::to_string(refSize_) + "-byte references");
        if (top_ >= numObjects_)
            return fail("top object " + std::to_string(top_) + " out of range (" +
                        std::to_string(numObjects_) + " objects)");
        const std::uint64_t tableEnd = size_ - kTrailerSize;
        if (tableOffset_ < kHeaderSize + 1 || tableOffset_ > tableEnd)
            return fail("offset table offset " + std::to_string(tableOffset_) + " out of range");
        if (numObjects_ > (tableEnd - tableOffset_) / offsetSize_)
            return fail("offset table of " + std::to_string(numObjects_) +
                        " entries does not fit before the trailer");
        memo_.resize(numObjects_);
        return true;
    }

    std::uint64_t offsetOf(std::uint64_t index) const {
        return loadUInt(data_ + tableOffset_ + index * offsetSize_, offsetSize_);
    }

    std::uint64_t refAt(std::uint64_t position, std::uint64_t i) const {
        return loadUInt(data_ + position + i * refSize_, refSize_);
    }

    bool parse(std::uint64_t index, Object& o) {
        const std::uint64_t end = tableOffset_; // objects lie between the header and the offset table
        const std::uint64_t offset = offsetOf(index);
        auto where = [&] {
            return "object " + std::to_string(index) + " at offset " + std::to_string(offset);
        };
        if (offset < kHeaderSize || offset >= end) return fail(where() + " out of range");
        o.marker = data_[offset];
        const unsigned low = o.marker & 0xF;
        std::uint64_t unit = 1;
        o.content = offset + 1;
        switch (o.kind()) {
        case kSimple:
            if (low != 0x8 && low != 0x9) return fail(where() + ": unsupported marker " + hexByte(o.marker));
            o.length = 0;
            break;
        case kInteger:
            if (low > 4) return fail(where() + ": integer of " + std::to_string(1u << low) + " bytes");
            o.length = std::uint64_t{1} << low;
            break;
        case kReal:
            if (low != 2 && low != 3)
                return fail(where() + ": real of " + std::to_string(1u << low) + " bytes");
            o.length = std::uint64_t{1} << low;
            break;
        case kDate:
            if (low != 3) return fail(where() + ": date marker " + hexByte(o.marker));
            o.length = 8;
            break;
        case kUid:
            o.length = low + 1;
            if (o.length > 8) return fail(where() + ": UID of " + std::to_string(o.length) + " bytes");
            break;
        case kData:
        case kAscii:
        case kUtf16:
        case kArray:
        case kDictionary:
            if (low != 0xF) {
                o.length = low;
            } else {
                if (o.content >= end) return fail(where() + ": extended length past the object area");
                const std::uint8_t m = data_[o.content];
                if ((m >> 4) != kInteger || (m & 0xF) > 3)
                    return fail(where() + ": extended length has marker " + hexByte(m));
                const unsigned n = 1u << (m & 0xF);
                if (end - o.content - 1 < n) return fail(where() + ": extended length past the object area");
                o.length = loadUInt(data_ + o.content + 1, n);
                if (n == 8 && o.length > static_cast<std::uint64_t>(INT64_MAX))
                    return fail(where() + ": negative extended length");
                o.content += 1 + n;
            }
            if (o.kind() == kUtf16) unit = 2;
            if (o.kind() == kArray) unit = refSize_;
            if (o.kind() == kDictionary) unit = 2 * std::uint64_t{refSize_};
            break;
        default:
            return fail(where() + ": unsupported marker " + hexByte(o.marker));
        }
        if (o.content > end || o.length > (end - o.content) / unit)
            return fail(where() + ": content of length " + std::to_string(o.length) +
                        " runs past the object area");
        return true;
    }

    static bool isString(std::uint8_t kind) { return kind == kAscii || kind == kUtf16; }
    static bool isContainer(std::uint8_t kind) { return kind == kArray || kind == kDictionary; }

    // Checks a scalar's content; returns its stored bytes of string or data.
    bool checkScalar(std::uint64_t index, const Object& o, std::uint64_t& bytes) {
        const std::uint8_t* p = data_ + o.content;
        auto where = [&] { return "object " + std::to_string(index); };
        bytes = 0;
        switch (o.kind()) {
        case kInteger:
            if (o.length == 16) {
                const std::uint64_t hi = loadUInt(p, 8);
                const std::uint64_t lo = loadUInt(p + 8, 8);
                if (hi != 0 && !(hi == UINT64_MAX && (lo >> 63)))
                    return fail(where() + ": 16-byte integer outside the 64-bit range");
            }
            break;
        case kData:
            bytes = o.length;
            break;
        case kAscii:
            for (std::uint64_t i = 0; i < o.length; ++i)
                if (p[i] >= 0x80) return fail(where() + ": ASCII string with byte " + hexByte(p[i]));
            bytes = o.length;
            break;
        case kUtf16:
            for (std::uint64_t i = 0; i < o.length; ++i) {
                const std::uint16_t u = static_cast<std::uint16_t>(p[2 * i] << 8 | p[2 * i + 1]);
                if (u >= 0xD800 && u <= 0xDBFF) {
                    const std::uint16_t next =
                        i + 1 < o.length ? static_cast<std::uint16_t>(p[2 * i + 2] << 8 | p[2 * i + 3]) : 0;
                    if (next < 0xDC00 || next > 0xDFFF)
                        return fail(where() + ": lone high surrogate at unit " + std::to_string(i));
                    ++i;
                } else if (u >= 0xDC00 && u <= 0xDFFF) {
                    return fail(where() + ": lone low surrogate at unit " + std::to_string(i));
                }
            }
            bytes = 2 * o.length;
            break;
        default:
            break;
        }
        return true;
    }

    // Starts on a child: 0 when its memo is complete, 1 when a frame was
    // pushed, -1 on failure.
    int enter(std::uint64_t index, bool key, std::vector<Frame>& stack) {
        Memo& m = memo_[index];
        if (m.state == kActive) {
            fail("reference cycle through object " + std::to_string(index));
            return -1;
        }
        if (m.state == kUnseen) {
            Object o;
            if (!parse(index, o)) return -1;
            m.kind = o.kind();
            if (isContainer(o.kind())) {
                if (key) return notStringKey(index);
                if (stack.size() + 1 > maxDepth_) return tooDeep();
                m.state = kActive;
                stack.push_back(Frame{index, o.content, o.length, 0, o.kind() == kDictionary});
                return 1;
            }
            std::uint64_t bytes = 0;
            if (!checkScalar(index, o, bytes)) return -1;
            if (bytes > byteCap_) return tooManyBytes();
            m = Memo{1, static_cast<std::uint32_t>(bytes), 0, kDone, o.kind()};
        }
        if (key && !isString(m.kind)) return notStringKey(index);
        if (stack.size() + m.height > maxDepth_) return tooDeep();
        return 0;
    }

    int notStringKey(std::uint64_t index) {
        fail("dictionary key (object " + std::to_string(index) + ") is not a string");
        return -1;
    }
    int tooDeep() {
        fail("nested deeper than " + std::to_string(maxDepth_) + " levels");
        return -1;
    }
    int tooManyBytes() {
        fail("expands to more than " + std::to_string(byteCap_) + " bytes of strings and data");
        return -1;
    }

    bool add(Frame& f, const Memo& child, bool key) {
        if (!key) {
            f.nodes += child.nodes;
            f.height = std::max<std::uint32_t>(f.height, child.height + 1u);
            if (f.nodes > nodeCap_)
                return fail("expands to more than " + std::to_string(nodeCap_) + " values");
        }
        f.bytes += child.bytes;
        if (f.bytes > byteCap_) {
            tooManyBytes();
            return false;
        }
        return true;
    }

    // First pass: checks every reachable object once, refuses cycles, and
    // measures the expanded tree from the per-object sums, so shared
    // references cannot make it do more work than there are references.
    bool measure() {
        std::vector<Frame> stack;
        if (enter(top_, false, stack) < 0) return false;
        while (!stack.empty()) {
            const std::size_t at = stack.size() - 1;
            Frame& f = stack[at];
            const std::uint64_t total = f.dictionary ? 2 * f.count : f.count;
            if (f.next < total) {
                const std::uint64_t i = f.next++;
                const std::uint64_t ref = refAt(f.refs, i);
                if (ref >= numObjects_)
                    return fail("object " + std::to_string(f.object) + " refers to object " +
                                std::to_string(ref) + " (" + std::to_string(numObjects_) + " objects)");
                const bool key = f.dictionary && i < f.count;
                const int entered = enter(ref, key, stack);
                if (entered < 0) return false;
                if (entered == 0 && !add(stack[at], memo_[ref], key)) return false;
                continue;
            }
            Memo& m = memo_[f.object];
            m.nodes = static_cast<std::uint32_t>(f.nodes);
            m.bytes = static_cast<std::uint32_t>(f.bytes);
            m.height = static_cast<std::uint16_t>(f.height);
            m.state = kDone;
            stack.pop_back();
            if (!stack.empty() && !add(stack.back(), m, false)) return false;
        }
        return true;
    }

    std::string buildString(const Object& o) {
        const std::uint8_t* p = data_ + o.content;
        if (o.kind() == kAscii) return std::string(reinterpret_cast<const char*>(p), o.length);
        std::string s;
        s.reserve(o.length + o.length / 2);
        for (std::uint64_t i = 0; i < o.length; ++i) {
            char32_t c = static_cast<char32_t>(p[2 * i] << 8 | p[2 * i + 1]);
            if (c >= 0xD800 && c <= 0xDBFF) {
                const char32_t lo = static_cast<char32_t>(p[2 * i + 2] << 8 | p[2 * i + 3]);
                c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
                ++i;
            }
            unicode::appendUtf8(s, c);
        }
        return s;
    }

    // Second pass: builds the tree. Everything but duplicate keys was
    // checked by the first pass.
    Value build(std::uint64_t index) {
        Object o;
        parse(index, o);
        const std::uint8_t* p = data_ + o.content;
        switch (o.kind()) {
        case kSimple:
            return Value(o.marker == 0x09);
        case kInteger:
            switch (o.length) {
            case 8:
                return Value(static_cast<std::int64_t>(loadUInt(p, 8)));
            case 16:
                if (loadUInt(p, 8) == 0) return Value(loadUInt(p + 8, 8));
                return Value(static_cast<std::int64_t>(loadUInt(p + 8, 8)));
            default:
                return Value(loadUInt(p, static_cast<unsigned>(o.length)));
            }
        case kReal:
            if (o.length == 4) return Value(std::bit_cast<float>(static_cast<std::uint32_t>(loadUInt(p, 4))));
            return Value(std::bit_cast<double>(loadUInt(p, 8)));
        case kDate:
            return Value(Date{std::bit_cast<double>(loadUInt(p, 8))});
        case kUid:
            return Value(Uid{loadUInt(p, static_cast<unsigned>(o.length))});
        case kData:
            return Value(Bytes(p, p + o.length));
        case kAscii:
        case kUtf16:
            return Value(buildString(o));
        case kArray: {
            Array a;
            a.reserve(o.length);
            for (std::uint64_t i = 0; i < o.length && !failed_; ++i)
                a.push_back(build(refAt(o.content, i)));
            return Value(std::move(a));
        }
        default: {
            Dictionary d;
            d.reserve(o.length);
            for (std::uint64_t i = 0; i < o.length && !failed_; ++i) {
                Object key;
                parse(refAt(o.content, i), key);
                std::string k = buildString(key);
                d.appendUnchecked(std::move(k), build(refAt(o.content, o.length + i)));
            }
            if (auto dup = duplicateKey(d))
                fail("dictionary (object " + std::to_string(index) + ") has the key \"" + std::string(*dup) +
                     "\" twice");
            return Value(std::move(d));
        }
        }
    }

    const std::uint8_t* data_;
    std::uint64_t size_;
    std::size_t maxDepth_;
    std::uint64_t nodeCap_;
    std::uint64_t byteCap_;
    unsigned offsetSize_ = 0;
    unsigned refSize_ = 0;
    std::uint64_t numObjects_ = 0;
    std::uint64_t top_ = 0;
    std::uint64_t tableOffset_ = 0;
    std::vector<Memo> memo_;
    bool failed_ = false;
    std::string message_;
};

// ---------------------------------------------------------------------------
// Writer

unsigned sizeFor(std::uint64_t v) {
    if (v < (std::uint64_t{1} << 8)) return 1;
    if (v < (std::uint64_t{1} << 16)) return 2;
    if (v < (std::uint64_t{1} << 32)) return 4;
    return 8;
}

class BinaryWriter {
  public:
    Result<Bytes> run(const Value& root) {
        std::uint32_t top = 0;
        if (!flatten(root, 0, top)) return invalid(message_);
        const std::uint64_t count = objects_.size();
        refSize_ = sizeFor(count);

        out_.reserve(count * 4 + 64);
        out_.insert(out_.end(), {'b', 'p', 'l', 'i', 's', 't', '0', '0'});
        std::vector<std::uint64_t> offsets(count);
        for (std::size_t i = 0; i < count; ++i) {
            offsets[i] = out_.size();
            if (!writeObject(objects_[i])) return invalid(message_);
        }
        const std::uint64_t tableOffset = out_.size();
        const unsigned offsetSize = sizeFor(tableOffset);
        out_.reserve(out_.size() + count * offsetSize + kTrailerSize);
        for (std::uint64_t offset : offsets)
            appendUInt(offset, offsetSize);
        out_.insert(out_.end(), 6, 0);
        out_.push_back(static_cast<std::uint8_t>(offsetSize));
        out_.push_back(static_cast<std::uint8_t>(refSize_));
        appendUInt(count, 8);
        appendUInt(top, 8);
        appendUInt(tableOffset, 8);
        return std::move(out_);
    }

  private:
    // One object of the output: a value, or a dictionary key (value null).
    // Containers own refCount references from refStart in refs_.
    struct Object {
        const Value* value;
        const std::string* key;
        std::size_t refStart;
    };

    struct ScalarKey {
        int tag;
        std::uint64_t bits;
        bool operator==(const ScalarKey&) const = default;
    };
    struct ScalarHash {
        std::size_t operator()(const ScalarKey& k) const {
            return std::hash<std::uint64_t>()(k.bits * 0x9E3779B97F4A7C15ull +
                                              static_cast<std::uint64_t>(k.tag));
        }
    };

    bool fail(std::string message) {
        message_ = std::move(message);
        return false;
    }

    std::uint32_t addObject(const Value* value, const std::string* key) {
        objects_.push_back(Object{value, key, refs_.size()});
        return static_cast<std::uint32_t>(objects_.size() - 1);
    }

    bool addString(const std::string& s, std::uint32_t& index) {
        auto [it, inserted] = strings_.try_emplace(std::string_view(s), 0);
        if (inserted) {
            if (objects_.size() >= UINT32_MAX) return fail("too many objects");
            it->second = addObject(nullptr, &s);
        }
        index = it->second;
        return true;
    }

    bool addScalar(const Value& v, ScalarKey key, std::uint32_t& index) {
        auto [it, inserted] = scalars_.try_emplace(key, 0);
        if (inserted) it->second = addObject(&v, nullptr);
        index = it->second;
        return true;
    }

    // Numbers the objects in depth-first order; equal strings (keys
    // included) and equal scalars become one object.
    bool flatten(const Value& v, std::size_t depth, std::uint32_t& index) {
        if (objects_.size() >= UINT32_MAX) return fail("too many objects");
        switch (v.type()) {
        case Value::Type::string:
            return addString(*v.asString(), index);
        case Value::Type::boolean:
            return addScalar(v, {0, *v.asBool()}, index);
        case Value::Type::integer:
            if (v.isUnsignedInteger()) return addScalar(v, {2, *v.asUInt64()}, index);
            return addScalar(v, {1, static_cast<std::uint64_t>(*v.asInt64())}, index);
        case Value::Type::real:
            return addScalar(v, {3, std::bit_cast<std::uint64_t>(*v.asReal())}, index);
        case Value::Type::date:
            return addScalar(v, {4, std::bit_cast<std::uint64_t>(v.asDate()->seconds)}, index);
        case Value::Type::uid:
            return addScalar(v, {5, v.asUid()->value}, index);
        case Value::Type::data:
            index = addObject(&v, nullptr);
            return true;
        case Value::Type::array: {
            if (depth + 1 > kWriteDepthLimit) return fail("nested deeper than 256 levels");
            const Array& a = *v.asArray();
            index = addObject(&v, nullptr);
            const std::size_t start = refs_.size();
            refs_.resize(start + a.size());
            for (std::size_t i = 0; i < a.size(); ++i) {
                std::uint32_t child;
                if (!flatten(a[i], depth + 1, child)) return false;
                refs_[start + i] = child;
            }
            return true;
        }
        case Value::Type::dictionary: {
            if (depth + 1 > kWriteDepthLimit) return fail("nested deeper than 256 levels");
            const Dictionary& d = *v.asDictionary();
            index = addObject(&v, nullptr);
            const std::size_t n = d.size();
            const std::size_t start = refs_.size();
            refs_.resize(start + 2 * n);
            std::size_t i = 0;
            for (const auto& [key, value] : d) {
                std::uint32_t k;
                if (!addString(key, k)) return false;
                refs_[start + i++] = k;
            }
            i = 0;
            for (const auto& [key, value] : d) {
                std::uint32_t child;
                if (!flatten(value, depth + 1, child)) return false;
                refs_[start + n + i++] = child;
            }
            return true;
        }
        }
        return fail("unknown value type");
    }

    void appendUInt(std::uint64_t v, unsigned n) {
        for (unsigned i = n; i-- > 0;)
            out_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }

    void appendInteger(std::uint64_t v) {
        const unsigned n = sizeFor(v);
        out_.push_back(static_cast<std::uint8_t>(0x10 | std::countr_zero(n)));
        appendUInt(v, n);
    }

    void appendHeader(std::uint8_t kind, std::uint64_t length) {
        if (length < 15) {
            out_.push_back(static_cast<std::uint8_t>(kind << 4 | length));
        } else {
            out_.push_back(static_cast<std::uint8_t>(kind << 4 | 0xF));
            appendInteger(length);
        }
    }

    void appendBytes(const void* p, std::size_t n) {
        const auto* b = static_cast<const std::uint8_t*>(p);
        out_.insert(out_.end(), b, b + n);
    }

    void appendRefs(std::size_t start, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i)
            appendUInt(refs_[start + i], refSize_);
    }

    bool writeString(const std::string& s) {
        bool ascii = true;
        for (unsigned char c : s)
            if (c >= 0x80) {
                ascii = false;
                break;
            }
        if (ascii) {
            appendHeader(kAscii, s.size());
            appendBytes(s.data(), s.size());
            return true;
        }
        if (!unicode::isValidUtf8(s)) return fail("string is not valid UTF-8");
        std::size_t units = 0;
        for (std::size_t i = 0; i < s.size();)
            units += unicode::decodeNext(s, i) >= 0x10000 ? 2 : 1;
        appendHeader(kUtf16, units);
        const std::size_t at = out_.size();
        out_.resize(at + 2 * units);
        std::uint8_t* p = out_.data() + at;
        auto put = [&p](std::uint32_t u) {
            *p++ = static_cast<std::uint8_t>(u >> 8);
            *p++ = static_cast<std::uint8_t>(u);
        };
        for (std::size_t i = 0; i < s.size();) {
            const char32_t c = unicode::decodeNext(s, i);
            if (c >= 0x10000) {
                put(0xD800 + ((c - 0x10000) >> 10));
                put(0xDC00 + ((c - 0x10000) & 0x3FF));
            } else {
                put(c);
            }
        }
        return true;
    }

    bool writeObject(const Object& o) {
        if (!o.value) return writeString(*o.key);
        const Value& v = *o.value;
        switch (v.type()) {
        case Value::Type::boolean:
            out_.push_back(*v.asBool() ? 0x09 : 0x08);
            return true;
        case Value::Type::integer:
            if (v.isUnsignedInteger()) {
                out_.push_back(0x14);
                appendUInt(0, 8);
                appendUInt(*v.asUInt64(), 8);
            } else if (const std::int64_t i = *v.asInt64(); i < 0 || i > UINT32_MAX) {
                out_.push_back(0x13);
                appendUInt(static_cast<std::uint64_t>(i), 8);
            } else {
                appendInteger(static_cast<std::uint64_t>(i));
            }
            return true;
        case Value::Type::real:
            out_.push_back(0x23);
            appendUInt(std::bit_cast<std::uint64_t>(*v.asReal()), 8);
            return true;
        case Value::Type::date:
            out_.push_back(0x33);
            appendUInt(std::bit_cast<std::uint64_t>(v.asDate()->seconds), 8);
            return true;
        case Value::Type::uid: {
            const std::uint64_t u = v.asUid()->value;
            const unsigned n = sizeFor(u);
            out_.push_back(static_cast<std::uint8_t>(0x80 | (n - 1)));
            appendUInt(u, n);
            return true;
        }
        case Value::Type::data: {
            const Bytes& b = *v.asData();
            appendHeader(kData, b.size());
            appendBytes(b.data(), b.size());
            return true;
        }
        case Value::Type::string:
            return writeString(*v.asString());
        case Value::Type::array:
            appendHeader(kArray, v.asArray()->size());
            appendRefs(o.refStart, v.asArray()->size());
            return true;
        case Value::Type::dictionary:
            appendHeader(kDictionary, v.asDictionary()->size());
            appendRefs(o.refStart, 2 * v.asDictionary()->size());
            return true;
        }
        return fail("unknown value type");
    }

    std::vector<Object> objects_;
    std::vector<std::uint32_t> refs_;
    std::unordered_map<std::string_view, std::uint32_t> strings_;
    std::unordered_map<ScalarKey, std::uint32_t, ScalarHash> scalars_;
    unsigned refSize_ = 1;
    Bytes out_;
    std::string message_;
};

} // namespace

Result<Value> readBinary(std::span<const std::uint8_t> bytes, const ReadOptions& options) {
    return BinaryReader(bytes, options).run();
}

Result<Bytes> writeBinary(const Value& value) {
    return BinaryWriter().run(value);
}

} // namespace plat::plist::detail
