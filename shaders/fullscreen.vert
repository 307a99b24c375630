#version 450
// A full-screen triangle from the vertex index (draw 3 vertices, no vertex
// buffer): (-1, -1), (3, -1), (-1, 3) cover the whole drawable. Built as
// "preview_vertex" for the base library and "effect_vertex" for the effect
// packages.

void main() {
    vec2 corner = vec2(float((gl_VertexIndex << 1) & 2), float(gl_VertexIndex & 2));
    gl_Position = vec4(corner * 2.0 - 1.0, 0.0, 1.0);
}
