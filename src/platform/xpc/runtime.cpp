// The class runtime: class table, instances, the unarchiver's view of
// classes, isKindOfClass and mirrors of objects.

#include "platform/xpc/runtime.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace plat::xpc {

namespace {

// Every registerClass rejection carries this code in the Cocoa domain.
constexpr std::int64_t kFeatureUnsupportedError = 3328;

Error unsupported(std::string description) {
    return Error(std::string(kCocoaErrorDomain), kFeatureUnsupportedError, std::move(description));
}

// Used when no class up the chain can decode; the unarchiver receives it through failWithError.
Error readCorrupt(std::string description) {
    return Error(std::string(kCocoaErrorDomain), plist::kCoderReadCorruptError, std::move(description));
}

// A registered class as the unarchiver sees it: make() runs initWithCoder:
// (the nearest decode hook) on a new zeroed instance.
class RuntimeClass final : public plist::DecodableClass {
  public:
    RuntimeClass(std::shared_ptr<const Runtime> runtime, const ClassObject& cls)
        : runtime_(std::move(runtime)), class_(&cls) {}

    std::string name() const override { return class_->name(); }
    std::vector<std::string> superclassNames() const override { return class_->superclassNames(); }
    bool supportsSecureCoding() const override { return class_->supportsSecureCoding(); }

    plist::ObjectPtr make(plist::KeyedUnarchiver& coder) const override {
        const ClassObject::Hooks* hooks = nullptr;
        // The nearest decode hook wins. A subclass without one decodes through its superclass's
        // hook, but the instance is still made of class_, with class_'s size and class pointer.
        for (const ClassObject* c = class_; c && !hooks; c = c->superclass())
            if (c->hooks().decode) hooks = &c->hooks();
        if (!hooks) {
            coder.failWithError(readCorrupt("class " + class_->name() + " does not decode from a coder"));
            return nullptr;
        }
        std::shared_ptr<Instance> instance = createInstance(*class_);
        // A failing hook returns no object; it is the hook's job to have called
        // coder.failWithError.
        if (!hooks->decode(*instance, coder)) return nullptr;
        // Builds the two XPC interface descriptions used for wallpaper extensions: the calls the
        // host makes into an extension, and the calls an extension makes back through its proxy.
        // Each method pairs a selector with argument specs and an optional reply spec. A reply is
        // either a boolean or a declared class, followed by an NSError, or an NSError alone. Each
        // protocol is built on first access into a function-local static, and the same object is
        // returned afterwards.
        return instance;
    }

  private:
    // Keeps the class table (and so class_) alive while the class is in use.
    std::shared_ptr<const Runtime> runtime_;
    const ClassObject* class_;
};

// ---- Descriptions of Foundation objects ----

std::string shortestNumber(double value) {
    // std::to_chars with no format gives the shortest text that reads back as the same double: 0.1
    // gives "0.1", 3.0 gives "3". NaN and the infinities are spelled out before that.
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char buf[64];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
    if (ec != std::errc()) return "0";
    return std::string(buf, end);
}

std::string dateText(double secondsSince2001) {
    // The Unix time of 2001-01-01 00:00:00 UTC, so an input of 0 prints "2001-01-01 00:00:00
    // +0000".
    constexpr double kUnixOffset = 978307200.0;
    // About 3,000 years either way; beyond that the raw number is shown, which keeps the time_t
    // conversion and gmtime_r in range.
    constexpr double kLimit = 1e11;
    if (!std::isfinite(secondsSince2001) || std::fabs(secondsSince2001) > kLimit)
        return shortestNumber(secondsSince2001);
    // floor rounds fractions down even before 2001: -0.5 prints 2000-12-31 23:59:59.
    std::time_t t = static_cast<std::time_t>(std::floor(secondsSince2001 + kUnixOffset));
    std::tm tm{};
    if (!::gmtime_r(&t, &tm)) return shortestNumber(secondsSince2001);
    char buf[64];
    std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S +0000", &tm);
    return std::string(buf, n);
}

std::string dataText(const Bytes& bytes) {
    static const char digits[] = "0123456789abcdef";
    auto hex = [&](std::size_t from, std::size_t to) {
        std::string out;
        for (std::size_t i = from; i < to; ++i) {
            // A space after every 4 bytes: {1,2,3,4,5} gives "01020304 05".
            if (i > from && (i - from) % 4 == 0) out += ' ';
            out += digits[bytes[i] >> 4];
            out += digits[bytes[i] & 0xF];
        }
        return out;
    };
    std::string out = "{length = " + std::to_string(bytes.size()) + ", bytes = 0x";
    // Up to 24 bytes are shown whole. Longer data shows the first 16 and last 8, so a length of
    // 100 prints 16 bytes, " ... ", then bytes 92 to 99.
    if (bytes.size() <= 24)
        out += hex(0, bytes.size());
    else
        out += hex(0, 16) + " ... " + hex(bytes.size() - 8, bytes.size());
    return out + "}";
}

// Describes Foundation objects within a budget of characters and a depth:
// archives may share one object many times, so the text is cut once the
// budget is spent.
class Describer {
  public:
    static constexpr std::size_t kMaxCharacters = 64 * 1024;
    static constexpr std::size_t kMaxDepth = 32;

