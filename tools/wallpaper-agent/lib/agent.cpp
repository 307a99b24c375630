/*
 * Launches a wallpaper extension process, talks to it over a connection, and saves what it draws.
 * `launch` registers the framework classes, checks the extension, reads the optional script,
 * starts the process and opens the first connection. After that, `run` either plays the script's
 * steps or acquires every active display and polls for a while; then it writes settings and
 * snapshot output and calls `finish`, which invalidates, closes and reaps the process. Each
 * acquire puts one `Surface` in `surfaces_` and one `MappedSurface` at the same index in
 * `mapped_`; polling copies new front buffers into numbered PNGs and overlay windows. Every file
 * the agent writes is written under the `file_writes` mutex, which the stop-signal thread takes
 * before the process ends.
 */
#include "platform/json/json.hpp"
#include "wallpaper-agent/lib/agent.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <signal.h>
#include <sys/wait.h>
#include <thread>

#include "platform/graphics/image.hpp"
#include "platform/graphics/io_surface.hpp"
#include "platform/graphics/png.hpp"
#include "platform/machine/bundle.hpp"
#include "platform/machine/machine.hpp"
#include "platform/ui/x11.hpp"
#include "platform/xpc/reflection.hpp"
#include "platform/xpc/runtime.hpp"
#include "platform/xpc/wallpaper_protocols.hpp"

