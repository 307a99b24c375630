#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/thread.hpp"
#include "platform/media/internal.hpp"

namespace plat::media {

using detail::mediaError;

namespace {

// Frames due within this much of an item time count as due.
constexpr double kTimeSlack = 1e-6;
// Bytes of frames a player keeps decoded ahead, at most.
constexpr std::size_t kMaxBytesAhead = std::size_t{256} << 20;
// Longest sleep of the player's thread while playing (the clock may be one
// that only moves when told).
constexpr std::chrono::milliseconds kPoll{20};

} // namespace

struct Player::State {
    // Set once before the thread starts.
    AssetRef asset;
    const Clock* clock = nullptr;
    std::size_t capacity = 4;
    double duration = 0;
    PixelSize size;
    int rotation = 0;
    // The thread's alone.
    std::unique_ptr<detail::VideoDecoder> decoder;
    detail::FrameConverter converter;

    mutable std::mutex m;
    std::condition_variable cv;
    bool stopped = false;
    double rate = 0;
    double anchorItem = 0;
    double anchorHost = 0;
    // A seek is in flight: the item time holds at zero.
    bool seeking = false;
    bool seekRequested = false;
    std::uint64_t generation = 0;
    Player::SeekCompletion completion;
    std::vector<Player::SeekCompletion> superseded;
    // Decoded frames ahead, in item time order, each with the time its
    // display ends.
    struct Queued {
        VideoFrame frame;
        double end = 0;
    };
    std::deque<Queued> queue;
    bool ended = false; // no more frames until the next seek
    bool endNotified = false;
    std::uint64_t decoded = 0;

    // Held while any callback runs; the destructor takes it to close them.
    std::recursive_mutex callbackMutex;
    bool callbacksClosed = false;
    std::map<Player::ObserverToken, Player::EndObserver> observers;
    Player::ObserverToken nextToken = 1;

    double itemTimeLocked(double host) const {
        if (seeking) return 0;
        double t = anchorItem + (host - anchorHost) * rate;
        if (!std::isfinite(t)) t = anchorItem;
        return std::clamp(t, 0.0, duration);
    }
    double now() const { return clock->mediaTime(); }

    // Index of the frame due at item time t, when it is known: the last
    // frame at or before t that is followed by a later frame, still shows at
    // t, or is the last one the stream has.
    std::optional<std::size_t> dueLocked(double t) const {
        std::optional<std::size_t> due;
        for (std::size_t i = 0; i < queue.size() && queue[i].frame.itemTime <= t + kTimeSlack; ++i)
            due = i;
        if (!due) return std::nullopt;
        const bool known = *due + 1 < queue.size() || queue[*due].end > t + kTimeSlack || ended;
        return known ? due : std::nullopt;
    }
    // Drops frames that a later due frame replaces.
    void dropPassedLocked(double t) {
        while (queue.size() >= 2 && queue[1].frame.itemTime <= t + kTimeSlack)
            queue.pop_front();
    }

    void runCompletion(Player::SeekCompletion& done, bool finished) {
        if (!done) return;
        std::lock_guard cb(callbackMutex);
        if (!callbacksClosed) done(finished);
    }
    void notifyEnd() {
        std::lock_guard cb(callbackMutex);
        if (callbacksClosed) return;
        std::vector<Player::ObserverToken> tokens;
        for (const auto& [token, fn] : observers)
            tokens.push_back(token);
        for (const auto token : tokens) {
            if (callbacksClosed) return;
            auto it = observers.find(token);
            if (it == observers.end()) continue;
            auto fn = it->second; // the observer may remove itself
            fn();
        }
    }

    // The seek is done: the item time starts from zero now.
    void finishSeek(std::unique_lock<std::mutex>& lk, bool finished) {
        seeking = false;
        anchorItem = 0;
        anchorHost = now();
        Player::SeekCompletion done = std::move(completion);
        completion = nullptr;
        lk.unlock();
        runCompletion(done, finished);
        done = nullptr; // what the completion holds goes with the lock free
        lk.lock();
    }

