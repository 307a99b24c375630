#pragma once
// Keyed archives: object graphs stored as one property list,
//
//   {"$archiver": "NSKeyedArchiver", "$version": 100000,
//    "$top": {"root": UID}, "$objects": ["$null", ...]}
//
// "$objects" holds every archived object once; an object reference is a UID
// into it and UID 0 ("$null") is nil. Strings, numbers and data objects are
// stored as the plain property-list value. Any other object is a dictionary of
// its keyed fields plus "$class", the UID of a class record
// {"$classname": name, "$classes": [name, superclass, ..., "NSObject"]}, one
// record per class. Scalars (encodeBool, encodeInt64, encodeDouble,
// encodeBytes) are stored inline in the object's dictionary. A key that
// begins with "$" is stored with one more "$" in front.
//
// Foundation objects: NSString, NSNumber, NSData (plain values), NSDate
// {"NS.time": real}, NSArray {"NS.objects": [UID]}, NSDictionary
// {"NS.keys": [UID of a string], "NS.objects": [UID]}, NSNull {}, NSURL
// {"NS.base": UID, "NS.relative": UID of a string} and NSError
// {"NSCode": integer, "NSDomain": UID, "NSUserInfo": UID of a dictionary}.
//
// Errors: archiving fails with kCoderInvalidValueError (4866); every fault in
// an archive being read is kCoderReadCorruptError (4864) in the Cocoa domain.
// Neither side throws.
//
// An archiver or unarchiver is used by one thread at a time. Classes and the
// Foundation objects hold no mutable state and may be shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/core/encoding.hpp"
#include "platform/core/error.hpp"
#include "platform/core/result.hpp"
#include "platform/plist/value.hpp"

namespace plat::plist {

inline constexpr std::int64_t kCoderReadCorruptError = 4864;
inline constexpr std::int64_t kCoderValueNotFoundError = 4865;
inline constexpr std::int64_t kCoderInvalidValueError = 4866;

// The key of the root object of archivedData (NSKeyedArchiveRootObjectKey).
inline constexpr std::string_view kRootObjectKey = "root";
inline constexpr std::string_view kArchiverName = "NSKeyedArchiver";
inline constexpr std::int64_t kArchiveVersion = 100000;

class Coder;
class KeyedArchiver;
class KeyedUnarchiver;

// An object of a named class, as archives hold them.
class Object {
  public:
    virtual ~Object() = default;

    // The runtime name recorded as "$classname".
    virtual std::string className() const = 0;
    // Superclass names, nearest first, ending with "NSObject".
    virtual std::vector<std::string> superclassNames() const { return {"NSObject"}; }
    // Whether the class adopts secure coding. An archiver that requires
    // secure coding refuses objects without it.
    virtual bool supportsSecureCoding() const { return false; }
    // encodeWithCoder: writes the object's keyed fields. The default writes
    // nothing.
    virtual void encode(Coder& coder) const { (void)coder; }
};
using ObjectPtr = std::shared_ptr<Object>;

// True when the object's class is className or a subclass of it.
bool isKindOf(const Object& object, std::string_view className);

// NSCoder: what a coder is, for encode and make-from-coder hooks. Only the
// keyed archiver and unarchiver here allow keyed coding; an encode hook that
// gets any other coder writes nothing.
class Coder {
  public:
    virtual ~Coder() = default;
    virtual bool allowsKeyedCoding() const = 0;
    virtual KeyedArchiver* asKeyedArchiver() { return nullptr; }
    virtual KeyedUnarchiver* asKeyedUnarchiver() { return nullptr; }
};

// Foundation value and collection objects. Decoding makes these for the
// Foundation classes; the mutable variants (NSMutableString, NSMutableData,
// NSMutableArray, NSMutableDictionary) decode into the same objects.

class StringObject final : public Object {
  public:
    explicit StringObject(std::string value) : value_(std::move(value)) {}
    const std::string& value() const { return value_; }
    std::string className() const override { return "NSString"; }
    bool supportsSecureCoding() const override { return true; }

  private:
    std::string value_;
};

class NumberObject final : public Object {
  public:
    // Nothing unless number is a boolean, an integer or a real.
    static std::shared_ptr<NumberObject> make(Value number);
    // A boolean, an integer or a real.
    const Value& value() const { return value_; }
    std::string className() const override { return "NSNumber"; }
    std::vector<std::string> superclassNames() const override { return {"NSValue", "NSObject"}; }
    bool supportsSecureCoding() const override { return true; }