namespace cantovela::wallpaper_agent {

namespace xpc = plat::xpc;
using xpc::Argument;
using xpc::Reflection;

namespace {

// Selectors sent as they stand to the extension's remote interface; `kReplyClasses` keys its
// entries on the same strings, so the two must stay equal.
constexpr std::string_view kAcquire = "acquireWithId:request:reply:";
constexpr std::string_view kUpdate = "updateWithId:request:reply:";
constexpr std::string_view kInvalidate = "invalidateWithId:reply:";
constexpr std::string_view kSnapshot = "snapshotWithId:reply:";
constexpr std::string_view kSettings = "provideSettingsViewModelsWithContentTypes:reply:";

// Applies twice in `finish`: once after the bootstrap is closed and again after SIGKILL, so the
// process is awaited for at most 20 s in all.
constexpr std::chrono::milliseconds kExitTimeout{10000};

// The reply class of each method that replies with a framework object.
struct ReplyClass {
    std::string_view selector;
    std::string_view className;
};
// For each listed method, `open_connection` allows only this class for argument 0 of the reply;
// the update and invalidate methods are not listed.
constexpr ReplyClass kReplyClasses[] = {
    {kAcquire, "WallpaperRemoteContextXPC"},
    {kSnapshot, "WallpaperSnapshotXPC"},
    {kSettings, "WallpaperSettingsViewModelsXPC"},
};

plat::Error request_error(std::string description) {
    return agent_error(ErrorCode::request, std::move(description));
}

// The agent's exported object: every method of the proxy protocol replies
// nil (false for Booleans).
class NilReplier final : public xpc::ExportedObject {
  public:
    // Sends one value per slot of the reply signature, false for Boolean slots and a null object
    // for all others; a call that takes no reply block gets nothing back.
    void invoke(const xpc::MethodSignature&, std::vector<Argument>,
                std::optional<xpc::ReplyBlock> reply) override {
        if (!reply) return;
        std::vector<Argument> values;
        for (const auto& slot : reply->signature())
            values.push_back(slot.kind == xpc::ArgumentSpec::Kind::boolean
                                 ? Argument(false)
                                 : Argument(plat::plist::ObjectPtr{}));
        (*reply)(std::move(values));
    }
};

// An enumeration case of the given type, labelled so that it fills that field of the structure it
// is placed in.
Reflection case_of(std::string type, std::string name, std::string label) {
    return Reflection::enumeration(std::move(type), std::move(name)).labelled(std::move(label));
}

Reflection presentation_mode(std::string_view mode) {
    return case_of("WallpaperPresentationMode", std::string(mode), "presentationMode");
}

Reflection activity_state(bool active) {
    return case_of("WallpaperActivityState", active ? "active" : "suspended", "activityState");
}

// Wraps the value in the shared runtime; on failure the class name is added and the runtime's
// error is kept as the underlying one.
plat::Result<std::shared_ptr<xpc::Instance>> wrapped(std::string_view class_name, Reflection value) {
    auto made = xpc::makeWrapped(xpc::Runtime::shared(), class_name, std::move(value));
    if (!made) return request_error("cannot make a " + std::string(class_name)).withUnderlying(made.error());
    return made;
}

// Every request carries the same `wallpaper_` identifier, so all displays and connections share
// one wallpaper ID.
plat::Result<std::shared_ptr<xpc::Instance>> wallpaper_id(const plat::Uuid& uuid) {
    return wrapped(
        "WallpaperIDXPC",
        Reflection::structure("WallpaperID", {Reflection::scalarValue(uuid).labelled("identifier")}));
}

// The size is the display frame in points, with the scale beside it. `display.id` is dereferenced,
// so callers pass only displays that have an id, as `acquire` does.
plat::Result<std::shared_ptr<xpc::Instance>> creation_request(const plat::machine::Display& display,
                                                              std::string_view mode, bool active) {
    auto destination = Reflection::structure(
        "WallpaperDestination",
        {Reflection::scalarValue(xpc::SizeValue{display.frame.width, display.frame.height}).labelled("size"),
         Reflection::scalarValue(display.scale).labelled("scaleFactor"),
         Reflection::scalarValue(*display.id).labelled("directDisplayID")});
    return wrapped(
        "WallpaperCreationRequestXPC",
        Reflection::structure("WallpaperCreationRequest", {std::move(destination).labelled("destination"),
                                                           presentation_mode(mode), activity_state(active)}));
}

plat::Result<std::shared_ptr<xpc::Instance>> update_request(std::string_view mode, bool active) {
    return wrapped(
        "WallpaperUpdateRequestXPC",
        Reflection::structure("WallpaperUpdateRequest", {presentation_mode(mode), activity_state(active)}));
}

// A reply object of the framework class class_name (a subclass counts).
plat::Result<std::shared_ptr<xpc::Instance>> reply_instance(const std::vector<Argument>& values,
                                                            std::string_view class_name) {
    // Only the first reply value is examined; an empty reply or a null object counts as missing.
    const auto* object = values.empty() ? nullptr : std::get_if<plat::plist::ObjectPtr>(&values[0]);
    if (!object || !*object) return request_error("the reply holds no " + std::string(class_name));
    auto instance = std::dynamic_pointer_cast<xpc::Instance>(*object);
    const xpc::ClassObject* cls = xpc::Runtime::shared().getClass(class_name);
    // `isKindOfClass` lets a subclass of `class_name` pass; an unregistered class name fails the
    // same way a wrong class does.
    if (!instance || !cls || !xpc::isKindOfClass(*instance, *cls))
        return request_error("the reply holds a " + (*object)->className() + ", not a " +
                             std::string(class_name));
    return instance;
}

// The bytes of an instance variable, found in the instance's class or its
// superclasses; nothing when it is missing or does not fit the storage.
std::optional<std::span<const std::uint8_t>> ivar_bytes(const xpc::Instance& instance, std::string_view name,
                                                        std::size_t width) {
    // The first class in the chain that declares the ivar decides the result; when its size or
    // offset fails the checks, no superclass is tried.
    for (const xpc::ClassObject* c = &instance.objectClass(); c; c = c->superclass()) {
        const xpc::Ivar* ivar = c->instanceVariable(name);
        if (!ivar) continue;
        const auto storage = instance.storage();
        // Testing offset > size first keeps `storage.size() - offset` from wrapping. Example:
        // storage 16 bytes, offset 12, width 4 gives 4 ≥ 4, accepted; offset 14 gives 2 < 4,
        // refused. Offsets below 8 are refused.
        if (ivar->size < width || ivar->offset < 8 || ivar->offset > storage.size() ||
            storage.size() - ivar->offset < width)
            return std::nullopt;
        return storage.subspan(ivar->offset, width);
    }
    return std::nullopt;
}

// The error among a reply's values, if any.
const plat::plist::ErrorObject* reply_error(const std::vector<Argument>& values) {
    // Only the first error object among the values is reported; non-object values are skipped.
    for (const auto& value : values)
        if (const auto* object = std::get_if<plat::plist::ObjectPtr>(&value); object && *object)
            if (const auto* error = dynamic_cast<const plat::plist::ErrorObject*>(object->get()))
                return error;
    return nullptr;
}

// Held while a file of the agent's is written under its temporary name; the
// stop signals' thread takes it for good before the process ends.
std::mutex& file_writes() {
    // A function-local static, so it is built on first use and shared by every writer and by the
    // stop-signal thread.
    static std::mutex mutex;
    return mutex;
}

plat::Result<void> write_text(const std::filesystem::path& path, const std::string& text) {
    const std::lock_guard writing(file_writes());
    // The temporary is a hidden file in the same folder, so the rename below replaces the target
    // in one step and a reader sees the old file or the new one, never part of one.
    const auto temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
    {
        // The inner scope closes the stream before the rename.
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << text;
        out.flush();
        // Checked after the flush, so both write and flush failures are caught; the temporary is
        // then removed.
        if (!out) {
            std::error_code ignored;
            std::filesystem::remove(temporary, ignored);
            return agent_error(ErrorCode::output, "cannot write " + path.string());
        }
    }
    std::error_code ec;
    std::filesystem::rename(temporary, path, ec);
    // A failed rename also removes the temporary, so no ".tmp" file is left behind.
    if (ec) {
        std::filesystem::remove(temporary, ec);
        return agent_error(ErrorCode::output, "cannot write " + path.string());
    }
    return plat::success();
}

// The row stride is `width * 4`. The lock covers only `writePng`, which writes to `path` directly,
// so a stop signal cannot end the process in the middle of a PNG.
plat::Result<void> write_rgba_png(std::uint32_t width, std::uint32_t height, std::vector<std::uint8_t> pixels,
                                  const std::filesystem::path& path) {
    auto image = plat::Image::make(width, height, plat::PixelFormat::rgba8Premultiplied, std::move(pixels),
                                   std::size_t{width} * 4);
    if (!image)
        return agent_error(ErrorCode::output, "cannot make the picture " + path.string())
            .withUnderlying(image.error());
    const std::lock_guard writing(file_writes());
    auto written = plat::writePng(**image, path);
    if (!written)
        return agent_error(ErrorCode::output, "cannot write " + path.string())
            .withUnderlying(written.error());
    return plat::success();
}

} // namespace

// ---- Free functions ----

void end_on_stop_signals_between_writes() {
    // Blocks the stop signals in the calling thread. Threads started afterwards inherit this mask,
    // so call this before any other thread starts; then the `sigwait` thread is the only one that
    // receives them.
    sigset_t stops;
    ::sigemptyset(&stops);
    ::sigaddset(&stops, SIGTERM);
    ::sigaddset(&stops, SIGINT);
    ::pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    // Detached: it lives until a stop signal arrives and never returns normally.
    std::thread([stops] {
        int sig = 0;
        // `sigwait` is retried until it succeeds and reports which signal came.
        while (::sigwait(&stops, &sig) != 0) {
        }
        // No file is half written from here on, and none starts.
        file_writes().lock();
        // The lock is never released, so any later writer blocks. The default action is restored
        // and the signal raised again so the process ends by that signal; `_Exit(128 + sig)`, e.g.
        // 143 for SIGTERM, covers the case where `raise` returns.
        std::signal(sig, SIG_DFL);
        ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
        ::raise(sig);
        std::_Exit(128 + sig);
    }).detach();
}

// Accepts the bundle only if its Info.plist has an extension dictionary whose
// `NSExtensionPointIdentifier` is the wallpaper extension point, and its executable path is a
// regular file.
plat::Result<std::filesystem::path> wallpaper_extension_executable(const std::filesystem::path& appex) {
    const plat::Bundle bundle(appex);
    auto info = bundle.readInfoDictionary();
    if (!info)
        return agent_error(ErrorCode::bundle, "cannot read the Info.plist of " + appex.string())
            .withUnderlying(info.error());
    const plat::plist::Value* extension = info->find(plat::Bundle::kExtensionKey);
    const plat::plist::Value* point = extension ? extension->find("NSExtensionPointIdentifier") : nullptr;
    if (!point || !point->asString() || *point->asString() != kWallpaperExtensionPoint)
        return agent_error(ErrorCode::bundle, appex.string() + " is not an extension of " +
                                                  std::string(kWallpaperExtensionPoint));
    auto executable = bundle.executablePath();
    std::error_code ec;
    if (!executable || !std::filesystem::is_regular_file(*executable, ec))
        return agent_error(ErrorCode::bundle, appex.string() + " names no executable");
    return *executable;
}

// The static mutex serialises concurrent callers. Classes the runtime already knows are skipped,
// so repeated launches register nothing twice. It stops at the first failure and leaves earlier
// registrations in place.
plat::Result<void> register_framework_classes() {
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    auto& runtime = xpc::Runtime::shared();
    for (const auto& name : xpc::wallpaperFrameworkClassNames()) {
        if (runtime.getClass(name)) continue;
        auto registered = xpc::registerWallpaperFrameworkClass(runtime, name);
        if (!registered)
            return agent_error(ErrorCode::launch, "cannot register " + name)
                .withUnderlying(registered.error());
    }
    return plat::success();
}

// Recursive lambda (it passes itself as `self`) mapping plist values to JSON. Data becomes base64
// text, dates become seconds, UIDs become their number, non-finite reals become null. The result
// is indented by 2.
std::string plist_to_json(const plat::plist::Value& value) {
    const auto convert = [](const auto& self, const plat::plist::Value& v) -> plat::json::Value {
        using Type = plat::plist::Value::Type;
        switch (v.type()) {
        case Type::boolean:
            return *v.asBool();
        case Type::integer:
            // Unsigned integers stay unsigned, so values above the int64 range keep their value.
            if (v.isUnsignedInteger()) return *v.asUInt64();
            return *v.asInt64();
        case Type::real:
            return std::isfinite(*v.asReal()) ? plat::json::Value(*v.asReal()) : plat::json::Value();
        case Type::string:
            return *v.asString();
        case Type::data:
            return plat::base64Encode(*v.asData());
        case Type::date:
            return v.asDate()->seconds;
        case Type::uid:
            return v.asUid()->value;
        case Type::array: {
            auto out = plat::json::Value::array();
            for (const auto& element : *v.asArray())
                out.push_back(self(self, element));
            return out;
        }
        case Type::dictionary: {
            auto out = plat::json::Value::object();
            for (const auto& [key, element] : *v.asDictionary())
                out[key] = self(self, element);
            return out;
        }
        }
        return {};
    };
    return convert(convert, value).dump(2);
}

// ---- Agent ----

struct Agent::ConnectionRecord {
    // What the connection's handlers report; shared with them so that the
    // connection holds no reference back to its record.
    struct Link {
        // `ended` is set by either handler; `interrupted` only by the interruption handler. These
        // are atomics because the handlers run on the connection's queue, not the agent's thread.
        std::atomic<bool> ended{false};
        std::atomic<bool> interrupted{false};
    };
    std::shared_ptr<xpc::Connection> connection;
    // Held through a `shared_ptr` so the handlers capture only the link, and the connection owns
    // no reference to its record.
    std::shared_ptr<Link> link = std::make_shared<Link>();
    // The record's position in `connections_`; surfaces name their connection by this number.
    std::size_t index = 0;
    // `dropped` is set by `drop` and `invalidated` by `finish`. A connection that ends after
    // either is expected and is not reported by `check_alive`.
    bool dropped = false;
    bool invalidated = false;