    static void run(std::shared_ptr<State> self);
    void loop();
};

void Player::State::run(std::shared_ptr<State> self) {
    setCurrentThreadName("plat.media");
    self->loop();
}

void Player::State::loop() {
    detail::FramePtr frame(av_frame_alloc());
    bool firstAfterSeek = true;
    std::unique_lock lk(m);
    for (;;) {
        if (stopped) return;

        // Superseded seeks complete unfinished.
        if (!superseded.empty()) {
            auto late = std::move(superseded);
            superseded.clear();
            lk.unlock();
            for (auto& done : late)
                runCompletion(done, false);
            late.clear(); // what the completions hold goes with the lock free
            lk.lock();
            continue;
        }

        if (seekRequested) {
            seekRequested = false;
            const std::uint64_t gen = generation;
            lk.unlock();
            const auto rewound =
                decoder->rewind(std::chrono::steady_clock::now() + asset->limits().firstFrameTimeout);
            lk.lock();
            if (stopped) return;
            if (gen != generation) continue;
            firstAfterSeek = true;
            ended = !rewound.ok();
            if (ended && seeking) finishSeek(lk, false);
            continue;
        }

        // End of the item while playing.
        const double host = now();
        const double item = itemTimeLocked(host);
        if (!seeking && rate > 0 && !endNotified && item >= duration) {
            endNotified = true;
            lk.unlock();
            notifyEnd();
            lk.lock();
            continue;
        }

        if (!seeking) dropPassedLocked(item);
        if (!frame) ended = true;
        if (!ended && queue.size() < capacity) {
            const std::uint64_t gen = generation;
            const double target = item;
            lk.unlock();
            const auto deadline = std::chrono::steady_clock::now() + asset->limits().firstFrameTimeout;
            auto step = decoder->next(frame.get(), deadline);
            std::optional<Queued> made;
            bool failed = !step.ok();
            if (step.ok() && step.value() == detail::VideoDecoder::Step::frame) {
                double t = firstAfterSeek ? 0.0 : decoder->itemTime(frame.get());
                t = std::min(t, duration);
                // A frame whose successor is already due is not converted.
                const bool stale = !firstAfterSeek && t + decoder->frameDuration(frame.get()) + 1e-3 < target;
                if (!stale) {
                    auto image = converter.convert(frame.get(), size, rotation);
                    if (image) {
                        const double end = std::min(duration, t + decoder->frameDuration(frame.get()));
                        made = Queued{VideoFrame{std::move(image.value()), t}, std::max(end, t)};
                    } else {
                        failed = true;
                    }
                }
                av_frame_unref(frame.get());
            }
            const bool atEnd = failed || (step.ok() && step.value() == detail::VideoDecoder::Step::end);
            lk.lock();
            if (stopped) return;
            if (gen != generation) continue; // a seek came in meanwhile
            if (atEnd) ended = true;
            if (made) {
                ++decoded;
                if (!queue.empty() && made->frame.itemTime < queue.back().frame.itemTime)
                    made->frame.itemTime = queue.back().frame.itemTime;
                if (!queue.empty()) queue.back().end = std::min(queue.back().end, made->frame.itemTime);
                queue.push_back(std::move(*made));
                firstAfterSeek = false;
            }
            if (seeking && (made || atEnd)) finishSeek(lk, !failed || made.has_value());
            continue;
        }

        // Nothing to do: sleep until told, or until the end of the item is
        // due when playing, or a frame in the queue is passed.
        if (!seeking && rate > 0) {
            double left = endNotified ? 1.0 : (duration - item) / rate;
            if (queue.size() >= 2) left = std::min(left, (queue[1].frame.itemTime - item) / rate);
            auto wait =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(left));
            wait = std::clamp(wait, std::chrono::milliseconds(1), kPoll);
            cv.wait_for(lk, wait);
        } else {
            cv.wait(lk);
        }
    }
}