  private:
    explicit NumberObject(Value value) : value_(std::move(value)) {}
    Value value_;
};

class DataObject final : public Object {
  public:
    explicit DataObject(Bytes value) : value_(std::move(value)) {}
    const Bytes& value() const { return value_; }
    std::string className() const override { return "NSData"; }
    bool supportsSecureCoding() const override { return true; }

  private:
    Bytes value_;
};

class DateObject final : public Object {
  public:
    explicit DateObject(Date value) : value_(value) {}
    Date value() const { return value_; }
    std::string className() const override { return "NSDate"; }
    bool supportsSecureCoding() const override { return true; }
    void encode(Coder& coder) const override;

  private:
    Date value_;
};

// Elements are never nil: archiving a nil element fails.
class ArrayObject final : public Object {
  public:
    explicit ArrayObject(std::vector<ObjectPtr> elements = {}) : elements_(std::move(elements)) {}
    const std::vector<ObjectPtr>& elements() const { return elements_; }
    std::string className() const override { return "NSArray"; }
    bool supportsSecureCoding() const override { return true; }
    void encode(Coder& coder) const override;

  private:
    std::vector<ObjectPtr> elements_;
};

// String keys, in archive order, each once; values are never nil.
class DictionaryObject final : public Object {
  public:
    using Entry = std::pair<std::string, ObjectPtr>;
    explicit DictionaryObject(std::vector<Entry> entries = {}) : entries_(std::move(entries)) {}
    const std::vector<Entry>& entries() const { return entries_; }
    // The value of key; nullptr when absent.
    ObjectPtr find(std::string_view key) const;
    std::string className() const override { return "NSDictionary"; }
    bool supportsSecureCoding() const override { return true; }
    void encode(Coder& coder) const override;

  private:
    std::vector<Entry> entries_;
};

class NullObject final : public Object {
  public:
    std::string className() const override { return "NSNull"; }
    bool supportsSecureCoding() const override { return true; }
};

// A URL as its relative text and optional base URL.
class UrlObject final : public Object {
  public:
    explicit UrlObject(std::string relative, std::shared_ptr<UrlObject> base = nullptr)
        : relative_(std::move(relative)), base_(std::move(base)) {}
    const std::string& relative() const { return relative_; }
    const std::shared_ptr<UrlObject>& base() const { return base_; }
    std::string className() const override { return "NSURL"; }
    bool supportsSecureCoding() const override { return true; }
    void encode(Coder& coder) const override;

  private:
    std::string relative_;
    std::shared_ptr<UrlObject> base_;
};

// An error: domain, code, and in its user info the description
// ("NSLocalizedDescription", left out when empty) and the underlying error
// ("NSUnderlyingError"). Other user-info entries are not kept.
class ErrorObject final : public Object {
  public:
    explicit ErrorObject(Error error) : error_(std::move(error)) {}
    const Error& error() const { return error_; }
    std::string className() const override { return "NSError"; }
    bool supportsSecureCoding() const override { return true; }
    void encode(Coder& coder) const override;

  private:
    Error error_;
};

// Converts a property-list value into Foundation objects: dictionaries into
// DictionaryObject, arrays into ArrayObject, strings, numbers, booleans, data
// and dates into their objects. Fails (kCoderInvalidValueError) on a UID or a
// tree deeper than maxDepth.
Result<ObjectPtr> objectFromValue(const Value& value, std::size_t maxDepth = 256);

// Caps on turning an object graph into a value tree.
struct ValueLimits {
    std::size_t maxDepth = 256;
    // Values in the tree, shared objects counted each time they occur.
    std::size_t maxNodes = std::size_t{1} << 20;
    // Bytes of strings, data and dictionary keys, counted the same way.
    std::size_t maxBytes = std::size_t{256} << 20;
};

// The property-list value of a graph of Foundation objects (the inverse of
// objectFromValue). Shared objects are expanded each time they occur, within
// limits. Fails with kCoderReadCorruptError on any other object, a nil
// element, a duplicate key or a cap.
Result<Value> valueFromObject(const Object& object, const ValueLimits& limits = {});

// ---------------------------------------------------------------------------
// Archiving

struct ArchiverOptions {
    // Objects nested inside one another while encoding, the root being 1.
    std::size_t maxDepth = 256;
};

// NSKeyedArchiver. Objects with the same identity (the same Object) share
// one UID; equal strings and equal numbers share one entry too, as they have
// no identity of their own. A class record is written once per class name.
// After an error every further encode call does nothing.
class KeyedArchiver final : public Coder {
  public:
    explicit KeyedArchiver(bool requiresSecureCoding = true, ArchiverOptions options = {});
    KeyedArchiver(const KeyedArchiver&) = delete;
    KeyedArchiver& operator=(const KeyedArchiver&) = delete;