    bool live() const { return !dropped && !invalidated && !link->ended.load(); }
};

// Lives in `mapped_` at the same index as its `Surface`. `frame` is reused as the copy buffer;
// `written_sequence` is the sequence of the last frame handled, 0 before any.
struct Agent::MappedSurface {
    explicit MappedSurface(plat::RemoteContextView v) : view(std::move(v)) {}
    plat::RemoteContextView view;
    plat::RemoteContextView::Frame frame;
    std::uint64_t written_sequence = 0;
};

// A fresh random wallpaper identifier for each agent.
Agent::Agent(Options options) : options_(std::move(options)), wallpaper_(plat::Uuid::random()) {}

// `finish` does its work only once, so after `run` this is a no-op; the result cannot be reported
// from a destructor.
Agent::~Agent() {
    (void)finish();
}

// The order matters: classes are registered before the connection's resolver needs them, the
// extension and output folder are checked and the script is read before any process starts, so
// those failures leave nothing running.
plat::Result<std::unique_ptr<Agent>> Agent::launch(const Options& options) {
    if (auto registered = register_framework_classes(); !registered) return registered.error();
    auto executable = wallpaper_extension_executable(options.extension);
    if (!executable) return executable.error();
    std::error_code ec;
    if (!options.out.empty()) std::filesystem::create_directories(options.out, ec);
    if (ec)
        return agent_error(ErrorCode::output, "cannot make " + options.out.string() + ": " + ec.message());

    std::unique_ptr<Agent> agent(new Agent(options));
    if (options.script) {
        auto steps = read_script(*options.script);
        if (!steps) return steps.error();
        agent->steps_ = std::move(steps).value();
    }
    xpc::ExtensionProcess::Options launch_options;
    launch_options.logFile = options.log;
    auto process = xpc::ExtensionProcess::launch(*executable, launch_options);
    if (!process)
        return agent_error(ErrorCode::launch, "cannot start " + executable->string())
            .withUnderlying(process.error());
    agent->process_ = std::move(process).value();
    // `windows_` may be empty; later code checks it before each use.
    agent->windows_ = DesktopWindows::open();
    // On failure `agent` is destroyed here; its destructor runs `finish`, which waits for the
    // started process.
    if (auto opened = agent->open_connection(); !opened) return opened.error();
    return agent;
}

pid_t Agent::extension_pid() const {
    return process_ ? process_->pid() : -1;
}

// Taking the index before the `push_back` below makes it equal to the record's final position.
plat::Result<void> Agent::open_connection() {
    auto record = std::make_shared<ConnectionRecord>();
    record->index = connections_.size();

    xpc::Connection::Options connection_options;
    connection_options.classes = xpc::Runtime::shared().resolver();
    connection_options.queueLabel = "WallpaperAgent.connection";
    auto opened = process_->openConnection(connection_options);
    if (!opened)
        return agent_error(ErrorCode::launch, "cannot open a connection").withUnderlying(opened.error());
    record->connection = std::move(opened).value();
    auto& connection = *record->connection;

    // The remote interface is told the reply classes before the connection resumes, so replies can
    // be decoded.
    xpc::Interface remote(xpc::wallpaperExtensionXPCProtocol());
    for (const auto& reply : kReplyClasses)
        if (auto set = remote.setClasses({std::string(reply.className)}, reply.selector, 0, true); !set)
            return agent_error(ErrorCode::launch, "cannot set the reply classes").withUnderlying(set.error());
    connection.setRemoteObjectInterface(std::move(remote));
    connection.setExportedInterface(xpc::Interface(xpc::wallpaperExtensionProxyXPCProtocol()));
    // Receives the extension's calls on the proxy protocol and answers each one with nil or false.
    connection.setExportedObject(std::make_shared<NilReplier>());
    connection.setInvalidationHandler([link = record->link] { link->ended = true; });
    connection.setInterruptionHandler([link = record->link] {
        link->interrupted = true;
        link->ended = true;
    });
    // Resumed last, after the interfaces and handlers are set, so no message or end of connection
    // is missed.
    connection.resume();
    connections_.push_back(std::move(record));
    return plat::success();
}

// Searches newest first: requests always go to the most recently opened connection that is still
// live.
Agent::ConnectionRecord* Agent::newest_live() {
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it)
        if ((*it)->live()) return it->get();
    return nullptr;
}

