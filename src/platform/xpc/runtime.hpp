#pragma once
// The class runtime: classes by name with their superclass, instance size,
// instance variables, coding hooks and reflection. Instances are zeroed
// storage of the class's instance size whose first 8 bytes hold the class
// pointer, as the runtime lays objects out; NSObject is 8 bytes.
//
// One runtime per process (Runtime::shared()); tests may make their own.
// The runtime is the class resolver of keyed unarchivers: a registered class
// decodes through its decode hook.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/result.hpp"
#include "platform/plist/keyed_archive.hpp"
#include "platform/xpc/reflection.hpp"

namespace plat::xpc {

class Instance;
class Runtime;

struct Ivar {
    std::string name;
    std::size_t offset = 0;
    std::size_t size = 0;
};

// One class. Made once, registered, never changed or freed.
class ClassObject {
  public:
    struct Hooks {
        // encodeWithCoder:; nothing written when absent.
        std::function<void(const Instance&, plist::KeyedArchiver&)> encode;
        // initWithCoder: on a new zeroed instance; false: no object (a hook
        // that finds the fields wrong calls coder.failWithError first).
        std::function<bool(Instance&, plist::KeyedUnarchiver&)> decode;
        // The mirror of an instance; absent: a class node without children.
        std::function<Reflection(const Instance&)> reflect;
        // Runs when an instance is freed (releases what its slots retain).
        std::function<void(Instance&)> destroy;
    };

    ClassObject(std::string name, const ClassObject* superclass, std::size_t instanceSize,
                std::vector<Ivar> ivars, Hooks hooks, bool supportsSecureCoding = true);

    const std::string& name() const { return name_; }
    // nullptr for a root class.
    const ClassObject* superclass() const { return superclass_; }
    std::size_t instanceSize() const { return instanceSize_; }
    const std::vector<Ivar>& ivars() const { return ivars_; }
    // class_getInstanceVariable: this class's own variables only.
    const Ivar* instanceVariable(std::string_view name) const;
    const Hooks& hooks() const { return hooks_; }
    bool supportsSecureCoding() const { return secure_; }
    // Superclass names, nearest first (ends with "NSObject" below NSObject).
    std::vector<std::string> superclassNames() const;
    bool isSubclassOf(const ClassObject& other) const;

  private:
    std::string name_;
    const ClassObject* superclass_;
    std::size_t instanceSize_;
    std::vector<Ivar> ivars_;
    Hooks hooks_;
    bool secure_;
};

// An object of a runtime class.
class Instance : public plist::Object {
  public:
    ~Instance() override;
    const ClassObject& objectClass() const { return *class_; }
    // instanceSize + extra bytes; the first 8 hold the class pointer.
    std::span<std::uint8_t> storage() { return storage_; }
    std::span<const std::uint8_t> storage() const { return storage_; }
    // The value a wrapper class holds (the request or id it carries).
    const std::optional<Reflection>& wrapped() const { return wrapped_; }
    void setWrapped(std::optional<Reflection> value) { wrapped_ = std::move(value); }
    // A property-list tree some classes keep (the settings view models).
    const std::optional<plist::Value>& tree() const { return tree_; }
    void setTree(std::optional<plist::Value> value) { tree_ = std::move(value); }

    std::string className() const override { return class_->name(); }
    std::vector<std::string> superclassNames() const override { return class_->superclassNames(); }
    bool supportsSecureCoding() const override { return class_->supportsSecureCoding(); }
    void encode(plist::Coder& coder) const override;

  private:
    friend std::shared_ptr<Instance> createInstance(const ClassObject& cls, std::size_t extraBytes);
    Instance(const ClassObject& cls, std::size_t extraBytes);
    const ClassObject* class_;
    std::vector<std::uint8_t> storage_;
    std::optional<Reflection> wrapped_;
    std::optional<plist::Value> tree_;
};

// class_createInstance: zeroed storage, class pointer in the first 8 bytes,
// no initialiser run.
std::shared_ptr<Instance> createInstance(const ClassObject& cls, std::size_t extraBytes = 0);

class Runtime final : public plist::ClassResolver {
  public:
    // The process's runtime: NSObject only until classes are registered.
    static Runtime& shared();
    // A runtime holding NSObject.
    static std::shared_ptr<Runtime> make();

    // Registers a class; fails (Cocoa 3328) when the name is taken or the
    // superclass is not registered here.
    Result<const ClassObject*> registerClass(std::string name, std::string_view superclass,
                                             std::size_t instanceSize, std::vector<Ivar> ivars,
                                             ClassObject::Hooks hooks, bool supportsSecureCoding = true);
    // objc_getClass; nullptr when unknown.
    const ClassObject* getClass(std::string_view name) const;
    const ClassObject& nsObject() const;