    // archivedDataWithRootObject:requiringSecureCoding:error: in the binary
    // format. Fails with the error handed to failWithError, or
    // kCoderInvalidValueError (an object without secure coding when it is
    // required, nesting over the cap).
    static Result<Bytes> archivedData(const ObjectPtr& root, bool requiringSecureCoding,
                                      const ArchiverOptions& options = {});
    // The same archive as a property-list value, before serialization.
    static Result<Value> archivedPlist(const ObjectPtr& root, bool requiringSecureCoding,
                                       const ArchiverOptions& options = {});

    bool allowsKeyedCoding() const override { return true; }
    KeyedArchiver* asKeyedArchiver() override { return this; }
    bool requiresSecureCoding() const { return requiresSecureCoding_; }

    // Keyed encoding into the object being encoded (into "$top" outside any
    // object's encode hook).
    void encodeObject(const ObjectPtr& object, std::string_view key);
    // An array of object references, as NSArray writes "NS.objects".
    void encodeObjects(std::span<const ObjectPtr> objects, std::string_view key);
    // NSString and NSData objects.
    void encodeString(std::string_view value, std::string_view key);
    void encodeData(std::span<const std::uint8_t> value, std::string_view key);
    // Inline scalars.
    void encodeBool(bool value, std::string_view key);
    void encodeInt64(std::int64_t value, std::string_view key);
    void encodeDouble(double value, std::string_view key);
    void encodeBytes(std::span<const std::uint8_t> value, std::string_view key);

    // encodeEncodable(_:forKey:): the property-list form of an encodable
    // value (records as dictionaries, a URL as {"relative": absolute URL
    // text}) archived as NSDictionary, NSArray, NSString, NSNumber, NSData
    // and NSDate objects. A UID in the tree or nesting over the cap fails
    // with kCoderInvalidValueError and writes nothing; the archiver itself
    // keeps going (hand the error to failWithError to fail the archive).
    Result<void> encodeEncodable(const Value& tree, std::string_view key);

    // Records error (the first one is kept); the archive then fails with it.
    void failWithError(Error error);
    const std::optional<Error>& error() const { return error_; }

    // Finishes encoding and returns the archive; later encode calls do
    // nothing. The error, when one was recorded.
    Result<Value> encodedPlist();
    Result<Bytes> encodedData();

  private:
    std::uint64_t reference(const ObjectPtr& object);
    std::uint64_t plainReference(const Value& value);
    std::uint64_t classReference(const std::string& name, const std::vector<std::string>& superclasses);
    std::uint64_t treeReference(const Value& tree);
    std::uint64_t append(Value value);
    Dictionary& current();
    void put(std::string_view key, Value value);
    bool stopped() const { return finished_ || error_.has_value(); }

