/*
 * Measures and draws text with Pango over Cairo, through one process-wide text system: a font map,
 * a left-to-right and a right-to-left measuring context, and a cache of fonts by size and weight,
 * all behind one recursive mutex. Font::system builds fonts through FontFactory, or faceless
 * placeholder fonts while the drawing libraries cannot load. useFontConfiguration swaps in a font
 * map built from a fontconfig file and forgets the cached fonts. measure and drawTextInRect both
 * sanitize the text, take the text lock, pick the paragraph direction from its first strong
 * character and build a layout with makeLayout before setting width, wrapping and spacing.
 */
#include "platform/graphics/text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangofc-fontmap.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <utility>

#include "platform/graphics/drawing_libraries.hpp"
#include "platform/graphics/text_pango.hpp"

namespace plat {

namespace text_detail {
namespace {

// One family string with the names in order of preference; FontFactory::make sets it on every
// system font and reads back the family actually matched.
constexpr const char* kSystemFamilies = "Inter,DejaVu Sans,Noto Sans";

// Fonts by point size and weight, for as long as a holder keeps them.
using FontCache = std::map<std::pair<double, int>, std::weak_ptr<const Font>>;

// The mutex is recursive, so code already holding lockText may lock again without deadlocking.
struct TextSystem {
    std::recursive_mutex mutex;
    GObjectRef<PangoFontMap> fontMap;
    // Contexts that differ only in base direction; install rebuilds both whenever the font map
    // changes, so both always use fontMap.
    GObjectRef<PangoContext> ltr, rtl;
    // Entries are weak, so a font lives only while some holder keeps it; Font::system sweeps
    // expired entries.
    FontCache fonts;
};

// Resolution 72 makes a point one user unit, and hinting off with unrounded glyph positions keeps
// measured widths off the pixel grid, so a layout draws as wide as it measured.
GObjectRef<PangoContext> makeContext(PangoFontMap* map, bool rightToLeft) {
    GObjectRef<PangoContext> context(pango_font_map_create_context(map));
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(context.get(), options);
    cairo_font_options_destroy(options);
    pango_cairo_context_set_resolution(context.get(), 72);
    pango_context_set_round_glyph_positions(context.get(), FALSE);
    pango_context_set_base_dir(context.get(), rightToLeft ? PANGO_DIRECTION_RTL : PANGO_DIRECTION_LTR);
    pango_context_set_language(context.get(), pango_language_from_string("en"));
    return context;
}

// Installs a font map (adopted) with its two contexts and forgets every font.
void install(TextSystem& s, PangoFontMap* map) {
    // The map is adopted, not referenced again; the previous map and contexts are released as they
    // are replaced.
    s.fontMap = GObjectRef<PangoFontMap>(map);
    s.ltr = makeContext(map, false);
    s.rtl = makeContext(map, true);
    // Cached fonts took their metrics from the previous map, so later Font::system calls must
    // measure again against this one.
    s.fonts.clear();
}

TextSystem& textSystem() {
    // Never destroyed: fonts and lines may outlive static destruction order.
    static TextSystem* s = [] {
        auto* system = new TextSystem();
        install(*system, pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT));
        return system;
    }();
    return *s;
}

} // namespace

// measuringContext and makeLayout take no lock themselves; every caller here holds this lock
// first, since install can replace the contexts under them.
std::unique_lock<std::recursive_mutex> lockText() {
    return std::unique_lock(textSystem().mutex);
}

PangoContext* measuringContext(bool rightToLeft) {
    auto& s = textSystem();
    return rightToLeft ? s.rtl.get() : s.ltr.get();
}

std::string sanitizedUtf8(std::string_view text) {
    // With an explicit length, g_utf8_validate also rejects embedded NUL bytes, so text holding
    // one takes the loop below, where each NUL becomes U+FFFD: "a\0b" gives "a", U+FFFD, "b".
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t c = unicode::decodeNext(text, i);
        unicode::appendUtf8(out, c == 0 ? unicode::kReplacementCharacter : c);
    }
    return out;
}