// Process exit is checked first. After that, any connection that ended without being dropped or
// invalidated by the agent counts as the extension dying.
plat::Result<void> Agent::check_alive() {
    if (process_) {
        if (const auto status = process_->exitStatus())
            return agent_error(ErrorCode::extensionDied,
                               "the extension exited (wait status " + std::to_string(*status) + ")");
    }
    for (const auto& record : connections_)
        if (!record->dropped && !record->invalidated && record->link->ended)
            return agent_error(
                ErrorCode::extensionDied,
                "connection " + std::to_string(record->index) +
                    (record->link->interrupted ? " was interrupted" : " was invalidated by the extension"));
    return plat::success();
}

// When a call fails, the aliveness check runs first, so a dead extension is reported as
// `extensionDied` with the call's error as the underlying one.
plat::Result<std::vector<Argument>> Agent::request(ConnectionRecord& record, std::string_view selector,
                                                   std::vector<Argument> arguments, const std::string& what) {
    if (!record.live()) return request_error(what + ": the connection is closed");
    auto reply = record.connection->callSync(selector, std::move(arguments), kRequestTimeout);
    if (!reply) {
        if (auto alive = check_alive(); !alive) return alive.error().withUnderlying(reply.error());
        return request_error(what + " failed").withUnderlying(reply.error());
    }
    // A reply carrying an error object is a failure even though the call itself succeeded.
    if (const auto* error = reply_error(*reply))
        return request_error(what + " replied an error").withUnderlying(error->error());
    return reply;
}