    // The unarchiver's view of a registered class; nullptr when unknown.
    plist::ClassPtr decodableClass(const ClassObject& cls) const;
    plist::ClassPtr lookUp(std::string_view name) const override;
    // This runtime as a resolver for UnarchiverOptions::classes.
    std::shared_ptr<const plist::ClassResolver> resolver() const;

  private:
    Runtime();
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<ClassObject>, std::less<>> classes_;
    std::weak_ptr<Runtime> self_;
};

// isKindOfClass: for runtime instances by class, for other objects by the
// names they report.
bool isKindOfClass(const plist::Object& object, const ClassObject& cls);

// Mirror(reflecting:) of any object: a runtime instance through its class's
// hook; Foundation objects as class nodes describing their value.
Reflection reflect(const plist::Object& object);

// ---- The wallpaper framework's classes ----

// The 15 class names of the wallpaper framework, in this order:
// WallpaperIDXPC, WallpaperCreationRequestXPC, WallpaperUpdateRequestXPC,
// WallpaperRemoteContextXPC, WallpaperSnapshotXPC, WallpaperContentTypeSetXPC,
// WallpaperChoiceIDXPC, WallpaperChoiceIDsXPC,
// WallpaperExtensionChoiceRequestXPC, WallpaperChoiceRequestAdditionResultXPC,
// WallpaperDebugRequestXPC, WallpaperDebugResponseXPC,
// WallpaperMigrationVersionXPC, WallpaperSettingsViewModelsXPC, AuditTokenXPC.
const std::vector<std::string>& wallpaperFrameworkClassNames();

// Registers one class of the framework by name in runtime (the framework
// library's entry calls it for each of its classes). Fails for an unknown
// name or one already registered.
//
// The classes: WallpaperRemoteContextXPC and WallpaperSnapshotXPC are 16
// bytes below NSObject with one ivar at 8 ("box", 4 bytes: a context id,
// archived as the integer "box"; "rawValue", 8 bytes: an IOSurface::retain
// reference released when the instance is freed, archived as "rawValue" =
// the index of its descriptor in Attachments::current()).
// WallpaperSettingsViewModelsXPC keeps the tree it decoded from
// "WallpaperSettingsViewModels" (Instance::tree()) and archives it under
// the same key; a tree that fails checkSettingsViewModels fails the
// unarchiver (Cocoa 4864) and makes no object. Every other class wraps a
// reflection tree (Instance::wrapped()) archived as its property-list form
// under "value"; its mirror is a class node whose one child "value" is the
// wrapped tree, described "ClassName(<wrapped description>)". All support
// secure coding; archiving an instance without its value fails (4866).
Result<void> registerWallpaperFrameworkClass(Runtime& runtime, std::string_view name);
// All 15 (what the agent, which ships the framework, does at start);
// names already registered in runtime are left as they are.
Result<void> registerWallpaperFrameworkClasses(Runtime& runtime);

// Checks a settings view-model tree against its schema: every record with
// exactly its keys, each of its type (strings, booleans, 64-bit integers,
// arrays, data, URLs as {"relative": non-empty text}, one-case enumerations
// as {"case": {}}, the thumbnail as {"image": {"url": URL}}). Empty when it
// fits; otherwise what is wrong and where ("WallpaperSettingsViewModels.desktop...").
std::string checkSettingsViewModels(const plist::Value& tree);

// A new instance of a wrapper class of the framework holding value (ids,
// requests, content types, ...). Fails when the class is not registered
// in runtime or is not a wrapper class.
Result<std::shared_ptr<Instance>> makeWrapped(const Runtime& runtime, std::string_view className,
                                              Reflection value);

// The private framework, loaded from the machine root: dlopen of the
// resolved path (lazy binding), then its entry registers its classes in
// Runtime::shared(). The handle stays open for the life of the process.
// Fails with the loader's message (dlerror's text as the description) when
// the file is missing or no library (Cocoa 3587), when the entry is missing
// (3588) or when it fails (3587). Every call opens the file again, so a
// missing file fails even after an earlier load; the entry of one library
// runs once, and classes already registered are kept, so loading twice
// registers once.
inline constexpr std::string_view kWallpaperFrameworkPath =
    "/System/Library/PrivateFrameworks/WallpaperExtensionKit.framework/WallpaperExtensionKit";
Result<void> loadFramework(std::string_view macPath);

} // namespace plat::xpc