namespace {

// A character's direction by blocks, for when ICU cannot be loaded: the
// blocks of the right-to-left scripts read right to left; ASCII other than
// letters, Latin-1's signs, combining marks, punctuation, symbols, emoji and
// tags are neutral (nothing); everything else reads left to right.
std::optional<bool> rightToLeftByBlock(char32_t c) {
    // OR-ing 0x20 folds upper to lower case ('A' 0x41 becomes 'a' 0x61), so only ASCII letters are
    // strong; digits, spaces and punctuation are neutral.
    if (c < 0x80) return ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') ? std::optional(false) : std::nullopt;
    if ((c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFC) ||
        (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF))
        return true;
    // Below 0xC0 are the Latin-1 controls and signs, so U+00C0 is the first character of this
    // block read left to right; U+00E9 falls through and gives false.
    if (c < 0xC0 || (c >= 0x0300 && c <= 0x036F) || (c >= 0x2000 && c <= 0x2BFF) ||
        (c >= 0x3000 && c <= 0x303F) || (c >= 0xFE00 && c <= 0xFE0F) || (c >= 0x1F000 && c <= 0x1FAFF) ||
        c >= 0xE0000)
        return std::nullopt;
    return false;
}

} // namespace

// The first strong character decides and neutral ones are skipped; text with none reads left to
// right. For "12 שלום" the digits are neutral and the Hebrew letter makes it true.
bool paragraphIsRightToLeft(std::string_view utf8) {
    // ICU is opened on first use; the text is drawn without it all the same.
    const bool icu = static_cast<bool>(lazy::load(lazy::Library::icu));
    for (std::size_t i = 0; i < utf8.size();) {
        const char32_t c = unicode::decodeNext(utf8, i);
        if (!icu) {
            if (const auto rightToLeft = rightToLeftByBlock(c)) return *rightToLeft;
            continue;
        }
        switch (u_charDirection(static_cast<UChar32>(c))) {
        case U_LEFT_TO_RIGHT:
            return false;
        case U_RIGHT_TO_LEFT:
        case U_RIGHT_TO_LEFT_ARABIC:
            return true;
        default:
            break;
        }
    }
    return false;
}

// Automatic direction is off, so the base direction of the chosen context applies to the whole
// text instead of Pango choosing one per paragraph.
GObjectRef<PangoLayout> makeLayout(const std::string& utf8, const Font& font, bool rightToLeft) {
    GObjectRef<PangoLayout> layout(pango_layout_new(measuringContext(rightToLeft)));
    pango_layout_set_auto_dir(layout.get(), FALSE);
    pango_layout_set_font_description(layout.get(), font.pangoDescription());
    PangoAttrList* attrs = pango_attr_list_new();
    // No hyphen is inserted where word-and-character wrapping breaks inside a word.
    pango_attr_list_insert(attrs, pango_attr_insert_hyphens_new(FALSE));
    pango_layout_set_attributes(layout.get(), attrs);
    pango_attr_list_unref(attrs);
    // Text longer than INT_MAX bytes is cut to that length.
    pango_layout_set_text(
        layout.get(), utf8.data(),
        static_cast<int>(std::min<std::size_t>(utf8.size(), std::numeric_limits<int>::max())));
    return layout;
}

// Converts user units to Pango units (×PANGO_SCALE, so 10.5 gives 10752); NaN gives 0, and
// infinities or huge values clamp to ±(INT_MAX / 2), about ±1,048,575 units.
int toPango(double v) {
    constexpr double limit = static_cast<double>(std::numeric_limits<int>::max() / 2);
    double scaled = v * PANGO_SCALE;
    if (std::isnan(scaled)) return 0;
    return static_cast<int>(std::clamp(scaled, -limit, limit));
}