// Displays without an id or not active are skipped. The first failure stops the loop, and displays
// acquired before it keep their surfaces.
plat::Result<void> Agent::acquire() {
    auto displays = plat::machine::displays();
    if (!displays)
        return agent_error(ErrorCode::request, "cannot read the displays").withUnderlying(displays.error());
    std::size_t acquired = 0;
    for (const auto& display : *displays) {
        if (!display.id || !display.isActive) continue;
        if (auto done = acquire_display(display); !done) return done;
        ++acquired;
    }
    if (acquired == 0)
        return agent_error(ErrorCode::request, "machine.json lists no active display with an id");
    if (windows_) {
        // The overlay windows of the command-line program use the same
        // mapping: frame times scale, y flipped against the main display.
        const auto main = plat::machine::mainScreen();
        // Falls back to the first listed display; the list is not empty here because at least one
        // display was acquired.
        const auto& main_frame = (main && *main) ? (*main)->frame : displays->front().frame;
        const auto to_rect = [](const plat::machine::Rect& f) { return plat::Rect{f.x, f.y, f.width, f.height}; };
        for (const auto& display : *displays) {
            if (!display.id || !display.isActive) continue;
            const plat::Rect r = plat::ui::xPixelRect(to_rect(display.frame), display.scale, to_rect(main_frame));
            windows_->place(*display.id, static_cast<int>(std::lround(r.origin.x)),
                            static_cast<int>(std::lround(r.origin.y)),
                            static_cast<std::uint32_t>(std::lround(r.size.width)),
                            static_cast<std::uint32_t>(std::lround(r.size.height)));
        }
    }
    return plat::success();
}

// Sends acquire on the newest live connection, reads the context id out of the reply, looks that
// context up on the same connection and maps it.
plat::Result<void> Agent::acquire_display(const plat::machine::Display& display) {
    const std::uint32_t display_id = *display.id;
    const std::string what = "acquire for display " + std::to_string(display_id);
    ConnectionRecord* record = newest_live();
    if (!record) return request_error(what + ": no open connection");
    auto id = wallpaper_id(wallpaper_);
    if (!id) return id.error();
    auto creation = creation_request(display, options_.mode, !options_.suspended);
    if (!creation) return creation.error();
    auto reply =
        request(*record, kAcquire,
                {Argument(plat::plist::ObjectPtr(*id)), Argument(plat::plist::ObjectPtr(*creation))}, what);
    if (!reply) return reply.error();
    auto context = reply_instance(*reply, "WallpaperRemoteContextXPC");
    if (!context) return request_error(what + ": malformed reply").withUnderlying(context.error());
    // The context id is the first 4 bytes of the `box` ivar in host byte order; a missing ivar
    // leaves 0, which is refused below.
    const auto box = ivar_bytes(**context, "box", 4);
    std::uint32_t context_id = 0;
    if (box) std::memcpy(&context_id, box->data(), sizeof context_id);
    if (context_id == 0) return request_error(what + ": the reply names no context");

    auto fd = record->connection->lookupContext(context_id, kRequestTimeout);
    if (!fd) {
        if (auto alive = check_alive(); !alive) return alive.error().withUnderlying(fd.error());
        return request_error(what + ": cannot look up context " + std::to_string(context_id))
            .withUnderlying(fd.error());
    }
    auto view = plat::RemoteContextView::map(std::move(fd).value());
    if (!view)
        return request_error(what + ": cannot map context " + std::to_string(context_id))
            .withUnderlying(view.error());

    std::error_code ec;
    // Frames of each display go to `out/<display id>/`; nothing is created when `out` is empty.
    if (!options_.out.empty())
        std::filesystem::create_directories(options_.out / std::to_string(display_id), ec);
    if (ec)
        return agent_error(ErrorCode::output,
                           "cannot make the frame folder of display " + std::to_string(display_id));

    // Earlier surfaces of the display are kept but stop being current, so `surfaces_` only grows
    // and lookups take the newest current one.
    for (auto& surface : surfaces_)
        if (surface.display_id == display_id) surface.current = false;
    Surface surface;
    surface.display_id = display_id;
    surface.context_id = context_id;
    surface.connection = record->index;
    // `surfaces_` and `mapped_` are appended together so their indices stay paired.
    surfaces_.push_back(surface);
    mapped_.push_back(std::make_unique<MappedSurface>(std::move(view).value()));
    return plat::success();
}

