// The translation unit that owns a precompiled header (CMakeLists.txt, EDGE_PCH): the
// header itself is compiled for it and reused by every other target.
