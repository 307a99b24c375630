/*
 * Decodes the lyrics object into lines and answers which line and which word are current at a
 * track position. fromJson requires a source string and an array of lines, and any bad line
 * rejects the whole object; word lists are decoded leniently. Each Line, when built, runs
 * buildSpans and lyricDisplayText, and is marked karaoke-ready only when it has spans and a
 * display text canonically equal to its raw text. window bisects the line starts to find the last
 * started line. highlight then bisects that line's spans for the current word and turns the
 * elapsed part of that word into a step from 0 to 64.
 */
#include "extension/card/timed_lyrics.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "extension/card/json_reading.hpp"

namespace cantovela::card {

namespace uni = plat::unicode;
namespace jr = json_reading;

namespace {

// At most `limit` characters; a text of no more bytes than that has no more
// characters either.
bool hasAtMostCharacters(std::string_view text, std::size_t limit) {
    return text.size() <= limit || uni::graphemeCount(text, limit) <= limit;
}

// How many items have started at `position`, by bisection in the given
// order (which is not checked to be sorted).
template <class Item, class Start>
std::size_t startedBy(const std::vector<Item>& items, double position, Start start) {
    // The result is the first index whose start exceeds position; a start equal to the position
    // counts as started. Example: starts {0, 5, 10} at position 5 give 2.
    std::size_t lo = 0, hi = items.size();
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (start(items[mid]) <= position)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

std::vector<TimedLyrics::Span> buildSpans(double lineStart, const std::string& text,
                                          std::vector<TimedLyrics::Word>& words) {
    // Spans need between 1 and 512 words; otherwise the line keeps its text but gets no karaoke.
    if (words.empty() || words.size() > TimedLyrics::kMaxSpanWords) return {};
    double previous = -std::numeric_limits<double>::infinity();
    bool first = true;
    for (const auto& w : words) {
        if (w.text.empty()) return {};
        // Every word must be non-empty and start at a finite time no earlier than the line. Starts
        // must strictly increase, and any end must be finite and later than its start.
        if (!std::isfinite(w.start) || w.start < lineStart) return {};
        if (!first && !(w.start > previous)) return {};
        if (w.end && (!std::isfinite(*w.end) || !(*w.end > w.start))) return {};
        previous = w.start;
        first = false;
    }
    if (!hasAtMostCharacters(text, TimedLyrics::kMaxSpanCharacters)) return {};

    std::string joined;
    joined.reserve(text.size());
    for (const auto& w : words)
        joined += w.text;
    // The words must spell the whole line, separators included, up to canonical equivalence.
    // Example: "Hello" and " world" for "Hello world".
    if (!uni::canonicallyEqual(joined, text)) return {};

    // Ranges come from the words. When the words are in another
    // normalization form than the line, their lengths do not add up to the
    // line's and the ranges would cover the wrong characters: no spans then.
    std::size_t total = 0;
    for (const auto& w : words)
        total += uni::utf16Length(w.text);
    if (total != uni::utf16Length(text)) return {};

    // Equal totals can still hide words of mixed forms whose ranges are
    // shifted against the line, so each range must also cover its own word.
    std::vector<TimedLyrics::Span> spans;
    spans.reserve(words.size());
    // Each range starts where the previous one ended. Example: "Hi" and " you" give {0, 2} and {2,
    // 4}.
    std::size_t location = 0;
    for (auto& w : words) {
        const std::size_t length = uni::utf16Length(w.text);
        const plat::TextRange range{location, length};
        if (!uni::canonicallyEqual(uni::utf16Slice(text, range), w.text)) return {};
        // Words are moved out of the caller's vector, which leaves the constructor's copy
        // consumed.
        spans.push_back({std::move(w), range});
        location += length;
    }
    return spans;
}

std::optional<TimedLyrics::Word> decodeWord(plat::json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    TimedLyrics::Word word;
    if (!jr::requiredNumber(v, "start", word.start)) return std::nullopt;
    if (!jr::optionalNumber(v, "end", word.end)) return std::nullopt;
    if (!jr::requiredString(v, "text", word.text)) return std::nullopt;
    return word;
}

// Lenient: anything but an array of good words gives no words.
std::vector<TimedLyrics::Word> decodeWords(plat::json::Value* v) {
    std::vector<TimedLyrics::Word> words;
    // A missing or non-array words member gives no words, and so does a single bad element; unlike
    // a bad line, this does not reject the line.
    if (v == nullptr || !v->is_array()) return words;
    words.reserve(v->size());
    for (auto& element : *v) {
        auto word = decodeWord(element);
        if (!word) return {};
        words.push_back(std::move(*word));
    }
    return words;
}

std::optional<TimedLyrics::Line> decodeLine(plat::json::Value& v) {
    if (!v.is_object()) return std::nullopt;
    double start = 0;
    std::string text;
    if (!jr::requiredNumber(v, "start", start)) return std::nullopt;
    if (!jr::requiredString(v, "text", text)) return std::nullopt;
    std::vector<TimedLyrics::Word> words = decodeWords(jr::member(v, "words"));
    std::optional<double> end;
    if (const auto* e = plat::json::member(v, "end")) end = plat::json::asDouble(*e);
    return TimedLyrics::Line(start, std::move(text), std::move(words), end);
}

} // namespace

// The text is walked one code point at a time: each newline code point becomes one space, and
// every other code point is copied as its original bytes.
std::optional<std::string> lyricDisplayText(std::string_view text) {
    std::string joined;
    joined.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        std::size_t at = i;
        char32_t c = uni::decodeNext(text, i);
        if (uni::isNewline(c))
            joined.push_back(' ');
        else
            joined.append(text.substr(at, i - at));
    }
    std::string_view trimmed = uni::trimWhitespaceAndNewlines(joined);
    if (trimmed.empty()) return std::nullopt;
    // Only texts longer than 512 bytes can exceed 512 characters, so only those are cut to a
    // grapheme prefix.
    if (trimmed.size() > TimedLyrics::kMaxDisplayCharacters)
        trimmed = uni::graphemePrefix(trimmed, TimedLyrics::kMaxDisplayCharacters);
    return std::string(trimmed);
}

TimedLyrics::Line::Line(double start, std::string text, std::vector<Word> words, std::optional<double> end)
    : start_(start), text_(std::move(text)), end_(end) {
    spans_ = buildSpans(start_, text_, words);
    display_ = lyricDisplayText(text_);
    // Span ranges index text_, so karaoke is kept only when the shown text is the same text. A
    // line whose display text was trimmed or had newlines replaced would put the highlight on the
    // wrong characters.
    karaokeReady_ = !spans_.empty() && display_ && uni::canonicallyEqual(*display_, text_);
}

std::optional<TimedLyrics> TimedLyrics::fromJson(plat::json::Value&& object) {
    if (!object.is_object()) return std::nullopt;
    std::string source;
    if (!jr::requiredString(object, "source", source)) return std::nullopt;
    plat::json::Value* lines = jr::member(object, "lines");
    // A missing or non-array lines member rejects the lyrics, and so does any line that fails to
    // decode.
    if (lines == nullptr || !lines->is_array()) return std::nullopt;
    std::vector<Line> decoded;
    decoded.reserve(lines->size());
    for (auto& element : *lines) {
        auto line = decodeLine(element);
        if (!line) return std::nullopt;
        decoded.push_back(std::move(*line));
    }
    return TimedLyrics(std::move(source), std::move(decoded));
}

std::optional<std::string> TimedLyrics::displayText(std::size_t index) const {
    if (index >= lines_.size()) return std::nullopt;
    return lines_[index].displayText();
}

std::optional<TimedLyrics::Window> TimedLyrics::window(double position) const {
    // There is no window for a negative or non-finite position, for no lines, or for more than
    // 2048 lines.
    if ((position < 0) || !std::isfinite(position)) return std::nullopt;
    if (lines_.empty() || lines_.size() > kMaxWindowLines) return std::nullopt;

    const std::size_t lo = startedBy(lines_, position, [](const Line& l) { return l.start(); });
    // Zero means the position is before the first line's start.
    if (lo == 0) return std::nullopt;

    const Line& line = lines_[lo - 1];
    // A current line with no visible text gives no window, even when the next line has text.
    if (!line.displayText()) return std::nullopt;
    Window window;
    window.current = *line.displayText();
    // Nothing when the current line is the last one.
    window.next = displayText(lo);
    if (line.karaokeReady()) {
        window.karaoke = true;
        window.highlight = highlight(line, position);
    }
    return window;
}

std::optional<TimedLyrics::Highlight> TimedLyrics::highlight(const Line& line, double position) {
    const auto& spans = line.spans();
    if (spans.empty()) return std::nullopt;

    const std::size_t lo = startedBy(spans, position, [](const Span& s) { return s.word.start; });
    if (lo == 0) return std::nullopt;

    const Span& span = spans[lo - 1];
    const Word& w = span.word;
    // The word's time runs out at the next word's start, or never for the last word, and is
    // further cut at the line's end when the line has one.
    double boundary = lo < spans.size() ? spans[lo].word.start : std::numeric_limits<double>::infinity();
    if (line.end()) boundary = std::min(boundary, *line.end());

    double finish;
    // The word's own end is used first, then the boundary, and without either a fixed 0.18 seconds
    // after its start. Whichever is chosen is then capped at the boundary.
    if (w.end)
        finish = *w.end;
    else if (std::isfinite(boundary))
        finish = boundary;
    else
        finish = w.start + 0.18;
    if (boundary < finish) finish = boundary;

    int step;
    if (position >= finish) {
        step = kFullStep;
    } else {
        // Example: a word starting at 10 with no end, followed by a word at 10.5, has its finish
        // at 10.5. At position 10.25 the step is trunc(64 × 0.25 / 0.5) = 32. Step 64 is reached
        // only once position reaches the finish.
        double sung = std::trunc(64 * (position - w.start) / (finish - w.start));
        // Rounding can carry a position just short of the finish to 64.
        step = sung >= 63 ? 63 : (sung > 0 ? static_cast<int>(sung) : 0);
    }
    return Highlight{span.range, step};
}

} // namespace cantovela::card
