#include "extension/host/live_wallpaper_handler.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>
#include <variant>

#include "extension/host/extension_logger.hpp"
#include "extension/host/settings_choice.hpp"
#include "extension/host/wallpaper_scene.hpp"
#include "platform/core/encoding.hpp"
#include "platform/graphics/bitmap_context.hpp"

namespace cantovela::host {

namespace xpc = plat::xpc;
using plat::plist::ErrorObject;
using plat::plist::ObjectPtr;
using xpc::Reflection;

// ---- Errors ----

plat::Error liveWallpaperError(LiveWallpaperError code) {
    const char* description = "";
    switch (code) {
    case LiveWallpaperError::contextCreationFailed:
        description = "CAContext creation failed";
        break;
    case LiveWallpaperError::remoteContextReplyFailed:
        description = "WallpaperRemoteContextXPC creation failed";
        break;
    case LiveWallpaperError::snapshotFailed:
        description = "Snapshot creation failed";
        break;
    }
    return plat::Error(std::string(LIVE_WALLPAPER_ERROR_DOMAIN), static_cast<std::int64_t>(code),
                       description);
}

plat::Error userCancelledError() {
    return plat::Error(std::string(plat::kCocoaErrorDomain), USER_CANCELLED_ERROR);
}

namespace {

ObjectPtr errorObject(plat::Error error) {
    return std::make_shared<ErrorObject>(std::move(error));
}

// ---- UUID search ----

bool isHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

constexpr std::size_t UUID_TEXT_LENGTH = 36;

// Whether text at position holds [0-9A-Fa-f]{8}-{4}-{4}-{4}-{12}.
bool uuidAt(std::string_view text, std::size_t position) {
    for (std::size_t i = 0; i < UUID_TEXT_LENGTH; ++i) {
        const char c = text[position + i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!isHex(c)) {
            return false;
        }
    }
    return true;
}

// The leftmost UUID of text, upper case. The pattern has a fixed length, so
// the leftmost position that matches is the regular expression's first match.
std::optional<std::string> firstUuid(std::string_view text) {
    if (text.size() < UUID_TEXT_LENGTH) return std::nullopt;
    for (std::size_t position = 0; position + UUID_TEXT_LENGTH <= text.size(); ++position) {
        if (!uuidAt(text, position)) continue;
        std::string found(text.substr(position, UUID_TEXT_LENGTH));
        for (char& c : found)
            if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
        return found;
    }
    return std::nullopt;
}

bool positiveFinite(double value) {
    return std::isfinite(value) && value > 0;
}

// A size as the system prints one: "(2560.0, 1440.0)".
std::string describeNumber(double value) {
    std::array<char, 64> buffer{};
    auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
    if (ec != std::errc()) return "nan";
    std::string text(buffer.data(), end);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return text;
}

std::string describeSize(plat::Size size) {
    return "(" + describeNumber(size.width) + ", " + describeNumber(size.height) + ")";
}

const plat::plist::Object* objectArgument(const std::vector<xpc::Argument>& arguments, std::size_t index) {
    if (index >= arguments.size()) return nullptr;
    const auto* object = std::get_if<ObjectPtr>(&arguments[index]);
    return object ? object->get() : nullptr;
}

} // namespace

// ---- Reading by reflection ----

const Reflection* reflectedChild(std::string_view name, const Reflection& value, std::size_t depth) {
    if (depth > MAX_REFLECTED_CHILD_DEPTH) return nullptr;
    for (const Reflection& child : value.children) {
        if (child.label && *child.label == name) return &child;
        if (const Reflection* found = reflectedChild(name, child, depth + 1)) return found;
    }
    return nullptr;
}

std::string reflectedCaseName(const Reflection& value) {
    if (value.isEnumeration() && !value.children.empty() && value.children.front().label)
        return *value.children.front().label;
    return value.description;
}

CreationParameters creationParameters(const plat::plist::Object* request) {
    if (!request) return {};
    return creationParameters(xpc::reflect(*request));
}

CreationParameters creationParameters(const Reflection& mirror) {
    CreationParameters parameters;
    if (mirror.children.empty()) return parameters;
    const Reflection& value = mirror.children.front();
    const Reflection* destination = nullptr;
    for (const Reflection& child : value.children) {
        if (child.label && *child.label == "destination") {
            destination = &child;
            break;
        }
    }
    if (!destination) return parameters;
    for (const Reflection& child : destination->children) {
        if (!child.label || !child.scalar) continue;
        const xpc::Scalar& scalar = *child.scalar;
        if (*child.label == "size") {
            const auto* size = std::get_if<xpc::SizeValue>(&scalar);
            if (size && positiveFinite(size->width) && positiveFinite(size->height))
                parameters.size = plat::Size(size->width, size->height);
        } else if (*child.label == "scaleFactor") {
            const auto* scale = std::get_if<double>(&scalar);
            if (scale && positiveFinite(*scale)) parameters.scale = *scale;
        } else if (*child.label == "directDisplayID") {
            if (const auto* display = std::get_if<std::uint32_t>(&scalar)) parameters.display = *display;
        }
    }
    return parameters;
}

RequestState requestState(const plat::plist::Object* request) {
    if (!request) return {};
    return requestState(xpc::reflect(*request));
}

RequestState requestState(const Reflection& mirror) {
    RequestState state;
    if (const Reflection* mode = reflectedChild("presentationMode", mirror, 0))
        state.mode = presentationModeFromRawValue(reflectedCaseName(*mode));
    if (const Reflection* activity = reflectedChild("activityState", mirror, 0)) {
        const std::string name = reflectedCaseName(*activity);
        if (name == "active")
            state.active = true;
        else if (name == "suspended")
            state.active = false;
    }
    return state;
}

std::string wallpaperKey(const plat::plist::Object* id) {
    if (!id) return plat::Uuid::random().string();
    return wallpaperKey(xpc::reflect(*id));
}

std::string wallpaperKey(const Reflection& mirror) {
    const std::string& first =
        mirror.children.empty() ? mirror.description : mirror.children.front().description;
    if (auto found = firstUuid(first)) return *found;
    if (auto found = firstUuid(mirror.description)) return *found;
    return first;
}

std::string surfaceKey(std::string_view wallpaperKey, std::optional<std::uint32_t> display) {
    return surfacePrefix(wallpaperKey) + std::to_string(display.value_or(0));
}

std::string surfacePrefix(std::string_view wallpaperKey) {
    std::string prefix(wallpaperKey);
    prefix += '@';
    return prefix;
}

// ---- Reply objects ----

std::optional<std::size_t> ivarSlot(const xpc::ClassObject& cls, std::string_view name, std::size_t width) {
    constexpr std::size_t slot = 8;
    const xpc::Ivar* ivar = cls.instanceVariable(name);
    if (!ivar) return std::nullopt;
    const xpc::ClassObject* superclass = cls.superclass();
    if (!superclass || superclass->instanceSize() != 8) return std::nullopt;
    if (cls.instanceSize() != 16 || ivar->offset != slot) return std::nullopt;
    if (width > cls.instanceSize() - slot) return std::nullopt;
    return slot;
}

namespace {

// A new instance of the named class with bytes written at its slot.
std::shared_ptr<xpc::Instance> makeFilled(const xpc::Runtime& runtime, std::string_view className,
                                          std::string_view ivar, const void* bytes, std::size_t width) {
    const xpc::ClassObject* cls = runtime.getClass(className);
    if (!cls) return nullptr;
    const auto slot = ivarSlot(*cls, ivar, width);
    if (!slot) return nullptr;
    auto instance = xpc::createInstance(*cls);
    if (!instance || instance->storage().size() < *slot + width) return nullptr;
    std::memcpy(instance->storage().data() + *slot, bytes, width);
    return instance;
}

} // namespace

std::shared_ptr<xpc::Instance> makeRemoteContextXPC(const xpc::Runtime& runtime, std::uint32_t contextID) {
    std::array<std::uint8_t, 4> box{};
    for (std::size_t i = 0; i < box.size(); ++i)
        box[i] = static_cast<std::uint8_t>(contextID >> (8 * i));
    return makeFilled(runtime, "WallpaperRemoteContextXPC", "box", box.data(), box.size());
}

std::shared_ptr<xpc::Instance> makeSnapshotXPC(const xpc::Runtime& runtime,
                                               const std::shared_ptr<plat::IOSurface>& surface) {
    static_assert(sizeof(void*) == 8);
    if (!surface) return nullptr;
    const xpc::ClassObject* cls = runtime.getClass("WallpaperSnapshotXPC");
    if (!cls || !ivarSlot(*cls, "rawValue", sizeof(void*))) return nullptr;
    // The object's reference, released by the class when the object goes.
    void* reference = plat::IOSurface::retain(surface);
    auto instance = makeFilled(runtime, "WallpaperSnapshotXPC", "rawValue", &reference, sizeof reference);
    if (!instance) plat::IOSurface::release(reference);
    return instance;
}

std::shared_ptr<xpc::Instance> renderSnapshot(const xpc::Runtime& runtime, const SnapshotDraw& draw) {
    auto created =
        plat::IOSurface::create(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT, 4, plat::IOSurface::kPixelFormatBGRA);
    if (!created) return nullptr;
    std::shared_ptr<plat::IOSurface> surface = std::move(*created);
    surface->lock();
    auto bitmap = plat::BitmapContext::wrap(surface->baseAddress(), SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT,
                                            surface->bytesPerRow());
    if (!bitmap) {
        surface->unlock();
        return nullptr;
    }
    // The scene draws in points with y up, as into a Core Graphics bitmap.
    bitmap->useLowerLeftOrigin(1);
    bitmap->fill(BASE_COLOR);
    if (draw) draw(bitmap->context(), plat::Size(SNAPSHOT_WIDTH, SNAPSHOT_HEIGHT));
    auto wrapper = makeSnapshotXPC(runtime, surface);
    // Releasing the context finishes its drawing into the surface's memory.
    bitmap.reset();
    surface->unlock();
    return wrapper;
}

void stopSurfaces(const std::vector<std::shared_ptr<WallpaperSurface>>& surfaces,
                  const std::function<void(const std::shared_ptr<WallpaperSurface>&)>& stop) {
    for (const auto& surface : surfaces)
        if (surface) stop(surface);
}

// ---- The handler ----

LiveWallpaperHandler::LiveWallpaperHandler() : LiveWallpaperHandler(Options{}) {}

LiveWallpaperHandler::LiveWallpaperHandler(Options options)
    : options_(std::move(options)), registry_(options_.registry ? options_.registry : &surfaceRegistry()) {
    if (!options_.environment)
        options_.environment = std::shared_ptr<const SurfaceEnvironment>(&SurfaceEnvironment::standard(),
                                                                         [](const SurfaceEnvironment*) {});
    std::lock_guard lock(registry_->lock());
    connection_ = std::make_shared<SurfaceRegistry::Connection>(registry_->nextGeneration());
}

void LiveWallpaperHandler::setAgentProxy(std::shared_ptr<xpc::RemoteProxy> proxy) {
    std::lock_guard lock(proxyMutex_);
    agentProxy_ = std::move(proxy);
}

std::shared_ptr<xpc::RemoteProxy> LiveWallpaperHandler::agentProxy() const {
    std::lock_guard lock(proxyMutex_);
    return agentProxy_;
}

xpc::Runtime& LiveWallpaperHandler::runtime() const {
    return options_.runtime ? *options_.runtime : xpc::Runtime::shared();
}

namespace {

// The methods that only reply: selector, and the Boolean of the reply when
// it has one. Every object of these replies is nil.
struct FixedReply {
    std::string_view selector;
    bool boolean = false;
};

constexpr std::array<FixedReply, 16> FIXED_REPLIES{{
    {"addChoiceRequestWithChoiceRequest:onBehalfOfProcess:reply:"},
    {"removeChoiceRequestWithChoiceRequest:reply:"},
    {"selectedChoicesDidChangeFor:reply:"},
    {"invokeContextMenuActionWithMenuItemID:groupItemID:reply:"},
    {"isChoiceDownloadedWith:reply:", true},
    {"downloadWithChoiceID:reply:"},
    {"pauseDownloadFor:reply:"},
    {"cancelDownloadFor:reply:"},
    {"resumeDownloadFor:reply:"},
    {"removeDownloadFor:reply:"},
    {"migrateSelectedChoiceFor:reply:"},
    {"migrateFrom:to:reply:"},
    {"skipShuffledContentWithId:reply:"},
    {"canSkipShuffledContentWithId:reply:", false},
    {"handleDebugRequestFor:reply:"},
    {"handleNotificationWithNamed:reply:"},
}};

// The reply of a fixed method, shaped by its reply signature.
std::vector<xpc::Argument> fixedReplyValues(const std::vector<xpc::ArgumentSpec>& signature, bool boolean) {
    std::vector<xpc::Argument> values;
    values.reserve(signature.size());
    for (const auto& argument : signature) {
        if (argument.kind == xpc::ArgumentSpec::Kind::boolean)
            values.emplace_back(boolean);
        else
            values.emplace_back(ObjectPtr{});
    }
    return values;
}

} // namespace

void LiveWallpaperHandler::invoke(const xpc::MethodSignature& method, std::vector<xpc::Argument> arguments,
                                  std::optional<xpc::ReplyBlock> reply) {
    // Every method of the protocol has a reply block; one without is not
    // ours to answer.
    if (!reply) return;
    const std::string& selector = method.selector;
    if (selector == "acquireWithId:request:reply:")
        return acquire(objectArgument(arguments, 0), objectArgument(arguments, 1), std::move(*reply));
    if (selector == "updateWithId:request:reply:")
        return update(objectArgument(arguments, 0), objectArgument(arguments, 1), std::move(*reply));
    if (selector == "invalidateWithId:reply:")
        return invalidate(objectArgument(arguments, 0), std::move(*reply));
    if (selector == "snapshotWithId:reply:") return snapshot(objectArgument(arguments, 0), std::move(*reply));
    if (selector == "provideSettingsViewModelsWithContentTypes:reply:")
        return provideSettingsViewModels(std::move(*reply));
    for (const FixedReply& fixed : FIXED_REPLIES) {
        if (fixed.selector != selector) continue;
        auto values = fixedReplyValues(reply->signature(), fixed.boolean);
        (*reply)(std::move(values));
        return;
    }
    // Not a method of the protocol: the dropped block answers with an error.
}

void LiveWallpaperHandler::acquire(const plat::plist::Object* id, const plat::plist::Object* request,
                                   xpc::ReplyBlock reply) {
    const CreationParameters parameters = creationParameters(request);
    const std::string key = surfaceKey(wallpaperKey(id), parameters.display);

    std::shared_ptr<SurfaceRegistry::Acquisition> acquisition;
    {
        std::lock_guard lock(registry_->lock());
        acquisition = registry_->begin(key, connection_);
    }
    if (!acquisition) {
        reply({ObjectPtr{}, errorObject(userCancelledError())});
        return;
    }
    // The acquisition ends on every path before the agent hears the outcome.
    auto finish = [&] {
        std::lock_guard lock(registry_->lock());
        registry_->finish(acquisition);
    };

    plat::RemoteContext::Options contextOptions;
    contextOptions.contentsScale = parameters.scale;
    contextOptions.displayId = parameters.display;
    std::shared_ptr<plat::RemoteContext> context = options_.makeContext
                                                       ? options_.makeContext(contextOptions)
                                                       : plat::RemoteContext::create(contextOptions);
    if (!context || context->contextId() == 0) {
        finish();
        reply({ObjectPtr{}, errorObject(liveWallpaperError(LiveWallpaperError::contextCreationFailed))});
        return;
    }
    auto replyObject = makeRemoteContextXPC(runtime(), context->contextId());
    if (!replyObject) {
        finish();
        reply({ObjectPtr{}, errorObject(liveWallpaperError(LiveWallpaperError::remoteContextReplyFailed))});
        return;
    }

    const RequestState state = requestState(request);
    std::shared_ptr<WallpaperSurface> surface =
        WallpaperSurface::create(key, context, parameters.display, state.mode, state.active, parameters.size,
                                 parameters.scale, *options_.environment);

    bool committed = false;
    std::shared_ptr<WallpaperSurface> toStop;
    {
        std::lock_guard lock(registry_->lock());
        auto outcome = registry_->commit(acquisition, surface);
        committed = outcome.committed;
        toStop = std::move(outcome.toStop);
    }
    if (toStop) registry_->stop(toStop);
    finish();

    if (!committed) {
        reply({ObjectPtr{}, errorObject(userCancelledError())});
        return;
    }
    extensionLogger().log("Acquire key=%{public}s size=%{public}s display=%u mode=%{public}s active=%{bool}d",
                          key, describeSize(parameters.size), parameters.display.value_or(0),
                          rawValue(state.mode.value_or(WallpaperPresentationMode::unknown)),
                          state.active.value_or(true));
    reply({ObjectPtr(std::move(replyObject)), ObjectPtr{}});
}

void LiveWallpaperHandler::update(const plat::plist::Object* id, const plat::plist::Object* request,
                                  xpc::ReplyBlock reply) {
    const std::string prefix = surfacePrefix(wallpaperKey(id));
    std::vector<std::shared_ptr<WallpaperSurface>> surfaces;
    {
        std::lock_guard lock(registry_->lock());
        surfaces = registry_->surfaces(connection_, prefix);
    }
    const RequestState state = requestState(request);
    for (const auto& surface : surfaces) {
        if (!surface) continue;
        surface->queue()->sync([&] { surface->applyPresentation(state.mode, state.active); });
    }
    reply({ObjectPtr{}});
}

void LiveWallpaperHandler::invalidate(const plat::plist::Object* id, xpc::ReplyBlock reply) {
    const std::string prefix = surfacePrefix(wallpaperKey(id));
    std::vector<std::shared_ptr<WallpaperSurface>> removed;
    {
        std::lock_guard lock(registry_->lock());
        removed = registry_->close(connection_, prefix);
    }
    stopSurfaces(removed,
                 [this](const std::shared_ptr<WallpaperSurface>& surface) { registry_->stop(surface); });
    reply({ObjectPtr{}});
}

void LiveWallpaperHandler::snapshot(const plat::plist::Object* id, xpc::ReplyBlock reply) {
    const std::string prefix = surfacePrefix(wallpaperKey(id));
    std::shared_ptr<WallpaperSurface> surface;
    {
        std::lock_guard lock(registry_->lock());
        auto surfaces = registry_->surfaces(connection_, prefix);
        if (!surfaces.empty()) surface = surfaces.front();
    }
    SnapshotDraw draw;
    if (surface)
        draw = [surface](cairo_t* context, plat::Size size) { surface->drawSnapshot(context, size); };
    auto image = renderSnapshot(runtime(), draw);
    if (!image) {
        reply({ObjectPtr{}, errorObject(liveWallpaperError(LiveWallpaperError::snapshotFailed))});
        return;
    }
    reply({ObjectPtr(std::move(image)), ObjectPtr{}});
}

void LiveWallpaperHandler::provideSettingsViewModels(xpc::ReplyBlock reply) {
    std::shared_ptr<const plat::Bundle> bundle = options_.bundle ? options_.bundle() : plat::Bundle::main();
    ObjectPtr models;
    if (bundle) {
        WallpaperSettingsChoice::Environment environment;
        environment.runtime = options_.runtime.get();
        models = WallpaperSettingsChoice::makeSettingsViewModels(*bundle, environment);
    }
    reply({std::move(models), ObjectPtr{}});
}

} // namespace cantovela::host