void setSourceColor(cairo_t* cr, Color color) {
    const Color c = color.clamped();
    cairo_set_source_rgba(cr, c.red, c.green, c.blue, c.alpha);
}

} // namespace text_detail

using namespace text_detail;

// --- Fonts ---

void Font::DescriptionDeleter::operator()(PangoFontDescription* d) const {
    pango_font_description_free(d);
}

struct FontFactory {
    // No face: typical proportions, so that layout stays sane.
    static std::shared_ptr<Font> placeholder(double size, FontWeight weight) {
        // A 12-point placeholder gets ascender 10.8 and descender −3; leading keeps the Font
        // default.
        auto font = std::shared_ptr<Font>(new Font());
        font->size_ = size;
        font->weight_ = weight;
        font->ascender_ = size * 0.9;
        font->descender_ = -size * 0.25;
        return font;
    }

    static FontRef make(double size, FontWeight weight) {
        // Starting from the placeholder leaves usable metrics when no face loads; the description
        // is kept either way, so layouts can still use it.
        auto font = placeholder(size, weight);
        PangoFontDescription* d = pango_font_description_new();
        pango_font_description_set_family(d, kSystemFamilies);
        pango_font_description_set_style(d, PANGO_STYLE_NORMAL);
        pango_font_description_set_weight(d, pangoWeight(weight));
        // Absolute size in Pango units: 12 becomes 12288, twelve user units.
        pango_font_description_set_absolute_size(d, size * PANGO_SCALE);
        font->description_.reset(d);

        PangoContext* context = measuringContext(false);
        GObjectRef<PangoFont> loaded(
            pango_font_map_load_font(pango_context_get_font_map(context), context, d));
        if (loaded) {
            PangoFontMetrics* m = pango_font_get_metrics(loaded.get(), pango_language_from_string("en"));
            const double ascent = fromPango(pango_font_metrics_get_ascent(m));
            const double descent = fromPango(pango_font_metrics_get_descent(m));
            const double height = fromPango(pango_font_metrics_get_height(m));
            pango_font_metrics_unref(m);
            font->ascender_ = ascent;
            font->descender_ = -descent;
            // Leading is whatever the line height adds beyond ascent and descent, floored at 0:
            // ascent 11, descent 3, height 15 give 1.
            font->leading_ = std::max(0.0, height - ascent - descent);
            // The matched family may be any name from the list or a fallback fontconfig chose.
            PangoFontDescription* found = pango_font_describe(loaded.get());
            if (const char* family = pango_font_description_get_family(found)) font->familyName_ = family;
            pango_font_description_free(found);
        }
        return font;
    }

    static PangoWeight pangoWeight(FontWeight w) {
        switch (w) {
        case FontWeight::regular:
            return PANGO_WEIGHT_NORMAL;
        case FontWeight::medium:
            return PANGO_WEIGHT_MEDIUM;
        case FontWeight::semibold:
            return PANGO_WEIGHT_SEMIBOLD;
        case FontWeight::bold:
            return PANGO_WEIGHT_BOLD;
        }
        // Reached only for a value outside the enumerators.
        return PANGO_WEIGHT_NORMAL;
    }
};