    // The budget lives in the Describer, so it is spent across the whole tree, nested objects
    // included, and not per call.
    std::string describe(const plist::Object& object, std::size_t depth = 0) {
        std::string out;
        append(out, object, depth);
        return out;
    }

  private:
    void add(std::string& out, std::string_view text) {
        // Text past the budget is cut mid-token; remaining_ reaches 0 and stays there.
        std::size_t room = remaining_ < text.size() ? remaining_ : text.size();
        out.append(text.substr(0, room));
        remaining_ -= room;
    }

    void append(std::string& out, const plist::Object& object, std::size_t depth) {
        // Once the budget is spent nothing more is written, not even closing brackets.
        if (remaining_ == 0) return;
        // Any subtree deeper than 32 levels collapses to "...".
        if (depth > kMaxDepth) return add(out, "...");
        if (const auto* s = dynamic_cast<const plist::StringObject*>(&object)) return add(out, s->value());
        if (const auto* n = dynamic_cast<const plist::NumberObject*>(&object)) {
            const plist::Value& v = n->value();
            // Booleans are checked first, so they print as 1 or 0 and not as integers.
            if (auto b = v.asBool()) return add(out, *b ? "1" : "0");
            if (auto i = v.asInt64()) return add(out, std::to_string(*i));
            // Reached only for unsigned values above the int64 range.
            if (auto u = v.asUInt64()) return add(out, std::to_string(*u));
            // Whatever is left prints as a real; a value with no real form prints as 0.
            return add(out, shortestNumber(v.asReal().value_or(0)));
        }
        if (const auto* d = dynamic_cast<const plist::DataObject*>(&object))
            return add(out, dataText(d->value()));
        if (const auto* d = dynamic_cast<const plist::DateObject*>(&object))
            return add(out, dateText(d->value().seconds));
        if (dynamic_cast<const plist::NullObject*>(&object)) return add(out, "<null>");
        if (const auto* u = dynamic_cast<const plist::UrlObject*>(&object)) {
            add(out, u->relative());
            if (u->base()) {
                add(out, " -- ");
                append(out, *u->base(), depth + 1);
            }
            return;
        }
        if (const auto* e = dynamic_cast<const plist::ErrorObject*>(&object)) {
            const Error& error = e->error();
            return add(out, "Error Domain=" + error.domain + " Code=" + std::to_string(error.code) + " \"" +
                                (error.description.empty() ? "(null)" : error.description) + "\"");
        }
        if (const auto* a = dynamic_cast<const plist::ArrayObject*>(&object)) {
            add(out, "(");
            bool first = true;
            for (const plist::ObjectPtr& element : a->elements()) {
                if (remaining_ == 0) return;
                if (!first) add(out, ", ");
                first = false;
                // A null element leaves an empty slot between separators, e.g. "(1, , 3)".
                if (element) append(out, *element, depth + 1);
            }
            return add(out, ")");
        }
        if (const auto* d = dynamic_cast<const plist::DictionaryObject*>(&object)) {
            add(out, "{");
            for (const auto& [key, value] : d->entries()) {
                if (remaining_ == 0) return;
                add(out, key);
                add(out, " = ");
                if (value) append(out, *value, depth + 1);
                // "; " follows every entry, including the last: {a = 1; }.
                add(out, "; ");
            }
            return add(out, "}");
        }
        if (const auto* instance = dynamic_cast<const Instance*>(&object))
            return add(out, reflect(*instance).description);
        // Any other object type prints as just its class name in angle brackets.
        add(out, "<" + object.className() + ">");
    }