// The header fields are refreshed even for surfaces that are no longer current; only current ones
// go on to be copied.
plat::Result<void> Agent::poll_surface(std::size_t index) {
    Surface& surface = surfaces_[index];
    MappedSurface& mapped = *mapped_[index];
    surface.sequence = mapped.view.sequence();
    surface.flags = mapped.view.flags();
    if (!surface.current) return plat::success();

    // A superseded context is looked up again by the same id on the connection that acquired it.
    // If that connection is no longer live, the surface stays current and is tried again on the
    // next pass.
    if (surface.flags & plat::RemoteContext::kFlagSuperseded) {
        // The context moved to a new file (a new size): look it up again.
        auto& record = *connections_[surface.connection];
        if (!record.live()) return plat::success();
        auto fd = record.connection->lookupContext(surface.context_id, kRequestTimeout);
        plat::Result<plat::RemoteContextView> view = fd ? plat::RemoteContextView::map(std::move(fd).value())
                                                        : plat::Result<plat::RemoteContextView>(fd.error());
        if (!view) {
            // The context is gone: nothing more comes from this surface.
            surface.current = false;
            return plat::success();
        }
        mapped.view = std::move(view).value();
        surface.sequence = mapped.view.sequence();
        surface.flags = mapped.view.flags();
    }
    // Nothing new since the last frame handled.
    if (surface.sequence == mapped.written_sequence) return plat::success();
    // A copy that keeps failing (a context being torn down) is tried again
    // at the next pass.
    if (!mapped.view.copyFrontBuffer(mapped.frame)) return plat::success();
    const auto& frame = mapped.frame;
    // The copied frame's own sequence is compared again, since it can differ from the header read
    // above.
    if (frame.sequence == mapped.written_sequence) return plat::success();
    // Recorded before the checks below, so a frame with no picture or with zero size counts as
    // handled and is not copied again; a frame whose PNG write fails is not retried either.
    mapped.written_sequence = frame.sequence;
    constexpr std::uint32_t kNoPicture =
        plat::RemoteContext::kFlagNoLayer | plat::RemoteContext::kFlagTooLarge;
    if ((frame.flags & kNoPicture) || frame.width == 0 || frame.height == 0) return plat::success();

    // Numbering is per display, not per surface, so a reacquired display goes on from where it
    // was: after 0.png to 4.png, the new surface writes 5.png. `operator[]` starts a new display
    // at 0.
    std::size_t& number = frame_numbers_[surface.display_id];
    if (!options_.out.empty()) {
        const auto path =
            options_.out / std::to_string(surface.display_id) / (std::to_string(number) + ".png");
        if (auto written = write_rgba_png(frame.width, frame.height, frame.pixels, path); !written)
            return written;
    }
    // The overlay window is updated whether or not files are written.
    if (windows_) windows_->show(surface.display_id, frame.width, frame.height, frame.pixels);
    ++number;
    ++surface.frames_written;
    return plat::success();
}

// A dead extension fails the poll before any surface is read.
plat::Result<void> Agent::poll() {
    if (auto alive = check_alive(); !alive) return alive;
    for (std::size_t i = 0; i < surfaces_.size(); ++i)
        if (auto polled = poll_surface(i); !polled) return polled;
    return plat::success();
}

// Polls at `options_.fps` until `seconds` have passed, always at least once. At 30 fps the period
// is about 33.3 ms, so 2 s gives about 61 polls. When polling falls behind, `next` jumps to now,
// so late ticks are not made up in a burst.
plat::Result<void> Agent::wait(double seconds) {
    using clock = std::chrono::steady_clock;
    const auto period =
        std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / options_.fps));
    const auto deadline =
        clock::now() + std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(seconds));
    auto next = clock::now();
    for (;;) {
        if (auto polled = poll(); !polled) return polled;
        next += period;
        const auto now = clock::now();
        if (now >= deadline) return plat::success();
        if (next < now) next = now;
        std::this_thread::sleep_until(std::min(next, deadline));
    }
}

