#pragma once
// The content values the layer kinds hand to the compositor at commit time.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/graphics/layer.hpp"

namespace plat::detail {

struct TextContentValues {
    std::string string;
    FontRef font;
    double fontSize = 0;
    Color color;
    TextAlignment alignment = TextAlignment::natural;
    bool wrapped = false;
    TruncationMode truncation = TruncationMode::none;
};

struct ShapeContentValues {
    Path path;
    std::optional<Color> fill;
    FillRule fillRule = FillRule::nonZero;
    std::optional<Color> stroke;
    double lineWidth = 1;
    LineCap lineCap = LineCap::butt;
    LineJoin lineJoin = LineJoin::miter;
    double miterLimit = 10;
};

struct GradientContentValues {
    std::vector<Color> colors;
    std::vector<double> locations;
    Point start;
    Point end;
};

std::shared_ptr<const LayerContent> makeTextContent(TextContentValues v);
std::shared_ptr<const LayerContent> makeShapeContent(ShapeContentValues v);
std::shared_ptr<const LayerContent> makeGradientContent(GradientContentValues v);

} // namespace plat::detail