    std::size_t remaining_ = kMaxCharacters;
};

} // namespace

// ---- ClassObject ----

ClassObject::ClassObject(std::string name, const ClassObject* superclass, std::size_t instanceSize,
                         std::vector<Ivar> ivars, Hooks hooks, bool supportsSecureCoding)
    : name_(std::move(name)), superclass_(superclass), instanceSize_(instanceSize), ivars_(std::move(ivars)),
      hooks_(std::move(hooks)), secure_(supportsSecureCoding) {}

// Linear scan of this class's own list. registerClass rejects duplicate names, so the first match
// is the only one.
const Ivar* ClassObject::instanceVariable(std::string_view name) const {
    for (const Ivar& ivar : ivars_)
        if (ivar.name == name) return &ivar;
    return nullptr;
}

// The class itself is excluded. For B under A under NSObject the result is {"A", "NSObject"}.
std::vector<std::string> ClassObject::superclassNames() const {
    std::vector<std::string> names;
    for (const ClassObject* c = superclass_; c; c = c->superclass())
        names.push_back(c->name());
    return names;
}

// Reflexive, and compared by pointer, so a same-named class from another runtime never matches.
bool ClassObject::isSubclassOf(const ClassObject& other) const {
    for (const ClassObject* c = this; c; c = c->superclass())
        if (c == &other) return true;
    return false;
}

// ---- Instance ----

Instance::Instance(const ClassObject& cls, std::size_t extraBytes)
    : class_(&cls),
      storage_(std::max<std::size_t>(cls.instanceSize(), sizeof(const ClassObject*)) + extraBytes) {
    // The vector is zero-filled. The max() keeps room for the class pointer even when a
    // ClassObject built directly declares a smaller size.
    const ClassObject* isa = &cls;
    std::memcpy(storage_.data(), &isa, sizeof isa);
}

// Unlike encode, decode and reflect, every destroy hook in the chain runs, most derived first.
Instance::~Instance() {
    // dealloc: each class up the chain releases what its own slots hold.
    for (const ClassObject* c = class_; c; c = c->superclass())
        if (c->hooks().destroy) c->hooks().destroy(*this);
}

void Instance::encode(plist::Coder& coder) const {
    // Coders that are not keyed archivers get nothing written.
    if (!coder.asKeyedArchiver()) return;
    for (const ClassObject* c = class_; c; c = c->superclass()) {
        // Only the nearest encode hook runs, so a subclass hook must also write its superclass's
        // fields.
        if (c->hooks().encode) {
            c->hooks().encode(*this, *coder.asKeyedArchiver());
            return;
        }
    }
}

std::shared_ptr<Instance> createInstance(const ClassObject& cls, std::size_t extraBytes) {
    // new is used because the constructor is private and only this function is a friend;
    // make_shared cannot reach it.
    return std::shared_ptr<Instance>(new Instance(cls, extraBytes));
}

// ---- Runtime ----

Runtime::Runtime() {
    // NSObject is a root class of pointer size with no hooks and no secure coding. It is never
    // removed, which nsObject() relies on.
    classes_.emplace("NSObject",
                     std::make_unique<ClassObject>("NSObject", nullptr, sizeof(const ClassObject*),
                                                   std::vector<Ivar>{}, ClassObject::Hooks{},
                                                   /*supportsSecureCoding=*/false));
}

Runtime& Runtime::shared() {
    // Never destroyed: instances and resolvers may outlive static
    // destruction order.
    static std::shared_ptr<Runtime>* runtime = new std::shared_ptr<Runtime>(make());
    return **runtime;
}

std::shared_ptr<Runtime> Runtime::make() {
    std::shared_ptr<Runtime> runtime(new Runtime());
    // self_ lets const members hand out shared ownership of this runtime. This works because
    // make() is the only way to build one.
    runtime->self_ = runtime;
    return runtime;
}