// Done once every current surface has written at least one frame; surfaces that are not current
// are ignored, and with no surfaces it succeeds on the first pass. Checked every 1 ms.
plat::Result<void> Agent::wait_for_frames(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (auto polled = poll(); !polled) return polled;
        const bool all = std::all_of(surfaces_.begin(), surfaces_.end(),
                                     [](const Surface& s) { return !s.current || s.frames_written > 0; });
        if (all) return plat::success();
        if (std::chrono::steady_clock::now() >= deadline)
            return request_error("no frame within " + std::to_string(timeout.count()) + " ms");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// The reply's contents are not read; only failure matters.
plat::Result<void> Agent::update(std::string_view mode, bool active) {
    ConnectionRecord* record = newest_live();
    if (!record) return request_error("update: no open connection");
    auto id = wallpaper_id(wallpaper_);
    if (!id) return id.error();
    auto update = update_request(mode, active);
    if (!update) return update.error();
    auto reply =
        request(*record, kUpdate,
                {Argument(plat::plist::ObjectPtr(*id)), Argument(plat::plist::ObjectPtr(*update))}, "update");
    if (!reply) return reply.error();
    return plat::success();
}

// The connection stays live after this; only its surfaces stop being current, so they are no
// longer polled or returned by the lookups.
plat::Result<void> Agent::invalidate() {
    ConnectionRecord* record = newest_live();
    if (!record) return request_error("invalidate: no open connection");
    auto id = wallpaper_id(wallpaper_);
    if (!id) return id.error();
    auto reply = request(*record, kInvalidate, {Argument(plat::plist::ObjectPtr(*id))}, "invalidate");
    if (!reply) return reply.error();
    for (auto& surface : surfaces_)
        if (surface.connection == record->index) surface.current = false;
    return plat::success();
}

// The snapshot's `rawValue` ivar holds a pointer-sized surface reference, taken over with
// `fromRetained`; a null reference is refused.
plat::Result<void> Agent::snapshot(const std::filesystem::path& png) {
    ConnectionRecord* record = newest_live();
    if (!record) return request_error("snapshot: no open connection");
    auto id = wallpaper_id(wallpaper_);
    if (!id) return id.error();
    auto reply = request(*record, kSnapshot, {Argument(plat::plist::ObjectPtr(*id))}, "snapshot");
    if (!reply) return reply.error();
    auto snapshot = reply_instance(*reply, "WallpaperSnapshotXPC");
    if (!snapshot) return request_error("snapshot: malformed reply").withUnderlying(snapshot.error());
    const auto slot = ivar_bytes(**snapshot, "rawValue", sizeof(void*));
    void* reference = nullptr;
    if (slot) std::memcpy(&reference, slot->data(), sizeof reference);
    auto surface = reference ? plat::IOSurface::fromRetained(reference) : nullptr;
    if (!surface) return request_error("snapshot: the reply holds no surface");
    // A row stride of at least `width * 4` keeps the copy loop inside each row.
    if (surface->pixelFormat() != plat::IOSurface::kPixelFormatBGRA || surface->bytesPerElement() != 4 ||
        surface->bytesPerRow() < surface->width() * 4)
        return request_error("snapshot: the surface is not 32-bit BGRA");
    // The same size bound applies as for remote contexts.
    if (surface->width() > plat::RemoteContext::kMaxSide || surface->height() > plat::RemoteContext::kMaxSide)
        return request_error("snapshot: the surface is larger than " +
                             std::to_string(plat::RemoteContext::kMaxSide) + " pixels a side");

    // BGRA premultiplied (32-bit little-endian, alpha first) to RGBA.
    const std::size_t width = surface->width(), height = surface->height();
    // Example pixel: bytes B,G,R,A = 10,20,30,255 become RGBA 30,20,10,255. Alpha and
    // premultiplication are kept as they are.
    std::vector<std::uint8_t> rgba(width * height * 4);
    // The surface stays locked while its rows are read.
    surface->lock();
    for (std::size_t y = 0; y < height; ++y) {
        const std::uint8_t* row = surface->baseAddress() + y * surface->bytesPerRow();
        std::uint8_t* out = rgba.data() + y * width * 4;
        for (std::size_t x = 0; x < width; ++x) {
            out[4 * x] = row[4 * x + 2];
            out[4 * x + 1] = row[4 * x + 1];
            out[4 * x + 2] = row[4 * x];
            out[4 * x + 3] = row[4 * x + 3];
        }
    }
    surface->unlock();
    return write_rgba_png(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height),
                          std::move(rgba), png);
}

// A nil reply writes "null\n" instead of failing; otherwise the reply's settings tree is written
// as indented JSON.
plat::Result<void> Agent::settings(const std::filesystem::path& json) {
    ConnectionRecord* record = newest_live();
    if (!record) return request_error("settings: no open connection");
    // The extension ignores the content types; an empty set is sent.
    auto types = wrapped("WallpaperContentTypeSetXPC",
                         Reflection::structure("WallpaperContentTypeSet",
                                               {Reflection::collection({}).labelled("contentTypes")}));
    if (!types) return types.error();
    auto reply = request(*record, kSettings, {Argument(plat::plist::ObjectPtr(*types))}, "settings");
    if (!reply) return reply.error();
    const auto* object = reply->empty() ? nullptr : std::get_if<plat::plist::ObjectPtr>(&reply->front());
    if (!object || !*object) return write_text(json, "null\n");
    auto models = reply_instance(*reply, "WallpaperSettingsViewModelsXPC");
    if (!models) return request_error("settings: malformed reply").withUnderlying(models.error());
    const auto& tree = (*models)->tree();
    if (!tree) return request_error("settings: the reply holds no settings tree");
    return write_text(json, plist_to_json(*tree) + "\n");
}

// The new connection becomes the newest live one, so `acquire` puts every display on it.
plat::Result<void> Agent::connect() {
    if (auto opened = open_connection(); !opened) return opened;
    return acquire();
}

// Surfaces of the dropped connection stop being current; `dropped` keeps `check_alive` from
// reporting its end as a failure.
plat::Result<void> Agent::drop() {
    ConnectionRecord* record = newest_live();
    if (!record) return request_error("drop: no open connection");
    record->dropped = true;
    // The last reference going shuts the socket without an "invalidate"
    // message: the extension reads end of file, an interruption.
    record->connection.reset();
    for (auto& surface : surfaces_)
        if (surface.connection == record->index) surface.current = false;
    return plat::success();
}

// Every argument is false for Boolean slots and a null object otherwise, as in `NilReplier`. An
// unknown selector is a usage error, reported before any connection is needed.
plat::Result<std::vector<Argument>> Agent::call(std::string_view selector) {
    const xpc::MethodSignature* method = xpc::wallpaperExtensionXPCProtocol().find(selector);
    if (!method) return agent_error(ErrorCode::usage, "no method " + std::string(selector));
    ConnectionRecord* record = newest_live();
    if (!record) return request_error(std::string(selector) + ": no open connection");
    std::vector<Argument> arguments;
    for (const auto& slot : method->arguments)
        arguments.push_back(slot.kind == xpc::ArgumentSpec::Kind::boolean
                                ? Argument(false)
                                : Argument(plat::plist::ObjectPtr{}));
    return request(*record, selector, std::move(arguments), std::string(selector));
}

