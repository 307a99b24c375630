// XMP packets as the image source reads them from image files.
#include "fuzz/fuzz_target.hpp"
#include "platform/graphics/image_source.hpp"

void cantovela::fuzz::xmp(Input data) {
    const auto metadata = plat::XmpMetadata::parse(asText(data));
    if (!metadata) return;
    for (const auto& property : metadata->properties()) {
        require(metadata->stringValue(property.namespaceUri, property.name).has_value(),
                "every property is found by its namespace and name");
        (void)metadata->stringValue(property.prefix + ":" + property.name);
    }
    (void)metadata->stringValue("apple_desktop:apr");
    (void)metadata->stringValue(":");
    (void)metadata->stringValue("");
}