FontRef Font::system(double size, FontWeight weight) {
    // Sizes are sanitized before becoming the key, so NaN, 0 and −3 all share the kDefaultSize
    // entry; sizes over kMaxSize share the kMaxSize one.
    if (!std::isfinite(size) || size <= 0) size = kDefaultSize;
    size = std::min(size, kMaxSize);
    const auto key = std::make_pair(size, static_cast<int>(weight));
    const auto cached = [&key](FontCache& fonts, const auto& make) -> FontRef {
        if (auto it = fonts.find(key); it != fonts.end()) {
            if (auto font = it->second.lock()) return font;
        }
        // Expired entries are swept only once the map holds 64; live ones stay, so the map can
        // grow past 64.
        if (fonts.size() >= 64) std::erase_if(fonts, [](const auto& e) { return e.second.expired(); });
        FontRef font = make();
        fonts[key] = font;
        return font;
    };
    // Faceless fonts use their own cache and mutex and never touch textSystem().
    if (!detail::loadDrawingLibraries()) {
        // Faceless fonts, kept apart so that fonts with faces follow once
        // the libraries load.
        static std::mutex mutex;
        static auto* const faceless = new FontCache();
        std::lock_guard lock(mutex);
        return cached(*faceless, [&] { return FontFactory::placeholder(size, weight); });
    }
    // The lock spans the lookup and the build, so two threads asking for the same key serialize
    // and the second finds the first one's font.
    auto lock = lockText();
    return cached(textSystem().fonts, [&] { return FontFactory::make(size, weight); });
}

FontRef Font::withSize(double size) const {
    return system(size, weight_);
}

Result<void> useFontConfiguration(const std::filesystem::path& file) {
    if (auto loaded = detail::loadDrawingLibraries(); !loaded) return loaded.error();
    // Everything up to the lock works on a private configuration, so any failure leaves the
    // current font map and cache as they were.
    FcConfig* config = FcConfigCreate();
    if (!config) return Error("plat.graphics.text", 1, "Cannot create a font configuration");
    // Fontconfig looks relative names up in its own folder.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(file, ec);
    // When the path cannot be made absolute it is passed as given.
    const auto* name = reinterpret_cast<const FcChar8*>(ec ? file.c_str() : absolute.c_str());
    if (!FcConfigParseAndLoad(config, name, FcTrue) || !FcConfigBuildFonts(config)) {
        FcConfigDestroy(config);
        return Error("plat.graphics.text", 2, "Cannot load the font configuration " + file.string());
    }
    FcFontSet* set = FcConfigGetFonts(config, FcSetSystem);
    if (!set || set->nfont == 0) {
        FcConfigDestroy(config);
        return Error("plat.graphics.text", 3, "The font configuration " + file.string() + " names no fonts");
    }
    auto lock = lockText();
    // The new map is built and installed under the text lock, so no measuring or drawing sees the
    // contexts half replaced.
    PangoFontMap* map = pango_cairo_font_map_new_for_font_type(CAIRO_FONT_TYPE_FT);
    pango_fc_font_map_set_config(PANGO_FC_FONT_MAP(map), config);
    FcConfigDestroy(config);
    install(textSystem(), map);
    return success();
}

// --- Measuring ---

namespace {

struct Measured {
    Size size;
    std::size_t lines = 0;
};

// Empty text, or drawing libraries that cannot load, give zero size and zero lines.
Measured measure(std::string_view text, const Font& font, double width) {
    if (text.empty() || !detail::loadDrawingLibraries()) return {};
    const std::string utf8 = sanitizedUtf8(text);
    auto lock = lockText();
    auto layout = makeLayout(utf8, font, paragraphIsRightToLeft(utf8));
    // Only a finite positive width wraps; textSize passes infinity, so its lines break only at
    // line separators in the text.
    if (std::isfinite(width) && width > 0) {
        pango_layout_set_width(layout.get(), toPango(width));
        pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    }
    pango_layout_set_spacing(layout.get(), toPango(font.leading()));
    PangoRectangle logical;
    pango_layout_get_extents(layout.get(), nullptr, &logical);
    Measured m;
    m.lines = static_cast<std::size_t>(pango_layout_get_line_count(layout.get()));
    // Spacing sits between lines; one more leading below the last one.
    m.size = Size(fromPango(logical.width), fromPango(logical.height) + font.leading());
    return m;
}

} // namespace

// Each call lays the text out anew; the measuring functions here differ only in the width passed
// and the field returned.
Size textSize(std::string_view text, const Font& font) {
    return measure(text, font, std::numeric_limits<double>::infinity()).size;
}