// Returns the step's own error; `run` adds the script line number.
plat::Result<void> Agent::run_step(const Step& step) {
    switch (step.kind) {
    case Step::Kind::acquire:
        return acquire();
    case Step::Kind::update:
        return update(step.mode, step.active);
    case Step::Kind::invalidate:
        return invalidate();
    case Step::Kind::snapshot:
        return snapshot(step.path);
    case Step::Kind::settings:
        return settings(step.path);
    case Step::Kind::connect:
        return connect();
    case Step::Kind::drop:
        return drop();
    case Step::Kind::call: {
        auto reply = call(step.selector);
        if (!reply) return reply.error();
        return plat::success();
    }
    case Step::Kind::wait:
        return wait(step.seconds);
    }
    // Reached only for a kind that no case above handles.
    return plat::success();
}

// In script mode nothing is acquired automatically; the steps decide. Settings, snapshot and the
// final poll then run in either mode. `fail` still runs `finish` but returns the first error, not
// `finish`'s result.
plat::Result<void> Agent::run() {
    const auto fail = [this](plat::Error error) -> plat::Result<void> {
        (void)finish();
        return error;
    };
    if (options_.script) {
        for (const auto& step : steps_) {
            if (auto done = run_step(step); !done) {
                const plat::Error& inner = done.error();
                return fail(plat::Error(inner.domain, inner.code,
                                        "script line " + std::to_string(step.line) + ": " + inner.description,
                                        inner.underlying));
            }
        }
    } else {
        if (auto done = acquire(); !done) return fail(done.error());
        if (auto done = wait(options_.seconds); !done) return fail(done.error());
    }
    if (options_.settings)
        if (auto done = settings(*options_.settings); !done) return fail(done.error());
    if (options_.snapshot)
        if (auto done = snapshot(*options_.snapshot); !done) return fail(done.error());
    // A last pass for frames drawn since the last tick.
    if (auto done = poll(); !done) return fail(done.error());
    return finish();
}

// Runs once. If the extension is still alive, it invalidates the wallpaper on the newest live
// connection, then invalidates every open connection, closes the bootstrap and reaps the process,
// killing it on timeout. `outcome` keeps the first error found.
plat::Result<void> Agent::finish() {
    if (finished_) return plat::success();
    finished_ = true;
    plat::Result<void> outcome = check_alive();
    if (outcome) {
        if (ConnectionRecord* record = newest_live()) {
            auto id = wallpaper_id(wallpaper_);
            if (!id) {
                outcome = id.error();
            } else if (auto reply = request(*record, kInvalidate, {Argument(plat::plist::ObjectPtr(*id))},
                                            "invalidate at the end");
                       !reply) {
                outcome = reply.error();
            }
        }
    }
    for (auto& record : connections_) {
        // Dropped connections have a null `connection` and are skipped, as are ones the extension
        // already ended.
        if (record->connection && !record->invalidated && !record->link->ended) {
            record->invalidated = true;
            record->connection->invalidate();
        }
    }
    if (!process_) return outcome;
    // The process is given `kExitTimeout` to exit on its own after this.
    process_->closeBootstrap();
    auto status = process_->waitForExit(kExitTimeout);
    if (!status) {
        ::kill(process_->pid(), SIGKILL);
        status = process_->waitForExit(kExitTimeout);
        // The status can still be empty after the second wait; the kill is reported only when no
        // earlier error was recorded.
        if (outcome) outcome = agent_error(ErrorCode::extensionDied, "the extension did not exit; killed");
    }
    // Any end other than exit status 0 (a nonzero code or a signal) is an error, unless an earlier
    // one was already recorded.
    if (outcome && status && !(WIFEXITED(*status) && WEXITSTATUS(*status) == 0))
        outcome = agent_error(ErrorCode::extensionDied,
                              "the extension ended with wait status " + std::to_string(*status));
    return outcome;
}

// The newest current surface of the display, or null if it has none.
const Agent::Surface* Agent::surface(std::uint32_t display_id) const {
    for (auto it = surfaces_.rbegin(); it != surfaces_.rend(); ++it)
        if (it->display_id == display_id && it->current) return &*it;
    return nullptr;
}

// Read live from the mapping at call time, not from the values stored by the last poll.
std::optional<Agent::Header> Agent::header(std::uint32_t display_id) const {
    for (std::size_t i = surfaces_.size(); i-- > 0;)
        if (surfaces_[i].display_id == display_id && surfaces_[i].current)
            return Header{mapped_[i]->view.sequence(), mapped_[i]->view.flags()};
    return std::nullopt;
}

// Makes a fresh copy of the front buffer on each call, independent of polling and of
// `written_sequence`.
plat::Result<plat::RemoteContextView::Frame> Agent::frame(std::uint32_t display_id) const {
    for (std::size_t i = surfaces_.size(); i-- > 0;)
        if (surfaces_[i].display_id == display_id && surfaces_[i].current)
            return mapped_[i]->view.copyFrontBuffer();
    return request_error("no current surface on display " + std::to_string(display_id));
}

} // namespace cantovela::wallpaper_agent