    bool requiresSecureCoding_;
    ArchiverOptions options_;
    Dictionary top_;
    Array objects_;
    std::vector<Dictionary> frames_;
    std::unordered_map<const Object*, std::uint64_t> identities_;
    std::vector<ObjectPtr> retained_;
    std::unordered_map<std::string, std::uint64_t> plainValues_;
    std::unordered_map<std::string, std::uint64_t> classes_;
    std::optional<Error> error_;
    bool finished_ = false;
};

// ---------------------------------------------------------------------------
// Unarchiving

// A class the unarchiver can make objects of (initWithCoder:).
class DecodableClass {
  public:
    virtual ~DecodableClass() = default;
    virtual std::string name() const = 0;
    // Nearest first, ending with "NSObject".
    virtual std::vector<std::string> superclassNames() const { return {"NSObject"}; }
    // Whether the class adopts secure coding; an unarchiver that requires
    // secure coding refuses classes without it.
    virtual bool supportsSecureCoding() const { return false; }
    // Makes an object from the keyed fields the coder presents. nullptr is
    // "no object" and no error by itself; a class that finds its fields wrong
    // calls coder.failWithError.
    virtual ObjectPtr make(KeyedUnarchiver& coder) const = 0;
};
using ClassPtr = std::shared_ptr<const DecodableClass>;

// Class lookup by name (the class runtime implements it).
class ClassResolver {
  public:
    virtual ~ClassResolver() = default;
    virtual ClassPtr lookUp(std::string_view name) const = 0;
};

// The built-in class of a Foundation class name (NSString, NSMutableString,
// NSNumber, NSData, NSMutableData, NSDate, NSArray, NSMutableArray,
// NSDictionary, NSMutableDictionary, NSNull, NSURL, NSError); nullptr for any
// other name.
ClassPtr foundationClass(std::string_view name);

// Allowed classes of one decode call, by name. A class is allowed when its
// name or the name of one of its superclasses is in the set.
using ClassSet = std::vector<std::string>;
// NSDictionary, NSArray, NSString, NSNumber, NSData, NSDate.
const ClassSet& propertyListClasses();

// NSDecodingFailurePolicy. Nothing is ever thrown: under raiseException a
// failure unwinds the decoding as the exception would, so every decode call
// under way returns nothing (no partial object comes back), and the error is
// kept in error(). Under setErrorAndReturn the error is kept too, and the
// object a class made before or despite the failure is returned. Under both,
// every decode call after a failure returns nothing.
enum class DecodingFailurePolicy { raiseException = 0, setErrorAndReturn = 1 };

struct UnarchiverOptions {
    // Cap on the archive's bytes, checked before parsing.
    std::size_t maxBytes = std::size_t{64} << 20;
    // Objects being decoded inside one another, the outermost being 1.
    std::size_t maxDepth = 256;
    // Object references followed plus values expanded for value trees.
    std::size_t maxObjects = std::size_t{1} << 20;
    // Bytes of strings, data and keys expanded for value trees
    // (decodeDecodable), shared objects counted each time they occur.
    std::size_t maxValueBytes = std::size_t{256} << 20;
    // Class lookups after setClass's mappings and before the Foundation
    // classes; nullptr for the Foundation classes alone.
    std::shared_ptr<const ClassResolver> classes;
};

// NSKeyedUnarchiver. Decoded objects are kept per UID, so an object
// referenced twice decodes once and both references get the same Object. An
// object that refers to itself while being decoded (a cycle) fails.
//
// Classes are found by the archive's "$classname" alone: setClass's mapping,
// then options.classes, then the Foundation classes. Unknown classes fail.
//
// Allowed classes: the set of a typed decode call applies to the object it
// decodes and, through the untyped decodeObject calls made while that object
// decodes (how the collections decode their elements), to everything inside
// it, whether or not secure coding is required; a class outside the set is
// refused before it makes anything. With secure coding required (the default,
// as for initForReadingFromData) every class must also support secure coding,
// and an untyped decode with no set in force (at the top level, or inside an
// object decoded without a set) fails.
//
// Missing keys are not errors: the typed reads return false, 0, 0.0 or
// nothing (use containsValue). A value of the wrong type is an error.
class KeyedUnarchiver final : public Coder {
  public:
    // initForReadingFromData:error:. Fails with kCoderReadCorruptError (the
    // property-list error underneath when the data is no property list) when
    // the data is not a keyed archive: not a dictionary, "$archiver" not
    // "NSKeyedArchiver", "$version" not 100000, "$top" not a dictionary,
    // "$objects" not an array starting with "$null".
    static Result<KeyedUnarchiver> forReading(std::span<const std::uint8_t> data,
                                              UnarchiverOptions options = {});
    // The same over an archive already parsed (options.maxBytes unused).
    static Result<KeyedUnarchiver> forReadingPlist(Value archive, UnarchiverOptions options = {});

    // unarchivedObjectOfClasses:fromData:error:: secure coding on, the root
    // object decoded with classes. A missing root key or any failure is
    // kCoderReadCorruptError; a nil root is nullptr.
    static Result<ObjectPtr> unarchivedObject(const ClassSet& classes, std::span<const std::uint8_t> data,
                                              UnarchiverOptions options = {});

