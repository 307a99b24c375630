#version 450
// v[0]: the colour (premultiplied); rows above v[2].x (pixels from the top)
// take v[1] instead; v[104], the block's last vec4, is added to either.
layout(std140, set = 0, binding = 0) uniform FragmentBytes {
    vec4 v[105];
};
layout(location = 0) out vec4 color;

void main() {
    color = (gl_FragCoord.y < v[2].x ? v[1] : v[0]) + v[104];
}