Result<std::shared_ptr<Player>> Player::make(const AssetRef& asset, const PlayerOptions& options) {
    if (!asset) return mediaError(MediaError::invalidArgument, "no asset");
    if (!asset->hasVideoTrack()) return mediaError(MediaError::noVideoTrack, "the file has no video track");
    if (!asset->duration())
        return mediaError(MediaError::invalidDuration, "the video has no usable duration");

    auto state = std::make_shared<State>();
    state->asset = asset;
    state->clock = options.clock != nullptr ? options.clock : &systemClock();
    state->duration = *asset->duration();
    state->rotation = asset->rotation();
    state->size = asset->naturalSize();
    const std::size_t frameBytes =
        static_cast<std::size_t>(state->size.width) * static_cast<std::size_t>(state->size.height) * 4;
    const std::size_t byBytes =
        std::max<std::size_t>(1, kMaxBytesAhead / std::max<std::size_t>(1, frameBytes));
    state->capacity = std::clamp<std::size_t>(options.framesAhead, 1, 16);
    state->capacity = std::min(state->capacity, byBytes);

    auto decoder = detail::VideoDecoder::open(
        *asset, options.decoderThreads, std::chrono::steady_clock::now() + asset->limits().probeTimeout);
    if (!decoder) return decoder.error();
    state->decoder = std::move(decoder.value());
    state->anchorHost = state->now();

    std::shared_ptr<Player> player(new Player());
    player->asset_ = asset;
    player->state_ = state;
    try {
        std::thread(&State::run, state).detach();
    } catch (const std::system_error& e) {
        return mediaError(MediaError::decodeFailed,
                          std::string("cannot start the player's thread: ") + e.what());
    }
    return player;
}

Player::~Player() {
    {
        // Waits for a callback running on the player's thread (not when this
        // runs inside one of them).
        std::lock_guard cb(state_->callbackMutex);
        state_->callbacksClosed = true;
        state_->observers.clear();
    }
    SeekCompletion pending;
    std::vector<SeekCompletion> superseded;
    std::deque<State::Queued> queue;
    {
        std::lock_guard lk(state_->m);
        state_->stopped = true;
        pending = std::move(state_->completion);
        superseded = std::move(state_->superseded);
        queue = std::move(state_->queue);
    }
    state_->cv.notify_all();
}

double Player::duration() const {
    return state_->duration;
}

void Player::setRate(double rate) {
    if (!std::isfinite(rate) || rate < 0) return;
    {
        std::lock_guard lk(state_->m);
        const double host = state_->now();
        state_->anchorItem = state_->itemTimeLocked(host);
        state_->anchorHost = host;
        state_->rate = rate;
    }
    state_->cv.notify_all();
}

double Player::rate() const {
    std::lock_guard lk(state_->m);
    return state_->rate;
}

double Player::currentTime() const {
    std::lock_guard lk(state_->m);
    return state_->itemTimeLocked(state_->now());
}

void Player::seekToZero(SeekCompletion completion) {
    {
        std::lock_guard lk(state_->m);
        if (state_->completion) state_->superseded.push_back(std::move(state_->completion));
        state_->completion = std::move(completion);
        state_->seekRequested = true;
        state_->seeking = true;
        ++state_->generation;
        state_->queue.clear();
        state_->ended = false;
        state_->endNotified = false;
        state_->anchorItem = 0;
        state_->anchorHost = state_->now();
    }
    state_->cv.notify_all();
}

Player::ObserverToken Player::addEndObserver(EndObserver observer) {
    std::lock_guard cb(state_->callbackMutex);
    const ObserverToken token = state_->nextToken++;
    if (observer) state_->observers.emplace(token, std::move(observer));
    return token;
}

void Player::removeEndObserver(ObserverToken token) {
    std::lock_guard cb(state_->callbackMutex);
    state_->observers.erase(token);
}

double Player::itemTime(double hostTime) const {
    std::lock_guard lk(state_->m);
    if (!std::isfinite(hostTime)) return state_->itemTimeLocked(state_->anchorHost);
    return state_->itemTimeLocked(hostTime);
}

bool Player::hasNewPixelBuffer(double itemTime) const {
    std::lock_guard lk(state_->m);
    return !state_->seeking && state_->dueLocked(itemTime).has_value();
}

// Never wakes the player's thread: while playing it wakes by itself when the
// next frame falls due, which is when a pull makes room.
std::optional<VideoFrame> Player::copyPixelBuffer(double itemTime) {
    std::lock_guard lk(state_->m);
    if (state_->seeking) return std::nullopt;
    auto& q = state_->queue;
    if (const auto index = state_->dueLocked(itemTime)) {
        std::optional<VideoFrame> due = std::move(q[*index].frame);
        q.erase(q.begin(), q.begin() + static_cast<std::ptrdiff_t>(*index) + 1);
        return due;
    }
    state_->dropPassedLocked(itemTime);
    return std::nullopt;
}

std::uint64_t Player::framesDecoded() const {
    std::lock_guard lk(state_->m);
    return state_->decoded;
}

} // namespace plat::media