    KeyedUnarchiver(KeyedUnarchiver&&) = default;
    KeyedUnarchiver& operator=(KeyedUnarchiver&&) = default;
    KeyedUnarchiver(const KeyedUnarchiver&) = delete;
    KeyedUnarchiver& operator=(const KeyedUnarchiver&) = delete;

    bool allowsKeyedCoding() const override { return true; }
    KeyedUnarchiver* asKeyedUnarchiver() override { return this; }

    void setRequiresSecureCoding(bool value) { requiresSecureCoding_ = value; }
    bool requiresSecureCoding() const { return requiresSecureCoding_; }
    void setDecodingFailurePolicy(DecodingFailurePolicy policy) { policy_ = policy; }
    DecodingFailurePolicy decodingFailurePolicy() const { return policy_; }
    // setClass:forClassName:: objects archived as className decode with cls;
    // nullptr removes the mapping.
    void setClass(ClassPtr cls, std::string_view className);

    // Keyed decoding from the object being decoded ("$top" outside any
    // class's make).
    bool containsValue(std::string_view key) const;
    // The value stored under key as it stands: an inline scalar, or the UID
    // of an object. nullptr when absent. Valid while the unarchiver lives.
    const Value* storedValue(std::string_view key) const;
    ObjectPtr decodeObject(std::string_view key);
    ObjectPtr decodeObject(const ClassSet& classes, std::string_view key);
    // An array of object references ("NS.objects"); a nil element fails.
    std::optional<std::vector<ObjectPtr>> decodeObjects(std::string_view key);
    std::optional<std::vector<ObjectPtr>> decodeObjects(const ClassSet& classes, std::string_view key);
    // NSString and NSData objects.
    std::optional<std::string> decodeString(std::string_view key);
    std::optional<Bytes> decodeData(std::string_view key);
    // Inline scalars: a boolean; an integer in range; an integer or a real;
    // data.
    bool decodeBool(std::string_view key);
    std::int64_t decodeInt64(std::string_view key);
    double decodeDouble(std::string_view key);
    std::optional<Bytes> decodeBytes(std::string_view key);
    // The property-list form of an encodable value (decodeDecodable's
    // input): the object under key decoded with propertyListClasses() and
    // turned into a value tree.
    std::optional<Value> decodeDecodable(std::string_view key);

    // failWithError:. Records error (the first one is kept).
    void failWithError(Error error);
    const std::optional<Error>& error() const { return error_; }
    // Ends decoding; later decode calls return nothing.
    void finishDecoding();

  private:
    struct Frame {
        const Dictionary* record;
        const ClassSet* classes;
    };
    enum class State { decoding, done };
    struct Slot {
        State state = State::decoding;
        ObjectPtr object;
        ClassPtr cls;
    };

    KeyedUnarchiver(Dictionary top, Array objects, UnarchiverOptions options);

    const Dictionary& current() const;
    const Value* lookup(std::string_view key) const;
    ObjectPtr decodeReference(const Value& reference, const ClassSet* classes, std::string_view key);
    ObjectPtr decodeAt(std::uint64_t uid, const ClassSet* classes);
    std::optional<std::vector<ObjectPtr>> decodeObjectsWith(const ClassSet* classes, std::string_view key);
    // The checked "$classname" of an object's class record; nullptr (and
    // the failure recorded) when the record is malformed.
    const std::string* className(const Dictionary& record, std::uint64_t uid);
    ClassPtr resolve(const std::string& name) const;
    bool allowed(const DecodableClass& cls, const ClassSet* classes);
    bool charge();
    void fail(std::string description);
    bool stopped() const { return finished_ || error_.has_value(); }

    Dictionary top_;
    Array objects_;
    UnarchiverOptions options_;
    bool requiresSecureCoding_ = true;
    DecodingFailurePolicy policy_ = DecodingFailurePolicy::raiseException;
    std::unordered_map<std::string, ClassPtr> mappings_;
    std::unordered_map<std::uint64_t, Slot> slots_;
    std::unordered_map<std::uint64_t, std::string> classNames_;
    std::vector<Frame> frames_;
    std::size_t charged_ = 0;
    std::size_t valueBytes_ = 0;
    std::optional<Error> error_;
    bool finished_ = false;
};

} // namespace plat::plist
