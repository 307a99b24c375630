#pragma once
// Timed lyrics: lines with optional word timing, the word spans used for the
// karaoke highlight, and the lyric window at a track position.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/unicode.hpp"
#include "platform/json/json_fwd.hpp"

namespace cantovela::card {

class TimedLyrics {
  public:
    struct Word {
        double start = 0;
        std::optional<double> end;
        std::string text;

        friend bool operator==(const Word&, const Word&) = default;
    };

    // A word of a line with its range in the line text (UTF-16 code units).
    struct Span {
        Word word;
        plat::TextRange range;

        friend bool operator==(const Span&, const Span&) = default;
    };

    struct Highlight {
        plat::TextRange range;
        // 0 to 64: how much of the word has been sung, in 64ths.
        int step = 0;

        friend bool operator==(const Highlight&, const Highlight&) = default;
    };

    struct Window {
        std::string current;
        std::optional<std::string> next;
        bool karaoke = false;
        std::optional<Highlight> highlight;

        friend bool operator==(const Window&, const Window&) = default;
    };

    // One line. Immutable once built; the spans and the display text are
    // worked out when it is built.
    class Line {
      public:
        Line(double start, std::string text, std::vector<Word> words, std::optional<double> end);

        double start() const { return start_; }
        const std::string& text() const { return text_; }
        const std::optional<double>& end() const { return end_; }
        // Empty when the line has no usable word timing.
        const std::vector<Span>& spans() const { return spans_; }
        // The text as shown: newlines as spaces, trimmed, at most 512
        // characters; nothing when that leaves no text.
        const std::optional<std::string>& displayText() const { return display_; }
        // The line has spans and its display text is its text.
        bool karaokeReady() const { return karaokeReady_; }

        friend bool operator==(const Line&, const Line&) = default;

      private:
        double start_;
        std::string text_;
        std::optional<double> end_;
        std::vector<Span> spans_;
        std::optional<std::string> display_;
        bool karaokeReady_ = false;
    };

    static constexpr std::size_t kMaxWindowLines = 2048;
    static constexpr std::size_t kMaxSpanWords = 512;
    static constexpr std::size_t kMaxSpanCharacters = 512;
    static constexpr std::size_t kMaxDisplayCharacters = 512;
    static constexpr int kFullStep = 64;

    TimedLyrics() = default;
    TimedLyrics(std::string source, std::vector<Line> lines)
        : source_(std::move(source)), lines_(std::move(lines)) {}

    // Decodes the `lyrics` object; nothing when it does not decode. Strings
    // are moved out of `object`.
    static std::optional<TimedLyrics> fromJson(plat::json::Value&& object);

    const std::string& source() const { return source_; }
    const std::vector<Line>& lines() const { return lines_; }

    // Display text of line `index`; nothing outside the lines or for a line
    // without visible text.
    std::optional<std::string> displayText(std::size_t index) const;
    // The lyrics to show at track position `position`.
    std::optional<Window> window(double position) const;
    // The word being sung in `line` at `position`.
    static std::optional<Highlight> highlight(const Line& line, double position);

    friend bool operator==(const TimedLyrics&, const TimedLyrics&) = default;

  private:
    std::string source_;
    std::vector<Line> lines_;
};

// The display text of a line text: each newline becomes one space, whitespace
// and newlines are trimmed at both ends, and the result is cut to 512
// characters; nothing when no text is left.
std::optional<std::string> lyricDisplayText(std::string_view text);

} // namespace cantovela::card