double textWidth(std::string_view text, const Font& font) {
    return textSize(text, font).width;
}

Size wrappedTextSize(std::string_view text, const Font& font, double width) {
    return measure(text, font, width).size;
}

double wrappedTextHeight(std::string_view text, const Font& font, double width) {
    return wrappedTextSize(text, font, width).height;
}

std::size_t wrappedLineCount(std::string_view text, const Font& font, double width) {
    return measure(text, font, width).lines;
}

// --- Text layers ---

void drawTextInRect(cairo_t* cr, std::string_view text, const Font& font, Color color, Rect bounds,
                    TextAlignment alignment, bool wrapped, bool truncateEnd) {
    // Nothing is drawn for a null context, empty text, empty bounds, or bounds that are not finite
    // once standardized.
    if (!cr || text.empty() || bounds.isEmpty()) return;
    const Rect r = bounds.standardized();
    if (!std::isfinite(r.minX()) || !std::isfinite(r.minY()) || !std::isfinite(r.width()) ||
        !std::isfinite(r.height()))
        return;

    const std::string utf8 = sanitizedUtf8(text);
    auto lock = lockText();
    const bool rtl = paragraphIsRightToLeft(utf8);
    auto layout = makeLayout(utf8, font, rtl);
    PangoLayout* l = layout.get();
    pango_layout_set_spacing(l, toPango(font.leading()));

    // Natural alignment follows the paragraph direction; justified keeps it and turns on
    // justification.
    PangoAlignment align = rtl ? PANGO_ALIGN_RIGHT : PANGO_ALIGN_LEFT;
    switch (alignment) {
    case TextAlignment::natural:
        break;
    case TextAlignment::left:
        align = PANGO_ALIGN_LEFT;
        break;
    case TextAlignment::right:
        align = PANGO_ALIGN_RIGHT;
        break;
    case TextAlignment::center:
        align = PANGO_ALIGN_CENTER;
        break;
    case TextAlignment::justified:
        pango_layout_set_justify(l, TRUE);
        break;
    }
    pango_layout_set_alignment(l, align);

    const bool limited = wrapped || truncateEnd;
    // A width is set only to wrap or to truncate; truncating without wrapping cuts each paragraph
    // to one line at the rect's width.
    if (limited) pango_layout_set_width(l, toPango(r.width()));
    if (wrapped) pango_layout_set_wrap(l, PANGO_WRAP_WORD_CHAR);
    if (truncateEnd) {
        pango_layout_set_ellipsize(l, PANGO_ELLIPSIZE_END);
        // A positive height keeps the lines that fit; -1 keeps one line per paragraph.
        pango_layout_set_height(l, wrapped ? toPango(r.height()) : -1);
    }

    double x = r.minX();
    // Rect 0 to 100 wide and text 40 wide: right alignment gives x = 60, centred gives x = 50 − 20
    // = 30.
    if (!limited) {
        // Without a width Pango aligns lines only against each other; place the
        // block itself.
        PangoRectangle logical;
        pango_layout_get_extents(l, nullptr, &logical);
        const double w = fromPango(logical.width);
        if (align == PANGO_ALIGN_RIGHT)
            x = r.maxX() - w;
        else if (align == PANGO_ALIGN_CENTER)
            x = r.midX() - w / 2;
    }

    // The clip drops whatever overflows the rect; save and restore hand the caller's clip,
    // transform and source back unchanged.
    cairo_save(cr);
    cairo_rectangle(cr, r.minX(), r.minY(), r.width(), r.height());
    cairo_clip(cr);
    // The layout's top is placed at maxY with y flipped, so its lines run toward minY in the
    // caller's coordinates.
    cairo_translate(cr, x, r.maxY());
    cairo_scale(cr, 1, -1);
    cairo_move_to(cr, 0, 0);
    setSourceColor(cr, color);
    pango_cairo_show_layout(cr, l);
    cairo_restore(cr);
}

} // namespace plat
