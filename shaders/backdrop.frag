#version 450
#extension GL_GOOGLE_include_directive : require
// The base pipeline's fragment function ("wallpaper_backdrop_fragment"): the
// dimming wash alone, drawn when no effect package is available.

#include "frame.glsl"

void main() {
    Surface s = surface();
    finish(s, vec4(0.0));
}