Result<const ClassObject*> Runtime::registerClass(std::string name, std::string_view superclass,
                                                  std::size_t instanceSize, std::vector<Ivar> ivars,
                                                  ClassObject::Hooks hooks, bool supportsSecureCoding) {
    if (name.empty()) return unsupported("a class needs a name");
    constexpr std::size_t kIsaSize = sizeof(const ClassObject*);
    // Instance sizes run from the pointer size up to 1 MiB.
    constexpr std::size_t kMaxInstanceSize = std::size_t{1} << 20;
    if (instanceSize < kIsaSize || instanceSize > kMaxInstanceSize)
        return unsupported("class " + name + ": instance size " + std::to_string(instanceSize) +
                           " out of range");
    for (std::size_t i = 0; i < ivars.size(); ++i) {
        const Ivar& ivar = ivars[i];
        if (ivar.name.empty()) return unsupported("class " + name + ": an instance variable has no name");
        // Written as offset > instanceSize - size so no sum can overflow. Size 16: offset 8 size 8
        // passes; offset 12 size 8 fails (12 > 8). Offsets below 8 would overwrite the class
        // pointer.
        if (ivar.offset < kIsaSize || ivar.size > instanceSize || ivar.offset > instanceSize - ivar.size)
            return unsupported("class " + name + ": instance variable " + ivar.name +
                               " lies outside the instance");
        // Duplicates are checked within this class's list only; reusing a superclass's ivar name
        // is allowed.
        for (std::size_t j = 0; j < i; ++j)
            if (ivars[j].name == ivar.name)
                return unsupported("class " + name + ": instance variable " + ivar.name + " declared twice");
    }

    // The name check and the insertion sit under one lock, so two concurrent registrations of the
    // same name cannot both succeed.
    std::lock_guard lock(mutex_);
    if (classes_.find(name) != classes_.end()) return unsupported("class " + name + " is already registered");
    const ClassObject* super = nullptr;
    // An empty superclass makes a new root class.
    if (!superclass.empty()) {
        auto found = classes_.find(superclass);
        if (found == classes_.end())
            return unsupported("class " + name + ": superclass " + std::string(superclass) +
                               " is not registered");
        super = found->second.get();
        if (instanceSize < super->instanceSize())
            return unsupported("class " + name + " is smaller than its superclass " + super->name());
    }
    auto cls = std::make_unique<ClassObject>(name, super, instanceSize, std::move(ivars), std::move(hooks),
                                             supportsSecureCoding);
    // This address stays valid: entries are never erased, and the unique_ptr keeps the object in
    // place even when the map rebalances.
    const ClassObject* registered = cls.get();
    classes_.emplace(std::move(name), std::move(cls));
    return registered;
}

const ClassObject* Runtime::getClass(std::string_view name) const {
    // std::less<> lets a string_view search the map without building a std::string.
    std::lock_guard lock(mutex_);
    auto found = classes_.find(name);
    return found == classes_.end() ? nullptr : found->second.get();
}

const ClassObject& Runtime::nsObject() const {
    const ClassObject* cls = getClass("NSObject");
    return *cls;
}

plist::ClassPtr Runtime::decodableClass(const ClassObject& cls) const {
    // A pointer-identity check: a ClassObject not registered in this runtime, including one from
    // another runtime, yields nullptr.
    if (getClass(cls.name()) != &cls) return nullptr;
    // The wrapper shares ownership of the runtime, so the class table outlives any unarchiver
    // holding it.
    return std::make_shared<RuntimeClass>(self_.lock(), cls);
}

plist::ClassPtr Runtime::lookUp(std::string_view name) const {
    const ClassObject* cls = getClass(name);
    // Each lookup builds a fresh RuntimeClass wrapper.
    return cls ? decodableClass(*cls) : nullptr;
}

std::shared_ptr<const plist::ClassResolver> Runtime::resolver() const {
    return self_.lock();
}

bool isKindOfClass(const plist::Object& object, const ClassObject& cls) {
    if (const auto* instance = dynamic_cast<const Instance*>(&object))
        return instance->objectClass().isSubclassOf(cls);
    return plist::isKindOf(object, cls.name());
}

Reflection reflect(const plist::Object& object) {
    if (const auto* instance = dynamic_cast<const Instance*>(&object)) {
        // As with decoding, only the nearest reflect hook is used.
        for (const ClassObject* c = &instance->objectClass(); c; c = c->superclass())
            if (c->hooks().reflect) return c->hooks().reflect(*instance);
        return Reflection::classInstance(instance->className(), {});
    }
    // A fresh Describer gives each call its own 64 KiB budget.
    return Reflection::classInstance(object.className(), {}).describedAs(Describer().describe(object));
}

} // namespace plat::xpc
